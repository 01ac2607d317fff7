#include "sf_plugin.h"

#include <new>
#include <string.h>

#include "transform_input_pin.h"
#include "transform_output_pin.h"
#include "wave_format_check.h"

CUnknown* WINAPI CSfPlugIn::CreateInstance(IUnknown* pUnkOuter, HRESULT* phr) {
    auto* p = new (std::nothrow) CSfPlugIn(nullptr, pUnkOuter, phr);
    if (!p) {
        if (phr) *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    return p;
}

CSfPlugIn::CSfPlugIn(const wchar_t* pName, IUnknown* pUnkOuter, HRESULT* phr)
    : CTransInPlaceFilter(pName, pUnkOuter, CLSID_Velnor, phr, true),
      CSfMeterCore(pUnkOuter, phr),
      m_bTail(0),
      m_bHaveData(0) {}

CSfPlugIn::~CSfPlugIn() = default;

STDMETHODIMP CSfPlugIn::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (QueryCoreInterface(riid, ppv) == S_OK) return S_OK;
    if (riid == IID_IStaticFilterPreset) return GetInterface(static_cast<IStaticFilterPreset*>(this), ppv);
    if (riid == IID_ISfAudioTransformFloat) return GetInterface(static_cast<ISfAudioTransformFloat*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSfPlugIn::GetClassID(CLSID* pClsID) {
    if (!pClsID) return E_POINTER;
    *pClsID = CLSID_Velnor;
    return S_OK;
}

const AMOVIESETUP_FILTER* CSfPlugIn::GetSetupData() { return &g_VelnorSetupFilter; }

HRESULT CSfPlugIn::CheckInputType(const CMediaType* mt) {
    const bool audio = IsEqualGUID(*mt->Type(), MEDIATYPE_Audio) != FALSE;
    return WaveFormatAcceptable(audio, mt->IsTemporalCompressed() != FALSE, mt->Format(), mt->FormatLength())
               ? S_OK
               : E_INVALIDARG;
}

HRESULT CSfPlugIn::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
    CaptureFormat(pmt->Format());
    CTransInPlaceFilter::SetMediaType(direction, pmt);
    NotifyWindows(direction == PINDIR_INPUT ? VELNOR_NOTIFY_INPUT_TYPE : VELNOR_NOTIFY_OUTPUT_TYPE);
    return S_OK;
}

// The input pin has checked the type (ours and downstream's answer) before
// the sample got here; it is asked again because a sample may hand out a
// different type on each call, and only a checked one may reach m_wfx.
// Upstream sends the samples from this one on in the new type and downstream
// plays them so: they are metered so too, the next run included.
HRESULT CSfPlugIn::TakeSampleType(IMediaSample* pSample) {
    AM_MEDIA_TYPE* pmt = nullptr;
    if (pSample->GetMediaType(&pmt) != S_OK || !pmt) return S_OK;
    CMediaType mt(*pmt);
    DeleteMediaType(pmt);
    if (CheckInputType(&mt) != S_OK) return VFW_E_INVALIDMEDIATYPE;
    if (HoldsFormat(mt.Format())) return S_OK;  // the type repeated: the envelope goes on
    CaptureFormat(mt.Format());
    HRESULT hr = DesignFilter(&m_wfx);
    NotifyWindows(VELNOR_NOTIFY_INPUT_TYPE);
    return hr;
}

HRESULT CSfPlugIn::StartStreaming() {
    m_bTail = 0;
    m_bHaveData = 0;
    return DesignFilter(&m_wfx);
}

HRESULT CSfPlugIn::StopStreaming() { return FreeSnapshotBlocks(); }

HRESULT CSfPlugIn::Transform(IMediaSample* pSample) {
    // Never past the sample's own buffer, whatever length it claims.
    const LONG size = pSample->GetSize();
    if (size < 0) return VFW_E_BUFFER_OVERFLOW;
    LONG length = pSample->GetActualDataLength();
    if (length > size) length = size;
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const bool tail = m_bTail != 0;
    m_bHaveData = 1;
    ProcessMode mode;
    if (tail) {
        mode = Tail;
        length = size;
        if (data && length > 0) memset(data, 0, static_cast<size_t>(length));
    } else {
        mode = pSample->IsDiscontinuity() == S_OK ? Discontinuity : Continuous;
    }
    // A partial frame at the end is neither metered nor passed on.
    DWORD metered = 0;
    const HRESULT hr = MeterBytes(mode, data, static_cast<DWORD>(length > 0 ? length : 0), &metered);
    const LONG passed = static_cast<LONG>(metered);
    // A sample that will not be cut to what was metered would go on claiming
    // more than its buffer holds.
    if (FAILED(pSample->SetActualDataLength(passed)) && pSample->GetActualDataLength() != passed)
        return VFW_E_BUFFER_OVERFLOW;
    return hr;
}

HRESULT CSfPlugIn::Receive(IMediaSample* pSample) {
    HRESULT hr = TakeSampleType(pSample);
    if (FAILED(hr)) return hr;
    hr = Transform(pSample);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) return m_pOutput->Deliver(pSample);
    return hr == S_FALSE ? S_OK : hr;
}

// The silence after a stream: buffers until the engine marks one the last
// (it marks the first). S_OK, S_FALSE from downstream, or the first error.
HRESULT CSfPlugIn::DeliverTail() {
    m_bTail = 1;
    HRESULT hr;
    for (;;) {
        IMediaSample* pBuffer = nullptr;
        hr = m_pOutput->GetDeliveryBuffer(&pBuffer, nullptr, nullptr, 0);
        if (FAILED(hr)) break;
        pBuffer->SetActualDataLength(0);
        hr = Transform(pBuffer);
        const bool last = hr == S_FALSE;
        if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(pBuffer);
        pBuffer->Release();
        if (FAILED(hr) || last) break;
    }
    // m_bTail must not outlive the tail: after a flush or seek without a
    // stop, the next real samples would be zeroed and withheld.
    m_bTail = 0;
    return hr;
}

HRESULT CSfPlugIn::EndOfStream() {
    if (!m_pOutput) return S_OK;
    HRESULT hr = S_OK;
    if (m_bHaveData) hr = DeliverTail();
    m_bHaveData = 0;
    // Tail or no tail (a decommitted or failing allocator has no buffer for
    // it), the end of stream goes on: a renderer signals completion only on
    // it. A flush that began while the tail waited has ended this stream.
    if (m_pInput && m_pInput->IsFlushing()) return hr;
    HRESULT hrEos = m_pOutput->DeliverEndOfStream();
    return FAILED(hr) ? hr : hrEos;
}

STDMETHODIMP CSfPlugIn::GetPresetCount(LONG* pCount) {
    if (!pCount) return E_POINTER;
    *pCount = PresetCount();
    return S_OK;
}
STDMETHODIMP CSfPlugIn::GetPresetName(LONG index, WCHAR* pName, LONG cchName) {
    return CopyPresetName(index, pName, cchName);
}
STDMETHODIMP CSfPlugIn::ApplyPreset(LONG index) { return ApplyPresetAt(index); }

// The pins and the host's float interface share m_wfx, the flags and the
// engine. While a pin holds a type, the pins own them and the float
// interface is refused: a host's declared format must never meter the pins'
// buffers, nor the pins' format a host's buffers.
bool CSfPlugIn::PinsHoldFormat() const {
    return (m_pInput && m_pInput->IsConnected()) || (m_pOutput && m_pOutput->IsConnected());
}

STDMETHODIMP CSfPlugIn::StartProcessing(int channels, int sampleRate) {
    // Connection holds the filter lock: no pin takes a type while this runs.
    CAutoLock lock(FilterLock());
    if (PinsHoldFormat()) return VFW_E_WRONG_STATE;
    {
        CAutoLock engineLock(&m_lock);
        m_wfx.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        m_wfx.nChannels = static_cast<WORD>(channels);
        m_wfx.nSamplesPerSec = static_cast<DWORD>(sampleRate);
        m_wfx.nBlockAlign = static_cast<WORD>(4 * channels);
        m_wfx.nAvgBytesPerSec = static_cast<DWORD>(m_wfx.nBlockAlign) * static_cast<DWORD>(sampleRate);
        m_wfx.wBitsPerSample = 32;
        m_wfx.cbSize = 0;
    }
    // A rate of 0 designs an idle engine: nothing is metered, nothing divides.
    return StartStreaming();
}

// Before any format is known the engine meters nothing and answers S_OK.
STDMETHODIMP CSfPlugIn::Process(float* pSamples, int frameCount, int) {
    if (PinsHoldFormat()) return VFW_E_WRONG_STATE;
    m_bHaveData = 1;
    int copy = frameCount;
    return ProcessFloat32(Continuous, pSamples, &copy);
}

STDMETHODIMP CSfPlugIn::GetTail(float* pSamples, int* pFrameCount) {
    if (!pFrameCount) return E_POINTER;
    if (PinsHoldFormat()) return VFW_E_WRONG_STATE;
    if (!m_bHaveData) {
        *pFrameCount = 0;
        return S_FALSE;
    }
    int copy = *pFrameCount;
    HRESULT hr = ProcessFloat32(Tail, pSamples, &copy);
    *pFrameCount = copy;
    return hr;
}

STDMETHODIMP CSfPlugIn::StopProcessing() {
    if (PinsHoldFormat()) return VFW_E_WRONG_STATE;
    return StopStreaming();
}

STDMETHODIMP CSfPlugIn::QueryState() { return S_FALSE; }

STDMETHODIMP CSfPlugIn::UpdateParams(int force, int, int) {
    MeterParams copy;
    const BOOL changed = TakeParams(&copy);
    if (!changed && force == 0) return S_FALSE;
    return ApplyParams(&copy, force == 0 ? 1 : 0);
}
