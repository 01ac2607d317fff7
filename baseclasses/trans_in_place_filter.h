// CTransInPlaceFilter: a transform that processes each sample where it lies
// and delivers the same sample. Both pins carry the same media type, and one
// allocator is shared from upstream to downstream where the peers allow it.
#pragma once

#include "transform_filter.h"

class CTransInPlaceInputPin;
class CTransInPlaceOutputPin;

class CTransInPlaceFilter : public CTransformFilter {
public:
    CTransInPlaceFilter(const wchar_t* pName, IUnknown* pUnkOuter, REFCLSID clsid, HRESULT* phr,
                        bool bModifiesData = true);

    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;
    HRESULT Receive(IMediaSample* pSample) override;
    // Processes the sample in place: S_OK to deliver it, S_FALSE to drop it.
    virtual HRESULT Transform(IMediaSample* pSample) = 0;

    bool ModifiesData() const { return m_bModifiesData; }
    CTransInPlaceInputPin* InPlaceInputPin();
    CTransInPlaceOutputPin* InPlaceOutputPin();

protected:
    HRESULT CreatePins() override;
    bool m_bModifiesData;
};
