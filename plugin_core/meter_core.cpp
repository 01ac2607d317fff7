/*
 * Serves the plug-in's COM interfaces from the shared parameter object and feeds raw buffers to
 * the engine in the one current format. CaptureFormat fills m_wfx and has to run before anything
 * can be metered; MeterBytes then takes the sample type and the frame size from it.
 * MeterStreamBuffer sits on top and keeps two flags, one for a designed engine and one for a break
 * in the stream, which RestartStream and BreakStream set back.
 */
#include "meter_core.h"

#include <string.h>

#include "critical_section.h"
#include "stream_record.h"

CSfMeterCore::CSfMeterCore(IUnknown* pUnkOuter, HRESULT* phr)
    : CAudioTransform(pUnkOuter, phr), m_wfx(), m_bDesigned(0), m_bStreamBreak(1) {
    if (FAILED(LoadUserDefault())) {
        // No stored default: the first preset, set through our own interface.
        ApplyPresetAt(0);
    }
}

CSfMeterCore::~CSfMeterCore() = default;

STDMETHODIMP CSfMeterCore::GetPages(CAUUID* pPages) {
    if (!pPages) return E_POINTER;
    pPages->cElems = 1;
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pPages->pElems) {
        // The count goes back to 0 so that it never promises an element behind a null array.
        pPages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pPages->pElems[0] = CLSID_VelnorPropertyPage;
    return S_OK;
}

STDMETHODIMP CSfMeterCore::IsDirty() { return IsDirtyState(); }
STDMETHODIMP CSfMeterCore::Load(IStream* pStream) { return LoadFromStream(pStream); }
STDMETHODIMP CSfMeterCore::Save(IStream* pStream, BOOL fClearDirty) { return SaveToStream(pStream, fClearDirty); }
STDMETHODIMP CSfMeterCore::GetSizeMax(ULARGE_INTEGER* pcbSize) {
    if (!pcbSize) return E_POINTER;
    pcbSize->QuadPart = kStreamRecordSize;  // the record never grows
    return S_OK;
}

HRESULT CSfMeterCore::QueryCoreInterface(REFIID riid, void** ppv) {
    IUnknown* pUnk = nullptr;
    // Each cast picks the base whose vtable matches riid; a plain cast to IUnknown would be
    // ambiguous with several COM bases.
    if (riid == IID_ISfPlugInProp) pUnk = static_cast<ISfPlugInProp*>(this);
    else if (riid == IID_ISfLevelWatch) pUnk = static_cast<ISfLevelWatch*>(this);
    else if (riid == IID_ISpecifyPropertyPages) pUnk = static_cast<ISpecifyPropertyPages*>(this);
    else if (riid == IID_IPersistStream) pUnk = static_cast<IPersistStream*>(this);
    else return E_NOINTERFACE;
    pUnk->AddRef();
    *ppv = pUnk;
    return S_OK;
}

void CSfMeterCore::CaptureFormat(const BYTE* pFormat) {
    // Only the first 16 bytes: a 16-byte format block has no cbSize.
    WAVEFORMATEX in = {};
    memcpy(&in, pFormat, sizeof(PCMWAVEFORMAT));
    // The same lock guards the copy in GetInputFormat, so a reader never gets a mix of two
    // formats.
    CAutoLock lock(&m_lock);
    m_wfx.wFormatTag = in.wFormatTag;
    m_wfx.nChannels = in.nChannels;
    m_wfx.nSamplesPerSec = in.nSamplesPerSec;
    m_wfx.wBitsPerSample = in.wBitsPerSample;
    // 16-bit stereo gives (16 / 8) * 2 = 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
    m_wfx.nBlockAlign = static_cast<WORD>((in.wBitsPerSample / 8) * in.nChannels);
    m_wfx.nAvgBytesPerSec = static_cast<DWORD>(m_wfx.nBlockAlign) * m_wfx.nSamplesPerSec;
    m_wfx.cbSize = 0;
    // From here on GetInputFormat answers with the format instead of VFW_E_NOT_CONNECTED.
    m_pFormat = &m_wfx;
}

bool SameWaveLayout(const BYTE* pFormatA, const BYTE* pFormatB) {
    PCMWAVEFORMAT a = {};
    PCMWAVEFORMAT b = {};
    memcpy(&a, pFormatA, sizeof a);
    memcpy(&b, pFormatB, sizeof b);
    return a.wf.wFormatTag == b.wf.wFormatTag && a.wf.nChannels == b.wf.nChannels &&
           a.wf.nSamplesPerSec == b.wf.nSamplesPerSec && a.wBitsPerSample == b.wBitsPerSample;
}

bool CSfMeterCore::HoldsFormat(const BYTE* pFormat) const {
    return SameWaveLayout(pFormat, reinterpret_cast<const BYTE*>(&m_wfx));
}

HRESULT CSfMeterCore::MeterBytes(ProcessMode mode, const BYTE* pData, DWORD length, DWORD* pPassed) {
    // Before a format is captured nBlockAlign is 0; 1 stands in to keep the division defined.
    const DWORD align = m_wfx.nBlockAlign ? m_wfx.nBlockAlign : 1;
    // The division drops a partial frame: 10 bytes at 4 a frame are 2 frames, or 8 bytes passed.
    // The count goes to the engine by address, so *pPassed follows whatever value it leaves there.
    int frameCount = static_cast<int>(length / align);
    HRESULT hr = S_OK;
    if (m_wfx.wFormatTag == WAVE_FORMAT_PCM)
        hr = ProcessPcm16(mode, reinterpret_cast<const short*>(pData), &frameCount);
    else if (m_wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        hr = ProcessFloat32(mode, reinterpret_cast<const float*>(pData), &frameCount);
    *pPassed = static_cast<DWORD>(frameCount) * align;
    return hr;
}

HRESULT CSfMeterCore::MeterStreamBuffer(const BYTE* pData, DWORD length) {
    // Comes before the empty check so that an empty buffer still designs. A failure leaves the
    // flag at 0, and the next buffer tries again.
    if (!m_bDesigned) {
        const HRESULT hr = DesignFilter(&m_wfx);
        if (FAILED(hr)) return hr;
        m_bDesigned = 1;
    }
    if (!pData || length == 0) return S_OK;
    DWORD metered = 0;
    const HRESULT hr = MeterBytes(m_bStreamBreak ? Discontinuity : Continuous, pData, length, &metered);
    if (FAILED(hr)) return hr;
    // Cleared only after success, so a failed buffer leaves the next one marked as a
    // discontinuity.
    m_bStreamBreak = 0;
    return S_OK;
}
