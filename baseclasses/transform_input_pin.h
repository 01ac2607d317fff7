// CTransformInputPin: the transform filter's input. Samples and end of
// stream run under the filter's receive lock; flushes under its filter lock.
#pragma once

#include "base_input_pin.h"
#include "transform_pin.h"

class CTransformInputPin : public CTransformPin<CBaseInputPin, PINDIR_INPUT> {
public:
    CTransformInputPin(const wchar_t* pObjectName, CTransformFilter* pFilter, HRESULT* phr, const wchar_t* pName);

    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Streaming also needs a connected output: nothing is processed that
    // could not be delivered, and the filter only starts with both pins.
    HRESULT CheckStreaming() override;

    // Passes on a quality message the output pin got from downstream: to the
    // sink set on this pin, else to the pin upstream; VFW_E_NOT_FOUND when
    // there is neither. The filter is named as the sender.
    HRESULT PassNotify(const Quality& q);
};
