#include "enum_pins.h"

#include <new>

#include "base_filter.h"
#include "base_pin.h"

CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopyFrom)
    : CUnknown(L"CEnumPins", nullptr), m_pFilter(pFilter), m_position(pCopyFrom ? pCopyFrom->m_position : 0),
      m_version(pCopyFrom ? pCopyFrom->m_version : pFilter->GetPinVersion()) {
    m_pFilter->GetOwner()->AddRef();
}

CEnumPins::~CEnumPins() { m_pFilter->GetOwner()->Release(); }

STDMETHODIMP CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool CEnumPins::OutOfSync() const { return m_version != m_pFilter->GetPinVersion(); }

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
    if (!ppPins) return E_POINTER;
    if (cPins > 1 && !pcFetched) return E_INVALIDARG;
    if (pcFetched) *pcFetched = 0;
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    int count = m_pFilter->GetPinCount();
    while (fetched < cPins && m_position < count) {
        CBasePin* pin = m_pFilter->GetPin(m_position++);
        if (!pin) break;
        ppPins[fetched] = static_cast<IPin*>(pin);
        ppPins[fetched]->AddRef();
        fetched++;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    // Past the end the position stays where it was, as the platform's own
    // filters keep it (its media type enumerators end there instead).
    int count = m_pFilter->GetPinCount();
    if (static_cast<ULONG>(count - m_position) < cPins) return S_FALSE;
    m_position += static_cast<int>(cPins);
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
    m_position = 0;
    m_version = m_pFilter->GetPinVersion();
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
    if (!*ppEnum) return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}
