// Self-registration: the COM class keys of every template and the filter
// mapper's records of every filter setup record.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "setup_data.h"

// DllRegisterServer (TRUE) and DllUnregisterServer (FALSE) of the module:
// works through g_Templates and the module path of g_hInst.
HRESULT AMovieDllRegisterServer2(BOOL bRegister);

// One filter's mapper registration, as IAMovieSetup::Register/Unregister
// need it: initialises COM, uses IFilterMapper2 or else IFilterMapper, always
// removes the old registration first, and registers again when bRegister.
// S_FALSE when there is no setup record.
HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister);

// The same step on a mapper the caller already holds.
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* pSetup, IFilterMapper2* pMapper, BOOL bRegister);
HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* pSetup, IFilterMapper* pMapper, BOOL bRegister);

// Creates the filter mapper: IFilterMapper2 when available, else the older
// IFilterMapper. Exactly one of the two comes back non-null on success.
HRESULT CreateFilterMapper(IFilterMapper2** ppMapper2, IFilterMapper** ppMapper);
