// The module's table of creatable classes: one row drives both the class
// factory and self-registration.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "unknown.h"

typedef CUnknown* (WINAPI* LPFNNewCOMObject)(IUnknown* pUnkOuter, HRESULT* phr);
typedef void (WINAPI* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

struct AMOVIESETUP_FILTER;  // defined with the registration helpers

struct CFactoryTemplate {
    const wchar_t* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(IUnknown* pUnkOuter, HRESULT* phr) const { return m_lpfnNew(pUnkOuter, phr); }
};

// Supplied by the module (or by a test module).
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;
