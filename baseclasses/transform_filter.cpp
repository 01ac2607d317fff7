#include "transform_filter.h"

#include <wchar.h>

#include "transform_input_pin.h"
#include "transform_output_pin.h"

CTransformFilter::CTransformFilter(const wchar_t* pName, IUnknown* pUnkOuter, REFCLSID clsid)
    : CBaseFilter(pName, pUnkOuter, &m_csFilter, clsid), m_pInput(nullptr), m_pOutput(nullptr),
      m_bEOSDelivered(FALSE), m_bPinsMade(false) {}

CTransformFilter::~CTransformFilter() {
    delete m_pInput;
    delete m_pOutput;
}

HRESULT CTransformFilter::CreatePins() {
    return CreatePinsOf<CTransformInputPin, CTransformOutputPin>(this, L"Transform input pin",
                                                                 L"Transform output pin");
}

int CTransformFilter::GetPinCount() { return 2; }

CBasePin* CTransformFilter::GetPin(int n) {
    if (n < 0 || n > 1) return nullptr;
    // Once made, the pins live as long as the filter, so they are handed out
    // without the filter lock: the streaming thread (holding the receive
    // lock) and downstream filters' threads get here, while Stop holds the
    // filter lock waiting for the receive lock.
    if (!m_bPinsMade.load(std::memory_order_acquire)) {
        CAutoLock lock(&m_csFilter);
        if (!m_pInput || !m_pOutput) {
            if (FAILED(CreatePins())) {
                delete m_pInput;
                delete m_pOutput;
                m_pInput = nullptr;
                m_pOutput = nullptr;
                return nullptr;
            }
        }
        m_bPinsMade.store(true, std::memory_order_release);
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : static_cast<CBasePin*>(m_pOutput);
}

CTransformInputPin* CTransformFilter::InputPin() {
    GetPin(0);
    return m_pInput;
}

CTransformOutputPin* CTransformFilter::OutputPin() {
    GetPin(1);
    return m_pOutput;
}

STDMETHODIMP CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (!ppPin) return E_POINTER;
    *ppPin = nullptr;
    if (!Id) return E_POINTER;
    CBasePin* pin = nullptr;
    if (wcscmp(Id, L"In") == 0)
        pin = GetPin(0);
    else if (wcscmp(Id, L"Out") == 0)
        pin = GetPin(1);
    else
        return VFW_E_NOT_FOUND;
    if (!pin) return E_OUTOFMEMORY;
    *ppPin = static_cast<IPin*>(pin);
    (*ppPin)->AddRef();
    return S_OK;
}

STDMETHODIMP CTransformFilter::Stop() {
    CAutoLock lockFilter(&m_csFilter);
    if (m_State == State_Stopped) return S_OK;
    if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput || !m_pOutput->IsConnected()) {
        if (m_pInput && m_pInput->IsConnected()) m_pInput->Inactive();
        if (m_pOutput && m_pOutput->IsConnected()) m_pOutput->Inactive();
        m_State = State_Stopped;
        m_bEOSDelivered = FALSE;
        return S_OK;
    }
    // Both pins go inactive before the receive lock is taken: decommitting
    // their allocators wakes a streaming thread that waits for a buffer (the
    // output's own allocator is the one the end-of-stream tail waits on when
    // downstream did not take the shared one).
    m_pInput->Inactive();
    m_pOutput->Inactive();
    CAutoLock lockReceive(&m_csReceive);
    HRESULT hr = StopStreaming();
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = FALSE;
    }
    return hr;
}

STDMETHODIMP CTransformFilter::Pause() {
    CAutoLock lockFilter(&m_csFilter);
    if (m_State == State_Paused) return S_OK;
    HRESULT hr = S_OK;
    if (!m_pInput || !m_pInput->IsConnected()) {
        // Nothing will arrive: tell downstream the stream is over.
        if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = TRUE;
        }
        m_State = State_Paused;
    } else if (!m_pOutput || !m_pOutput->IsConnected()) {
        m_State = State_Paused;
    } else {
        if (m_State == State_Stopped) {
            CAutoLock lockReceive(&m_csReceive);
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
    }
    return hr;
}

HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }
HRESULT CTransformFilter::StartStreaming() { return S_OK; }
HRESULT CTransformFilter::StopStreaming() { return S_OK; }
HRESULT CTransformFilter::AlterQuality(Quality) { return S_FALSE; }
HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }
HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }
HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) { return S_OK; }
HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }

// The copying transform: a new buffer from the output allocator per sample.
HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
    IMediaSample* pOut = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&pOut, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    hr = Transform(pSample, pOut);
    if (hr == S_OK)
        hr = m_pOutput->Deliver(pOut);
    else if (hr == S_FALSE)
        hr = S_OK;
    pOut->Release();
    return hr;
}

HRESULT CTransformFilter::EndOfStream() { return m_pOutput ? m_pOutput->DeliverEndOfStream() : S_OK; }
HRESULT CTransformFilter::BeginFlush() { return m_pOutput ? m_pOutput->DeliverBeginFlush() : S_OK; }
HRESULT CTransformFilter::EndFlush() { return m_pOutput ? m_pOutput->DeliverEndFlush() : S_OK; }
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    return m_pOutput ? m_pOutput->DeliverNewSegment(tStart, tStop, dRate) : S_OK;
}
