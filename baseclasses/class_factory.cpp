#include "class_factory.h"

#include <new>

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CUnknown(L"Class factory", nullptr), m_pTemplate(pTemplate) {}

STDMETHODIMP CClassFactory::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IClassFactory) return GetInterface(static_cast<IClassFactory*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object must hand its outer object the inner unknown.
    if (pUnkOuter && riid != IID_IUnknown) return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown* pObj = nullptr;
    // No exception may leave through the interface; a constructor that runs
    // out of memory reports it like a create function that returns null.
    try {
        pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    if (!pObj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pObj;
        return hr;
    }
    // The reference held across the QueryInterface keeps a failed query from
    // leaving a zero-count object alive, and deletes it instead.
    pObj->NonDelegatingAddRef();
    hr = pObj->NonDelegatingQueryInterface(riid, ppv);
    pObj->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
    ModuleCounts::Lock(fLock);
    return S_OK;
}

HRESULT BaseDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;

    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate* pT = &g_Templates[i];
        if (!pT->IsClassID(rclsid)) continue;
        CClassFactory* pFactory = new (std::nothrow) CClassFactory(pT);
        if (!pFactory) return E_OUTOFMEMORY;
        pFactory->NonDelegatingAddRef();
        *ppv = static_cast<IClassFactory*>(pFactory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT BaseDllCanUnloadNow() {
    return (ModuleCounts::Locks() <= 0 && ModuleCounts::LiveObjects() == 0) ? S_OK : S_FALSE;
}
