// The class object for one row of the module's template table, and the
// module-wide class-object lookup and unload test behind the DLL's exports.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "factory_template.h"
#include "unknown.h"

class CClassFactory : public IClassFactory, public CUnknown {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IClassFactory
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

private:
    const CFactoryTemplate* m_pTemplate;
};

// What the module's DllGetClassObject and DllCanUnloadNow return.
HRESULT BaseDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT BaseDllCanUnloadNow();
