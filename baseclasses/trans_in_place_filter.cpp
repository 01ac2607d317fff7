#include "trans_in_place_filter.h"

#include <cstdint>
#include <cstring>
#include <mmreg.h>
#include <uuids.h>

#include "trans_in_place_input_pin.h"
#include "trans_in_place_output_pin.h"

CTransInPlaceFilter::CTransInPlaceFilter(const wchar_t* pName, IUnknown* pUnkOuter, REFCLSID clsid, HRESULT*,
                                         bool bModifiesData)
    : CTransformFilter(pName, pUnkOuter, clsid), m_bModifiesData(bModifiesData) {}

HRESULT CTransInPlaceFilter::CreatePins() {
    return CreatePinsOf<CTransInPlaceInputPin, CTransInPlaceOutputPin>(this, L"TransInPlace input pin",
                                                                       L"TransInPlace output pin");
}

CTransInPlaceInputPin* CTransInPlaceFilter::InPlaceInputPin() {
    return static_cast<CTransInPlaceInputPin*>(InputPin());
}

CTransInPlaceOutputPin* CTransInPlaceFilter::InPlaceOutputPin() {
    return static_cast<CTransInPlaceOutputPin*>(OutputPin());
}

HRESULT CTransInPlaceFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }
HRESULT CTransInPlaceFilter::CheckTransform(const CMediaType*, const CMediaType*) { return S_OK; }
HRESULT CTransInPlaceFilter::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

// Sized like the upstream allocator (which is the one shared where the peers
// allow), at least what downstream asks for; alignment at least 1.
HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProp) {
    ALLOCATOR_PROPERTIES want = *pProp;
    IMemAllocator* pUp = m_pInput ? static_cast<CTransInPlaceInputPin*>(m_pInput)->PeekAllocator() : nullptr;
    ALLOCATOR_PROPERTIES up = {};
    if (pUp && SUCCEEDED(pUp->GetProperties(&up))) {
        if (up.cBuffers > want.cBuffers) want.cBuffers = up.cBuffers;
        if (up.cbBuffer > want.cbBuffer) want.cbBuffer = up.cbBuffer;
        if (up.cbAlign > want.cbAlign) want.cbAlign = up.cbAlign;
        if (up.cbPrefix > want.cbPrefix) want.cbPrefix = up.cbPrefix;
    }
    if (want.cbBuffer <= 0 && m_pInput) {
        // No upstream figure: one second of audio, else the fixed sample size.
        // The second is reckoned from the sample layout and rate: the stated
        // nAvgBytesPerSec is the stream's word only and may be anything.
        const CMediaType& mt = m_pInput->CurrentMediaType();
        if (IsEqualGUID(mt.majortype, MEDIATYPE_Audio) && mt.pbFormat && mt.cbFormat >= sizeof(PCMWAVEFORMAT)) {
            PCMWAVEFORMAT w;
            memcpy(&w, mt.pbFormat, sizeof w);
            const uint64_t frame = uint64_t(w.wBitsPerSample / 8) * w.wf.nChannels;
            const uint64_t second = frame * w.wf.nSamplesPerSec;
            if (frame) want.cbBuffer = LONG(second <= 0x7FFFFFFF ? second : 0x7FFFFFFF / frame * frame);
        }
        if (want.cbBuffer <= 0) want.cbBuffer = static_cast<LONG>(mt.lSampleSize);
    }
    if (want.cBuffers <= 0) want.cBuffers = 1;
    if (want.cbBuffer <= 0) want.cbBuffer = 1;
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAllocator->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cbBuffer < want.cbBuffer || actual.cBuffers < want.cBuffers) return E_FAIL;
    return S_OK;
}

// Both pins must carry the same type: a pin that connects with a type the
// other one lacks has the graph reconnect the other.
HRESULT CTransInPlaceFilter::CompleteConnect(PIN_DIRECTION dir, IPin*) {
    CBasePin* self = dir == PINDIR_INPUT ? static_cast<CBasePin*>(m_pInput) : static_cast<CBasePin*>(m_pOutput);
    CBasePin* other = dir == PINDIR_INPUT ? static_cast<CBasePin*>(m_pOutput) : static_cast<CBasePin*>(m_pInput);
    if (!self || !other || !other->IsConnected()) return S_OK;
    if (self->CurrentMediaType() == other->CurrentMediaType()) return S_OK;
    return ReconnectPin(static_cast<IPin*>(other), &self->CurrentMediaType());
}

HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample) {
    HRESULT hr = Transform(pSample);
    if (hr == S_OK) return m_pOutput->Deliver(pSample);
    if (hr == S_FALSE) return S_OK;
    return hr;
}
