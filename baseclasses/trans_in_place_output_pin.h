// CTransInPlaceOutputPin: offers the upstream types, and shares the input's
// allocator with the downstream pin where it accepts it.
#pragma once

#include "trans_in_place_pin.h"
#include "transform_output_pin.h"

class CTransInPlaceOutputPin : public CTransInPlacePin<CTransformOutputPin> {
public:
    CTransInPlaceOutputPin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                           const wchar_t* pName);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
};
