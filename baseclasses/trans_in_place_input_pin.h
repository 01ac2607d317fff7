// CTransInPlaceInputPin: passes allocator and media type questions to the
// downstream pin once the output is connected, so one allocator can serve
// the whole chain.
#pragma once

#include "transform_input_pin.h"

class CTransInPlaceFilter;

class CTransInPlaceInputPin : public CTransformInputPin {
public:
    CTransInPlaceInputPin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                          const wchar_t* pName);

    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP ReceiveCanBlock() override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};
