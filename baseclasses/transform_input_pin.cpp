#include "transform_input_pin.h"

#include "transform_filter.h"
#include "transform_output_pin.h"

CTransformInputPin::CTransformInputPin(const wchar_t* pObjectName, CTransformFilter* pFilter, HRESULT* phr,
                                       const wchar_t* pName)
    : CTransformPin(pObjectName, pFilter, phr, pName) {}

HRESULT CTransformInputPin::CheckStreaming() {
    HRESULT hr = CBaseInputPin::CheckStreaming();
    if (hr != S_OK) return hr;
    CTransformOutputPin* out = m_pTransformFilter->OutputPin();
    if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
    return S_OK;
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample) {
    CAutoLock lock(m_pTransformFilter->ReceiveLock());
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    return m_pTransformFilter->Receive(pSample);
}

STDMETHODIMP CTransformInputPin::EndOfStream() {
    CAutoLock lock(m_pTransformFilter->ReceiveLock());
    // While flushing (S_FALSE) the end of stream is dropped.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_pTransformFilter->EndOfStream();
}

STDMETHODIMP CTransformInputPin::BeginFlush() {
    // Only the filter lock: the streaming thread may hold the receive lock
    // while it waits downstream, and the flush is what releases it.
    CAutoLock lock(m_pLock);
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    HRESULT hr = m_pTransformFilter->EndFlush();
    CBaseInputPin::EndFlush();
    return hr;
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// No filter lock: a renderer sends quality messages on its streaming thread,
// also from inside a Receive that our streaming thread makes holding the
// receive lock while Stop holds the filter lock waiting for it.
HRESULT CTransformInputPin::PassNotify(const Quality& q) {
    IBaseFilter* self = static_cast<IBaseFilter*>(m_pTransformFilter);
    IQualityControl* sink = m_pQSink;
    if (sink) return sink->Notify(self, q);
    IPin* peer = nullptr;
    if (ConnectedTo(&peer) != S_OK) return VFW_E_NOT_FOUND;
    IQualityControl* upstream = nullptr;
    HRESULT hr = peer->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&upstream));
    peer->Release();
    if (FAILED(hr) || !upstream) return VFW_E_NOT_FOUND;
    hr = upstream->Notify(self, q);
    upstream->Release();
    return hr;
}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt) {
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransformOutputPin* out = m_pTransformFilter->OutputPin();
    if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(pmt, &out->CurrentMediaType());
    return S_OK;
}
