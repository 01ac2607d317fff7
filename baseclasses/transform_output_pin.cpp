/*
 * Answers the output pin's COM queries, quality messages and connection checks, mostly by handing
 * them to the owning filter or its input pin. During connection, the checks that depend on the
 * input's media type first go through ConnectedInput and fail with E_UNEXPECTED while it returns
 * null. Seeking queries instead need only an input pin that exists, and share one helper object
 * created on demand without a lock.
 */
#include "transform_output_pin.h"

#include <new>

#include "pos_pass_thru.h"
#include "transform_filter.h"
#include "transform_input_pin.h"

CTransformOutputPin::CTransformOutputPin(const wchar_t* pObjectName, CTransformFilter* pFilter, HRESULT* phr,
                                         const wchar_t* pName)
    : CTransformPin(pObjectName, pFilter, phr, pName), m_pPosition(nullptr) {}

CTransformOutputPin::~CTransformOutputPin() { delete m_pPosition; }

STDMETHODIMP CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
        // Not under the filter lock: a renderer asks for this on the streaming
        // thread (its end of stream reads the stop position upstream) while
        // that thread holds our receive lock, and Stop holds the filter lock
        // waiting for it. Of two threads racing to make it, one wins.
        CPosPassThru* pos = m_pPosition;
        if (!pos) {
            CTransformInputPin* in = m_pTransformFilter->InputPin();
            // Nothing has been stored yet on this path or the next, so a later query tries again.
            if (!in) return E_OUTOFMEMORY;
            pos = new (std::nothrow)
                CPosPassThru(L"Output pin seeking", static_cast<IPin*>(this), static_cast<IPin*>(in));
            if (!pos) return E_OUTOFMEMORY;
            // The swap stores pos only if the member is still null, and returns what was there
            // before. If threads A and B both read null and A swaps first, A gets null back and
            // keeps its object; B gets A's pointer, deletes its own and continues with A's.
            void* prior = InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&m_pPosition), pos,
                                                            nullptr);
            if (prior) {
                delete pos;
                pos = static_cast<CPosPassThru*>(prior);
            }
        }
        return pos->NonDelegatingQueryInterface(riid, ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter*, Quality q) {
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    // S_FALSE alone means the filter left the message unhandled; any other result, failures
    // included, ends here.
    if (hr != S_FALSE) return hr;
    CTransformInputPin* in = m_pTransformFilter->InputPin();
    return in ? in->PassNotify(q) : VFW_E_NOT_FOUND;
}

CTransformInputPin* CTransformOutputPin::ConnectedInput() {
    CTransformInputPin* in = m_pTransformFilter->InputPin();
    return in && in->IsConnected() ? in : nullptr;
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
    if (!ConnectedInput()) return E_UNEXPECTED;
    HRESULT hr = CBaseOutputPin::CheckConnect(pPin);
    // The filter is asked only about pins the base class accepts, and its answer becomes the
    // result.
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmt) {
    CTransformInputPin* in = ConnectedInput();
    if (!in) return E_UNEXPECTED;
    return m_pTransformFilter->CheckTransform(&in->CurrentMediaType(), pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (!ConnectedInput()) return E_UNEXPECTED;
    return m_pTransformFilter->GetMediaType(iPosition, pmt);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    return m_pTransformFilter->DecideBufferSize(pAlloc, pRequest);
}
