// CTransInPlacePin: what the in-place filter's input and output pins share:
// the filter, and media types that are the peer's across the filter, since
// both pins carry one type and the filter has none of its own.
#pragma once

#include "base_pin.h"
#include "trans_in_place_filter.h"

template <class Base>
class CTransInPlacePin : public Base {
public:
    // VFW_E_NOT_CONNECTED until the pin across the filter is connected.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        CBasePin* across = m_pTIPFilter->GetPin(this->Direction() == PINDIR_INPUT ? 1 : 0);
        if (!across || !across->IsConnected()) return VFW_E_NOT_CONNECTED;
        return across->GetConnected()->EnumMediaTypes(ppEnum);
    }

protected:
    CTransInPlacePin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, const wchar_t* pName)
        : Base(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter) {}

    CTransInPlaceFilter* m_pTIPFilter;
};
