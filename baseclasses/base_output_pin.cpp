/*
 * Finds the peer's IMemInputPin, agrees an allocator with it and sends samples and stream events
 * downstream. CheckConnect stores the interface that CompleteConnect then needs for
 * DecideAllocator, so the order of the connection steps matters. Active commits the agreed
 * allocator before streaming, GetDeliveryBuffer takes samples from it and Deliver hands them over.
 * BreakConnect gives up both the allocator and the interface.
 */
#include "base_output_pin.h"

#include "memory_allocator.h"

CBaseOutputPin::CBaseOutputPin(const wchar_t* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               const wchar_t* pName, const wchar_t* pId)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT, pId), m_pAllocator(nullptr),
      m_pInputPin(nullptr) {}

CBaseOutputPin::~CBaseOutputPin() {
    if (m_pAllocator) m_pAllocator->Release();
    if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    IMemInputPin* p = nullptr;
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&p));
    if (FAILED(hr)) return E_NOINTERFACE;
    // An attempt may follow an earlier one on the same pin, so an interface still held is released
    // before it is replaced.
    if (m_pInputPin) m_pInputPin->Release();
    m_pInputPin = p;
    return S_OK;
}

// This also runs after attempts that failed early, when there may be no allocator or input pin
// yet.
HRESULT CBaseOutputPin::BreakConnect() {
    DecommitAndRelease(m_pAllocator);
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    IMemAllocator* pAlloc = nullptr;
    HRESULT hr = DecideAllocator(m_pInputPin, &pAlloc);
    if (FAILED(hr)) return hr;
    // SetAllocator adds the pin's own reference, and the release after it gives back the one from
    // DecideAllocator, leaving exactly one with this pin.
    SetAllocator(pAlloc);
    pAlloc->Release();
    return S_OK;
}

void CBaseOutputPin::SetAllocator(IMemAllocator* pAlloc) {
    if (pAlloc) pAlloc->AddRef();
    if (m_pAllocator) m_pAllocator->Release();
    m_pAllocator = pAlloc;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateMemAllocator(ppAlloc); }

// The receiver's allocator is tried first and our own second. Either must pass both
// DecideBufferSize and NotifyAllocator. On success the caller owns one reference in *ppAlloc; on
// failure it stays null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES req = {};
    // The result is ignored on purpose: a pin that answers E_NOTIMPL, as CBaseInputPin does,
    // leaves the request at zeros, and the alignment then becomes 1.
    pPin->GetAllocatorRequirements(&req);
    // An alignment of 0 is refused by allocators (VFW_E_BADALIGN).
    if (req.cbAlign == 0) req.cbAlign = 1;

    IMemAllocator* pAlloc = nullptr;
    HRESULT hr = pPin->GetAllocator(&pAlloc);
    if (SUCCEEDED(hr) && pAlloc) {
        // DecideBufferSize may change the request, so each attempt gets its own copy and the
        // second starts from the receiver's figures again.
        ALLOCATOR_PROPERTIES p = req;
        hr = DecideBufferSize(pAlloc, &p);
        // FALSE tells the receiver that the samples are not read-only.
        if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(pAlloc, FALSE);
        if (SUCCEEDED(hr)) {
            *ppAlloc = pAlloc;
            return S_OK;
        }
        // The refused allocator is released before pAlloc is reused for our own.
        pAlloc->Release();
        pAlloc = nullptr;
    }
    hr = InitAllocator(&pAlloc);
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES p = req;
    hr = DecideBufferSize(pAlloc, &p);
    if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(pAlloc, FALSE);
    if (FAILED(hr)) {
        pAlloc->Release();
        return hr;
    }
    *ppAlloc = pAlloc;
    return S_OK;
}

HRESULT CBaseOutputPin::Active() {
    // This error makes the filter's Pause fail, so a connected pin cannot start streaming without
    // an allocator.
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

// Decommitting also wakes a thread waiting in GetBuffer, which then gets an error instead of a
// sample.
HRESULT CBaseOutputPin::Inactive() { return m_pAllocator ? m_pAllocator->Decommit() : S_OK; }

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                                          DWORD dwFlags) {
    if (!ppSample) return E_POINTER;
    *ppSample = nullptr;
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->GetBuffer(ppSample, pStart, pEnd, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    // Samples travel over IMemInputPin, whereas end of stream, flushes and segments below are IPin
    // calls and go through m_Connected.
    if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}
