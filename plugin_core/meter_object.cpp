/*
 * Answers COM queries for a meter form by trying the core's interfaces, then IPersist, then
 * CUnknown's own, and reports the class id kept from construction.
 */
#include "meter_object.h"

CSfMeterObject::CSfMeterObject(const wchar_t* pName, IUnknown* pUnkOuter, REFCLSID clsid, HRESULT* phr)
    : CUnknown(pName, pUnkOuter), CSfMeterCore(pUnkOuter, phr), m_clsid(clsid) {}

STDMETHODIMP CSfMeterObject::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (QueryCoreInterface(riid, ppv) == S_OK) return S_OK;
    // IPersistStream derives from IPersist, so its pointer serves both.
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSfMeterObject::GetClassID(CLSID* pClsID) {
    if (!pClsID) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}
