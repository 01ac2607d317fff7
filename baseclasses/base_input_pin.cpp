/*
 * Receives samples for a filter and decides whether each may be processed now. The upstream pin
 * fetches an allocator through GetAllocator, settles it with NotifyAllocator, then calls Receive,
 * which asks CheckStreaming and checks any type attached to the sample. The flushing and run-time
 * error flags are shared by these calls: BeginFlush and a refused type set them, EndFlush and
 * Inactive clear them. Receive here only validates, so a derived pin does the processing.
 */
#include "base_input_pin.h"

#include <evcode.h>

#include "base_filter.h"
#include "memory_allocator.h"

CBaseInputPin::CBaseInputPin(const wchar_t* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             const wchar_t* pName, const wchar_t* pId)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT, pId), m_pAllocator(nullptr),
      m_bReadOnly(FALSE), m_bFlushing(FALSE), m_bRunTimeError(FALSE) {}

CBaseInputPin::~CBaseInputPin() {
    if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (!ppAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // The allocator is made on first demand and kept, so repeated calls return the same one until
    // NotifyAllocator replaces it or the connection is broken.
    if (!m_pAllocator) {
        HRESULT hr = CreateMemAllocator(&m_pAllocator);
        if (FAILED(hr)) return hr;
    }
    *ppAllocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    if (!pAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // The allocator passed in is often the very one GetAllocator handed out, so it is referenced
    // before the held one is released.
    pAllocator->AddRef();
    if (m_pAllocator) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::CheckStreaming() {
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    // Flushing is tested before the stopped state, so a sample that arrives during a flush is
    // turned away with S_FALSE rather than an error.
    if (m_bFlushing) return S_FALSE;
    if (IsStopped()) return VFW_E_WRONG_STATE;
    if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
    if (!pSample) return E_POINTER;
    HRESULT hr = CheckStreaming();
    // Compare with S_OK, not SUCCEEDED: S_FALSE is a success code but means that the sample must
    // be dropped.
    if (hr != S_OK) return hr;
    AM_MEDIA_TYPE* pmt = nullptr;
    // A sample carries a type only when the format changes; otherwise GetMediaType gives S_FALSE
    // and the check is skipped.
    if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
        // A type change in the stream: the same question as at connection.
        CMediaType mt(*pmt);
        DeleteMediaType(pmt);
        hr = CheckMediaType(&mt);
        if (hr != S_OK) {
            // From here CheckStreaming refuses each further sample with VFW_E_RUNTIME_ERROR, so
            // the abort event is not posted again for every one. The flag lasts until EndFlush or
            // Inactive.
            m_bRunTimeError = TRUE;
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) {
    if (!pSamples || !nSamplesProcessed) return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (nSamples-- > 0) {
        // The count of accepted samples is also the index of the next. If the third of five is
        // refused, the loop ends with a count of 2 and returns that sample's result. With nSamples
        // at 0 the result is S_OK.
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        (*nSamplesProcessed)++;
    }
    return hr;
}

// S_OK means that Receive may block; S_FALSE would promise that it does not.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
    // No lock is taken, so the flag can be raised while another thread is inside Receive.
    m_bFlushing = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
    m_bFlushing = FALSE;
    m_bRunTimeError = FALSE;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
    DecommitAndRelease(m_pAllocator);
    return S_OK;
}

HRESULT CBaseInputPin::CheckConnect(IPin* pPin) { return CBasePin::CheckConnect(pPin); }

// Both flags are cleared so that a stop in the middle of a flush, or after an error, does not make
// the next run refuse samples.
HRESULT CBaseInputPin::Inactive() {
    m_bRunTimeError = FALSE;
    m_bFlushing = FALSE;
    // Decommitting wakes a thread that waits in GetBuffer on this allocator.
    return m_pAllocator ? m_pAllocator->Decommit() : S_OK;
}
