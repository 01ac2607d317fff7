/*
 * Keeps the output on the input's media type and allocator. The input has to be connected before a
 * type can be checked here, and its allocator is offered downstream before the base class
 * negotiates another.
 */
#include "trans_in_place_output_pin.h"

#include "trans_in_place_filter.h"
#include "trans_in_place_input_pin.h"

CTransInPlaceOutputPin::CTransInPlaceOutputPin(const wchar_t* pObjectName, CTransInPlaceFilter* pFilter,
                                               HRESULT* phr, const wchar_t* pName)
    : CTransInPlacePin(pObjectName, pFilter, phr, pName) {}

HRESULT CTransInPlaceOutputPin::CheckMediaType(const CMediaType* pmt) {
    CTransInPlaceInputPin* in = m_pTIPFilter->InPlaceInputPin();
    if (!in || !in->IsConnected()) return E_UNEXPECTED;
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    // The same type must be acceptable upstream, or the pins would differ.
    if (pmt->operator==(in->CurrentMediaType())) return S_OK;
    // A type that differs from the input's but suits upstream passes; the filter's CompleteConnect
    // then has the input reconnected with it.
    return in->GetConnected()->QueryAccept(pmt) == S_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTransInPlaceOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    *ppAlloc = nullptr;
    CTransInPlaceInputPin* in = m_pTIPFilter->InPlaceInputPin();
    IMemAllocator* pUp = in ? in->PeekAllocator() : nullptr;
    // The input's read-only flag travels with the allocator, whose properties this path leaves as
    // they are.
    if (pUp && SUCCEEDED(pPin->NotifyAllocator(pUp, in->IsReadOnly()))) {
        *ppAlloc = pUp;
        // The caller receives a reference of its own, besides the one behind the input pin's
        // pointer.
        pUp->AddRef();
        return S_OK;
    }
    return CTransformOutputPin::DecideAllocator(pPin, ppAlloc);
}
