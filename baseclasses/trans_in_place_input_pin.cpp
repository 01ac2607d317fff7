/*
 * Answers upstream's allocator and media type questions according to the output pin across the
 * filter. While the output is connected, the downstream pin's allocator, requirements and type
 * verdict are passed up, and an allocator chosen upstream is offered down. This covers an output
 * that connects first; when the input connects first, the output pin's DecideAllocator does the
 * sharing.
 */
#include "trans_in_place_input_pin.h"

#include "trans_in_place_filter.h"
#include "trans_in_place_output_pin.h"

CTransInPlaceInputPin::CTransInPlaceInputPin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                             const wchar_t* pName)
    : CTransInPlacePin(pObjectName, pFilter, phr, pName) {}

STDMETHODIMP CTransInPlaceInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (!ppAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // Asking for the pin creates both pins on first use; it comes back null if that fails, hence
    // the test.
    CTransInPlaceOutputPin* out = m_pTIPFilter->InPlaceOutputPin();
    if (out && out->IsConnected() && out->PeekAllocator()) {
        // Upstream is offered the allocator downstream already agreed on.
        *ppAllocator = out->PeekAllocator();
        (*ppAllocator)->AddRef();
        return S_OK;
    }
    return CTransformInputPin::GetAllocator(ppAllocator);
}

STDMETHODIMP CTransInPlaceInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    if (!pAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // The base class must accept the allocator first, so a refusal returns before downstream hears
    // of it.
    HRESULT hr = CTransformInputPin::NotifyAllocator(pAllocator, bReadOnly);
    if (FAILED(hr)) return hr;
    CTransInPlaceOutputPin* out = m_pTIPFilter->InPlaceOutputPin();
    // If upstream settled on the allocator the output already uses, downstream needs no second
    // notification.
    if (out && out->IsConnected() && out->PeekAllocator() != pAllocator && out->ConnectedIMemInputPin()) {
        // Share upstream's allocator downstream when it takes it; otherwise the
        // output keeps its own, which only the end-of-stream tail draws from.
        if (SUCCEEDED(out->ConnectedIMemInputPin()->NotifyAllocator(pAllocator, bReadOnly)))
            out->SetAllocator(pAllocator);
    }
    return S_OK;
}

STDMETHODIMP CTransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    if (!pProps) return E_POINTER;
    CTransInPlaceOutputPin* out = m_pTIPFilter->InPlaceOutputPin();
    if (out && out->IsConnected() && out->ConnectedIMemInputPin())
        return out->ConnectedIMemInputPin()->GetAllocatorRequirements(pProps);
    return E_NOTIMPL;
}

STDMETHODIMP CTransInPlaceInputPin::ReceiveCanBlock() {
    CTransInPlaceOutputPin* out = m_pTIPFilter->InPlaceOutputPin();
    // Only an exact S_FALSE counts as not blocking; an error from downstream, such as E_FAIL,
    // becomes S_OK, the cautious answer.
    if (out && out->IsConnected() && out->ConnectedIMemInputPin())
        return out->ConnectedIMemInputPin()->ReceiveCanBlock() == S_FALSE ? S_FALSE : S_OK;
    // Unconnected, nothing is delivered; the tail's buffer request may still wait.
    return S_OK;
}

HRESULT CTransInPlaceInputPin::CheckMediaType(const CMediaType* pmt) {
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransInPlaceOutputPin* out = m_pTIPFilter->InPlaceOutputPin();
    // QueryAccept refuses with S_FALSE, which SUCCEEDED would let through, so anything but S_OK is
    // turned into a real error.
    if (out && out->IsConnected()) return out->GetConnected()->QueryAccept(pmt) == S_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}
