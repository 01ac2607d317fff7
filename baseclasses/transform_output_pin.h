// CTransformOutputPin: the transform filter's output. Connects only after
// the input, and answers IMediaSeeking and IMediaPosition by passing them to
// the pin upstream of the input; quality messages from downstream go to the
// filter's AlterQuality and, unless it handles them, on through the input.
#pragma once

#include "base_output_pin.h"
#include "transform_pin.h"

class CPosPassThru;
class CTransformInputPin;

class CTransformOutputPin : public CTransformPin<CBaseOutputPin, PINDIR_OUTPUT> {
public:
    CTransformOutputPin(const wchar_t* pObjectName, CTransformFilter* pFilter, HRESULT* phr, const wchar_t* pName);
    ~CTransformOutputPin() override;

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

protected:
    // The filter's input pin when it is connected, else null: the output
    // connects and offers types only after the input.
    CTransformInputPin* ConnectedInput();

    CPosPassThru* volatile m_pPosition;  // made on first query, lives as long as the pin
};
