// CTransInPlaceInputPin: passes allocator and media type questions to the
// downstream pin once the output is connected, so one allocator can serve
// the whole chain.
#pragma once

#include "trans_in_place_pin.h"
#include "transform_input_pin.h"

class CTransInPlaceInputPin : public CTransInPlacePin<CTransformInputPin> {
public:
    CTransInPlaceInputPin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                          const wchar_t* pName);

    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP ReceiveCanBlock() override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
};
