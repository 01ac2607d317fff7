/*
 * A DirectShow source filter that plays a WAV file through one output pin, as 16-bit PCM or 32-bit
 * float. Load opens and checks the file; the pin then offers media types from that check, sizes
 * the buffers and, once active, runs a thread that reads, stamps and delivers samples. A seek
 * stops that thread, moves the reader and starts it again. The filter's lock guards loading and
 * seeking, while m_seekLock guards only m_nextFrame, the position shared between the stream thread
 * and callers.
 */
#include "wav_source.h"

#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <cstring>

namespace {

constexpr LONGLONG kUnitsPerSecond = 10000000;  // REFERENCE_TIME: 100 ns

bool EnginePcm16(const velnor_host::StreamFormat& f) { return f.encoding == velnor_host::SampleEncoding::Pcm16; }

// Bytes per frame as delivered, not as stored in the file: stereo gives 4 for 16-bit PCM and 8 for
// everything else, which goes out as float.
WORD EngineBlockAlign(const velnor_host::StreamFormat& f) { return WORD(f.channels * (EnginePcm16(f) ? 2 : 4)); }

// The engine's format for the file: offered plain (0) and extensible (1).
bool MakeType(const velnor_host::StreamFormat& f, int position, CMediaType* mt) {
    // Without channels there is no type to build. On this path *mt is left untouched.
    if (position < 0 || position > 1 || f.channels == 0) return false;
    const bool pcm16 = EnginePcm16(f);
    WAVEFORMATEXTENSIBLE x = {};
    WAVEFORMATEX& w = x.Format;
    w.wFormatTag = WORD(pcm16 ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT);
    w.nChannels = f.channels;
    w.nSamplesPerSec = f.sampleRate;
    w.wBitsPerSample = WORD(pcm16 ? 16 : 32);
    w.nBlockAlign = EngineBlockAlign(f);
    // For 44100 Hz stereo in 16 bits this is 44100 * 4 = 176400.
    w.nAvgBytesPerSec = f.sampleRate * w.nBlockAlign;
    // The plain form passes on only the leading WAVEFORMATEX of x, so the extensible fields behind
    // it never reach the other side.
    ULONG length = sizeof(WAVEFORMATEX);
    if (position == 1) {
        w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        // cbSize counts only the bytes that follow the WAVEFORMATEX part.
        w.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        x.Samples.wValidBitsPerSample = w.wBitsPerSample;
        x.dwChannelMask = f.channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        // The media subtypes are the KSDATAFORMAT sub-format GUIDs of the same tags.
        x.SubFormat = pcm16 ? MEDIASUBTYPE_PCM : MEDIASUBTYPE_IEEE_FLOAT;
        length = sizeof(WAVEFORMATEXTENSIBLE);
    }
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(pcm16 ? &MEDIASUBTYPE_PCM : &MEDIASUBTYPE_IEEE_FLOAT);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(FALSE);
    mt->SetSampleSize(w.nBlockAlign);
    // SetFormat copies the block, so x may be a local; it returns FALSE if it cannot allocate the
    // copy.
    return mt->SetFormat(reinterpret_cast<const BYTE*>(&x), length) != FALSE;
}

HRESULT LoadResult(velnor_host::WavFault f) {
    using velnor_host::WavFault;
    switch (f) {
    case WavFault::None: return S_OK;
    case WavFault::CannotRead: return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    case WavFault::Unsupported: return VFW_E_UNSUPPORTED_AUDIO;
    // Any fault not named above counts as a malformed file.
    default: return VFW_E_INVALID_FILE_FORMAT;
    }
}

}  // namespace

// ----------------------------------------------------------------- filter

CWavSource::CWavSource(HRESULT* phr) : CBaseFilter(L"WAV source", nullptr, &m_lock, GUID_NULL) {
    // The pin shares the filter's lock, and reports a failed construction through phr.
    m_pPin = new CWavSourcePin(this, &m_lock, phr);
}

// The pin's destructor joins the stream thread, so this must happen while the reader and the check
// result that the thread uses still exist.
CWavSource::~CWavSource() { delete m_pPin; }

STDMETHODIMP CWavSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CWavSource::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }

// True when the samples are changed on the way out, for example 24-bit PCM delivered as float.
// False as long as the last check found a fault.
bool CWavSource::ConvertedToFloat() const {
    const velnor_host::SampleEncoding e = m_check.format.encoding;
    return m_check.fault == velnor_host::WavFault::None && e != velnor_host::SampleEncoding::Pcm16 &&
           e != velnor_host::SampleEncoding::Float32;
}

STDMETHODIMP CWavSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
    if (!pszFileName) return E_POINTER;
    CAutoLock lock(&m_lock);
    // The agreed media type and the stream thread both depend on the loaded file, so it can be
    // replaced only while stopped and unconnected.
    if (m_State != State_Stopped || m_pPin->IsConnected()) return VFW_E_WRONG_STATE;
    std::FILE* f = _wfopen(pszFileName, L"rb");
    if (!f) {
        // Replacing the check result makes GetMediaType offer nothing, although m_path still names
        // the file opened before.
        m_check = velnor_host::WavCheck();
        m_check.fault = velnor_host::WavFault::CannotRead;
        m_check.what = "cannot open the file";
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // Set before the check, so GetCurFile also names a file that opened but was found faulty.
    m_path = pszFileName;
    m_check = m_reader.Open(f);
    return LoadResult(m_check.fault);
}

// The string is allocated with CoTaskMemAlloc and belongs to the caller, who frees it with
// CoTaskMemFree. Until a file has been opened the result is E_FAIL with a null name.
STDMETHODIMP CWavSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    if (!ppszFileName) return E_POINTER;
    CAutoLock lock(&m_lock);
    *ppszFileName = nullptr;
    if (m_path.empty()) return E_FAIL;
    const size_t bytes = (m_path.size() + 1) * sizeof(wchar_t);
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*ppszFileName) return E_OUTOFMEMORY;
    std::memcpy(*ppszFileName, m_path.c_str(), bytes);
    if (pmt) {
        // Zeroing leaves no format block and no interface pointer for the caller to release.
        std::memset(pmt, 0, sizeof *pmt);
        pmt->majortype = MEDIATYPE_Stream;
        pmt->subtype = MEDIASUBTYPE_WAVE;
    }
    return S_OK;
}

// -------------------------------------------------------------------- pin

CWavSourcePin::CWavSourcePin(CWavSource* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseOutputPin(L"WAV source output", pFilter, pLock, phr, L"Output", L"Out"), m_pSource(pFilter) {}

// The thread runs on this object, so it has to end before the members go.
CWavSourcePin::~CWavSourcePin() { StopThread(); }

STDMETHODIMP CWavSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// Accepts only a type equal to one of the two offers, format block included; a type that differs
// only in channel mask is refused.
HRESULT CWavSourcePin::CheckMediaType(const CMediaType* pmt) {
    for (int i = 0; i < 2; ++i) {
        CMediaType offer;
        if (MakeType(m_pSource->m_check.format, i, &offer) && offer == *pmt) return S_OK;
    }
    return S_FALSE;
}

// The result codes steer the caller's enumeration: positions 0 and 1 give types, later ones end
// the list, and a file with a fault has no types at all.
HRESULT CWavSourcePin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (m_pSource->m_check.fault != velnor_host::WavFault::None) return VFW_E_NO_TYPES;
    if (iPosition > 1) return VFW_S_NO_MORE_ITEMS;
    return MakeType(m_pSource->m_check.format, iPosition, pmt) ? S_OK : E_OUTOFMEMORY;
}

// Keeps the other side's wishes for count and alignment but sets the size itself, from the largest
// buffer of the plan. If that is 960 frames, stereo float needs 960 * 8 = 7680 bytes.
HRESULT CWavSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    const velnor_host::StreamFormat& f = m_pSource->m_check.format;
    const velnor_host::BufferPlan plan = velnor_host::BufferPlan::Player(f.sampleRate, m_pSource->m_reader.TotalFrames());
    ALLOCATOR_PROPERTIES want = *pRequest, got = {};
    want.cbBuffer = LONG(plan.MaxFrames()) * EngineBlockAlign(f);
    // Two: one being filled while the other is downstream.
    if (want.cBuffers < 2) want.cBuffers = 2;
    if (want.cbAlign < 1) want.cbAlign = 1;
    HRESULT hr = pAlloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less than was asked, and FillSample would then
    // refuse the full-sized buffers.
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
}

HRESULT CWavSourcePin::Active() {
    // The base class commits the allocator, which must come before the thread starts: otherwise
    // its first GetDeliveryBuffer fails and Stream returns at once.
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    return StartThread();
}

HRESULT CWavSourcePin::Inactive() {
    // The flag is raised before decommitting, so a thread woken by it does not go on to deliver.
    // Joining first could wait forever on a thread that is itself waiting for a buffer.
    InterlockedExchange(&m_bStop, 1);
    // Decommitting wakes a thread that waits for a buffer.
    const HRESULT hr = CBaseOutputPin::Inactive();
    StopThread();
    return hr;
}

HRESULT CWavSourcePin::StartThread() {
    // A handle means the thread has not been joined yet, not that it still runs: after the end of
    // the file it stays set until StopThread.
    if (m_hThread) return S_OK;
    InterlockedExchange(&m_bStop, 0);
    m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    return m_hThread ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

// Must not be called from the stream thread, which would wait for itself. Callers first release
// whatever may block the thread, by decommitting or flushing, since the wait has no time limit.
void CWavSourcePin::StopThread() {
    if (!m_hThread) return;
    InterlockedExchange(&m_bStop, 1);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
}

DWORD WINAPI CWavSourcePin::ThreadProc(void* p) {
    static_cast<CWavSourcePin*>(p)->Stream();
    return 0;
}

HRESULT CWavSourcePin::FillSample(IMediaSample* s, uint32_t frames) {
    BYTE* p = nullptr;
    HRESULT hr = s->GetPointer(&p);
    if (FAILED(hr)) return hr;
    velnor_host::WavSampleReader& r = m_pSource->m_reader;
    const WORD ba = EngineBlockAlign(m_pSource->m_check.format);
    // Checked before reading, because the reader is told only the number of frames and not the
    // room in the buffer.
    if (LONG(frames) * ba > s->GetSize()) return E_UNEXPECTED;
    const uint32_t got = r.IsPcm16() ? r.ReadPcm16(reinterpret_cast<int16_t*>(p), frames)
                                     : r.ReadFloat(reinterpret_cast<float*>(p), frames);
    // Uses the frames actually read, so a short read does not pass on stale bytes at the end of
    // the buffer.
    return s->SetActualDataLength(LONG(got) * ba);
}

// Delivers the file from the current position to its end, buffer by buffer,
// time-stamped from the position of the last seek.
void CWavSourcePin::Stream() {
    const velnor_host::StreamFormat& f = m_pSource->m_check.format;
    velnor_host::WavSampleReader& r = m_pSource->m_reader;
    // Read without a lock: SetPositions changes it only after the thread has been joined.
    const uint64_t start = m_startFrame;
    velnor_host::BufferPlan plan = velnor_host::BufferPlan::Player(f.sampleRate, r.TotalFrames() - start);
    // The segment carries the position in the file, while sample times restart at 0. After a seek
    // to 2 s at 48000 Hz, start is 96000, the segment begins at 20000000 and the first sample at
    // 0.
    DeliverNewSegment(LONGLONG(start) * kUnitsPerSecond / f.sampleRate,
                      LONGLONG(r.TotalFrames()) * kUnitsPerSecond / f.sampleRate, 1.0);
    uint64_t at = start;
    for (uint32_t n = plan.Next(); n && !m_bStop; n = plan.Next()) {
        IMediaSample* s = nullptr;
        if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0))) return;  // decommitted: stopping
        HRESULT hr = FillSample(s, n);
        // Both times come from the frame count rather than from adding up durations, so rounding
        // does not build up and each end equals the next start. At 44100 Hz a first buffer of 882
        // frames runs from 0 to 200000.
        REFERENCE_TIME t0 = REFERENCE_TIME(at - start) * kUnitsPerSecond / f.sampleRate;
        REFERENCE_TIME t1 = REFERENCE_TIME(at - start + n) * kUnitsPerSecond / f.sampleRate;
        if (SUCCEEDED(hr)) hr = s->SetTime(&t0, &t1);
        if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(at == start);
        if (SUCCEEDED(hr)) hr = s->SetSyncPoint(TRUE);
        if (SUCCEEDED(hr) && !m_bStop) hr = Deliver(s);
        // Released on success and failure alike, or the allocator would run out of buffers.
        s->Release();
        // S_FALSE from downstream also ends the thread, and no end of stream is sent on this path.
        if (hr != S_OK || r.ReadFailed()) return;  // downstream stops, flushes or failed; or the file did
        at += n;
        // Callers read the position from other threads. The lock lasts only to the end of this
        // round, so it is not held during a delivery.
        CAutoLock lock(&m_seekLock);
        m_nextFrame = LONGLONG(at);
    }
    // A stop request suppresses the end of stream, so a seek does not look like the end of the
    // file.
    if (!m_bStop) DeliverEndOfStream();
}

// ---------------------------------------------------------------- seeking

namespace {
constexpr DWORD kSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                               AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                               AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
}

STDMETHODIMP CWavSourcePin::GetCapabilities(DWORD* pCapabilities) {
    if (!pCapabilities) return E_POINTER;
    *pCapabilities = kSeekingCaps;
    return S_OK;
}

STDMETHODIMP CWavSourcePin::CheckCapabilities(DWORD* pCapabilities) {
    if (!pCapabilities) return E_POINTER;
    const DWORD asked = *pCapabilities;
    *pCapabilities &= kSeekingCaps;
    // S_OK if everything asked for is there, S_FALSE if only part of it, E_FAIL if nothing. Asking
    // for no capability at all gives S_OK.
    return *pCapabilities == asked ? S_OK : *pCapabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP CWavSourcePin::IsFormatSupported(const GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP CWavSourcePin::QueryPreferredFormat(GUID* pFormat) { return GetTimeFormat(pFormat); }

STDMETHODIMP CWavSourcePin::GetTimeFormat(GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP CWavSourcePin::IsUsingTimeFormat(const GUID* pFormat) { return IsFormatSupported(pFormat); }

STDMETHODIMP CWavSourcePin::SetTimeFormat(const GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CWavSourcePin::GetDuration(LONGLONG* pDuration) {
    if (!pDuration) return E_POINTER;
    const velnor_host::StreamFormat& f = m_pSource->m_check.format;
    // A sample rate of 0 would divide by zero below. The product fits in 64 bits up to about
    // 9.2e11 frames.
    if (!f.sampleRate) return E_UNEXPECTED;
    *pDuration = LONGLONG(m_pSource->m_reader.TotalFrames()) * kUnitsPerSecond / f.sampleRate;
    return S_OK;
}

STDMETHODIMP CWavSourcePin::GetStopPosition(LONGLONG* pStop) { return GetDuration(pStop); }

// Reports the frames already delivered downstream, which can run ahead of what is heard.
STDMETHODIMP CWavSourcePin::GetCurrentPosition(LONGLONG* pCurrent) {
    if (!pCurrent) return E_POINTER;
    const velnor_host::StreamFormat& f = m_pSource->m_check.format;
    if (!f.sampleRate) return E_UNEXPECTED;
    CAutoLock lock(&m_seekLock);
    *pCurrent = m_nextFrame * kUnitsPerSecond / f.sampleRate;  // delivered so far
    return S_OK;
}

STDMETHODIMP CWavSourcePin::ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) { return E_NOTIMPL; }

// Moves the start of delivery, to an absolute time or relative to the frames delivered so far. An
// absolute stop is accepted but its value is not read. Without a new current position nothing
// changes, and the stop flags are not looked at.
STDMETHODIMP CWavSourcePin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG*, DWORD dwStopFlags) {
    const DWORD how = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    if (how == AM_SEEKING_NoPositioning) return S_OK;
    if (!pCurrent) return E_POINTER;
    if (how != AM_SEEKING_AbsolutePositioning && how != AM_SEEKING_RelativePositioning) return E_INVALIDARG;
    if ((dwStopFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning &&
        (dwStopFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_AbsolutePositioning)
        return E_INVALIDARG;  // the stop is always the end of the file
    const velnor_host::StreamFormat& f = m_pSource->m_check.format;
    if (!f.sampleRate) return E_UNEXPECTED;
    // Held until the end, including the wait for the stream thread, so nothing that thread calls
    // may take this lock; Stream itself takes only m_seekLock.
    CAutoLock lock(&m_pSource->m_lock);
    LONGLONG target = *pCurrent;
    if (how == AM_SEEKING_RelativePositioning) {
        // This lock must be released before StopThread, as Stream takes it after each delivery and
        // could not finish otherwise.
        CAutoLock seek(&m_seekLock);
        target += m_nextFrame * kUnitsPerSecond / f.sampleRate;
    }
    const LONGLONG total = LONGLONG(m_pSource->m_reader.TotalFrames());
    // Whole seconds and the remainder are converted apart to keep the products small. For 1.5 s at
    // 44100 Hz that is 1 * 44100 + 5000000 * 44100 / 10000000 = 66150. Times before the start
    // become frame 0.
    LONGLONG frame = target <= 0 ? 0 : target / kUnitsPerSecond * f.sampleRate +
                                           target % kUnitsPerSecond * f.sampleRate / kUnitsPerSecond;
    // Stream subtracts the start from the total in unsigned arithmetic, so a start past the end
    // would wrap to a huge count.
    if (frame > total) frame = total;
    // A running stream is flushed downstream, so that no blocked delivery
    // holds up the thread, and restarted from the new position.
    const bool streaming = m_hThread != nullptr;
    if (streaming) {
        DeliverBeginFlush();
        StopThread();
    }
    // Only now may the reader and m_startFrame change, since the thread uses both without a lock.
    m_pSource->m_reader.Seek(uint64_t(frame));
    m_startFrame = uint64_t(frame);
    {
        CAutoLock seek(&m_seekLock);
        m_nextFrame = frame;
    }
    // Returns the time of the frame chosen, which can lie slightly before the time asked for: 100
    // units at 48000 Hz fall in frame 0 and come back as 0.
    if (dwCurrentFlags & AM_SEEKING_ReturnTime) *pCurrent = frame * kUnitsPerSecond / f.sampleRate;
    if (streaming) {
        // The flush has to end before the thread starts, or downstream would refuse the new
        // samples and Stream would return.
        DeliverEndFlush();
        return StartThread();
    }
    return S_OK;
}

// Either pointer may be null, and that value is then skipped.
STDMETHODIMP CWavSourcePin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    HRESULT hr = S_OK;
    if (pCurrent) hr = GetCurrentPosition(pCurrent);
    if (SUCCEEDED(hr) && pStop) hr = GetStopPosition(pStop);
    return hr;
}

STDMETHODIMP CWavSourcePin::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    if (pEarliest) *pEarliest = 0;
    return pLatest ? GetDuration(pLatest) : S_OK;
}

// Agrees with the rate of 1.0 that Stream announces with each segment.
STDMETHODIMP CWavSourcePin::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_INVALIDARG; }

STDMETHODIMP CWavSourcePin::GetRate(double* pdRate) {
    if (!pdRate) return E_POINTER;
    *pdRate = 1.0;
    return S_OK;
}

// No lead-in is needed, because delivery starts at the very frame that was sought.
STDMETHODIMP CWavSourcePin::GetPreroll(LONGLONG* pllPreroll) {
    if (!pllPreroll) return E_POINTER;
    *pllPreroll = 0;
    return S_OK;
}
