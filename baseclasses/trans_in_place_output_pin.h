// CTransInPlaceOutputPin: offers the upstream types, and shares the input's
// allocator with the downstream pin where it accepts it.
#pragma once

#include "transform_output_pin.h"

class CTransInPlaceFilter;

class CTransInPlaceOutputPin : public CTransformOutputPin {
public:
    CTransInPlaceOutputPin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                           const wchar_t* pName);

    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};
