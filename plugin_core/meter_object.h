// CSfMeterObject: the COM object under the forms whose hosts stream through
// calls rather than pins (the DMO, the Media Foundation transform). Over the
// meter core it answers the interfaces every such form serves, reports the
// class it was made as, and holds the form's stream lock. A form adds its
// host's interfaces, answers them first in its NonDelegatingQueryInterface,
// and declares DECLARE_IUNKNOWN for them.
#pragma once

#include <new>

#include "critical_section.h"
#include "meter_core.h"
#include "unknown.h"

class CSfMeterObject : public CUnknown, public CSfMeterCore {
public:
    // The core's interfaces and IPersist, then CUnknown's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist: the class given at construction.
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

protected:
    CSfMeterObject(const wchar_t* pName, IUnknown* pUnkOuter, REFCLSID clsid, HRESULT* phr);

    CCritSec m_csStream;  // the form's types and pending data; taken before the engine lock

private:
    const CLSID m_clsid;
};

// Both forms have one input and one output stream, numbered 0: a stream
// query answers `value` through *p for stream 0, `hrNoStream` for any other
// and E_POINTER for a null p, in that order.
template <class T>
HRESULT AnswerForStream(DWORD stream, HRESULT hrNoStream, T* p, const T& value) {
    if (stream != 0) return hrNoStream;
    if (!p) return E_POINTER;
    *p = value;
    return S_OK;
}

// The class table's creation function for a form built as Form(pUnkOuter, phr).
template <class Form>
CUnknown* WINAPI CreateMeterObject(IUnknown* pUnkOuter, HRESULT* phr) {
    auto* p = new (std::nothrow) Form(pUnkOuter, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
}
