#include "enum_pins.h"

#include "base_filter.h"
#include "base_pin.h"

CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopyFrom)
    : CEnumBase(L"CEnumPins", pFilter, pCopyFrom) {}

LONG CEnumPins::VersionOf(CBaseFilter* pFilter) { return pFilter->GetPinVersion(); }
IUnknown* CEnumPins::HolderOf(CBaseFilter* pFilter) { return pFilter->GetOwner(); }

bool CEnumPins::FetchAt(int position, IPin** ppPin) {
    if (position >= m_pSource->GetPinCount()) return false;
    CBasePin* pin = m_pSource->GetPin(position);
    if (!pin) return false;
    *ppPin = static_cast<IPin*>(pin);
    (*ppPin)->AddRef();
    return true;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    // Past the end the position stays where it was, as the platform's own
    // filters keep it (its media type enumerators end there instead).
    int count = m_pSource->GetPinCount();
    if (static_cast<ULONG>(count - m_position) < cPins) return S_FALSE;
    m_position += static_cast<int>(cPins);
    return S_OK;
}
