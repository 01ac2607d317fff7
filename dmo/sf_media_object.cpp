/*
 * Presents an audio meter as a DirectX Media Object with one input and one output stream, usable
 * through IMediaObject or in place. A host sets a type on both streams, then ProcessInput meters a
 * buffer and keeps a reference to it, and ProcessOutput copies its bytes out in one or more pieces
 * until it is used up. One buffer is held at a time, and its progress, flags and times are the
 * state these two calls share. Streaming calls and type changes run under m_csStream, so a type
 * can't change in the middle of a copy.
 */
#include "sf_media_object.h"

#include <new>
#include <string.h>

#include "critical_section.h"
#include "wave_format_check.h"

namespace {

// Judges the major type, the temporal compression flag and the format block; the subtype does not
// enter into it.
bool TypeAcceptable(const DMO_MEDIA_TYPE& mt) {
    const bool audio = IsEqualGUID(mt.majortype, MEDIATYPE_Audio) != FALSE;
    return WaveFormatAcceptable(audio, mt.bTemporalCompression != FALSE, mt.pbFormat, mt.cbFormat);
}

}  // namespace

CSfMediaObject::CSfMediaObject(IUnknown* pUnkOuter, HRESULT* phr)
    : CSfMeterObject(L"Velnor DMO", pUnkOuter, CLSID_VelnorDmo, phr),
      m_in(),
      m_out(),
      m_pPending(nullptr),
      m_cbPendingDone(0),
      m_dwPendingFlags(0),
      m_rtPendingStart(0),
      m_rtPendingLength(0) {}

// Gives back what the object still owns: its reference on a host's buffer and the format blocks of
// both types.
CSfMediaObject::~CSfMediaObject() {
    DropPending();
    ClearType(m_in);
    ClearType(m_out);
}

STDMETHODIMP CSfMediaObject::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMediaObject) return GetInterface(static_cast<IMediaObject*>(this), ppv);
    if (riid == IID_IMediaObjectInPlace) return GetInterface(static_cast<IMediaObjectInPlace*>(this), ppv);
    return CSfMeterObject::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSfMediaObject::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
    if (!pcInputStreams || !pcOutputStreams) return E_POINTER;
    *pcInputStreams = 1;
    *pcOutputStreams = 1;
    return S_OK;
}

// No flags: any length, partial frames included, is handed on as it came.
STDMETHODIMP CSfMediaObject::GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    return AnswerForStream(dwInputStreamIndex, kDmoInvalidStreamIndex, pdwFlags, DWORD(0));
}

STDMETHODIMP CSfMediaObject::GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) {
    return AnswerForStream(dwOutputStreamIndex, kDmoInvalidStreamIndex, pdwFlags, DWORD(0));
}

// In place, a stream offers only the type the other stream holds.
HRESULT CSfMediaObject::OfferType(DWORD dwTypeIndex, const TypeSlot& other, DMO_MEDIA_TYPE* pmt) {
    // Before either type is set there is nothing to offer, so even index 0 ends the enumeration.
    // Once the other stream has a type, index 0 is the only entry.
    CAutoLock lock(&m_csStream);
    if (!other.set || dwTypeIndex != 0) return kDmoNoMoreItems;
    // A null pmt just asks whether the index exists.
    return pmt ? MoCopyMediaType(pmt, &other.mt) : S_OK;
}

STDMETHODIMP CSfMediaObject::GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    return OfferType(dwTypeIndex, m_out, pmt);
}

STDMETHODIMP CSfMediaObject::GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwOutputStreamIndex != 0) return kDmoInvalidStreamIndex;
    return OfferType(dwTypeIndex, m_in, pmt);
}

// MoFreeMediaType frees what the type points to, not the struct. Resetting the slot afterwards
// leaves no stale pbFormat behind, so clearing twice does no harm.
void CSfMediaObject::ClearType(TypeSlot& slot) {
    if (slot.set) MoFreeMediaType(&slot.mt);
    slot.mt = DMO_MEDIA_TYPE();
    slot.set = false;
}

// A refused type answers DMO_E_TYPE_NOT_ACCEPTED and changes nothing.
HRESULT CSfMediaObject::SetType(TypeSlot& slot, const TypeSlot& other, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags,
                                int notice) {
    if (dwFlags & ~DWORD(DMO_SET_TYPEF_TEST_ONLY | DMO_SET_TYPEF_CLEAR)) return E_INVALIDARG;
    CAutoLock lock(&m_csStream);
    // Clearing comes before the pmt checks because a host may pass null with this flag. With
    // TEST_ONLY added, nothing is touched.
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
        // The held bytes could not be handed on once a type is gone, so they go with it.
        DropPending();
        ClearType(slot);
        // The format outlives the first clear, as the other stream still uses it, and is dropped
        // when neither stream has a type. m_lock is taken inside m_csStream here; code taking both
        // in the reverse order could deadlock.
        if (!other.set) {
            CAutoLock engineLock(&m_lock);
            m_pFormat = nullptr;
        }
        return S_OK;
    }
    if (!pmt) return E_POINTER;
    if (!TypeAcceptable(*pmt)) return kDmoTypeNotAccepted;
    // Both streams carry the same bytes, so the second type set must match the first in layout. To
    // move to another layout, a host has to clear the other stream first.
    if (other.set && !SameWaveLayout(pmt->pbFormat, other.mt.pbFormat)) return kDmoTypeNotAccepted;
    // A test asks about the type alone: it can succeed while a buffer is pending, when really
    // setting the type would be refused.
    if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
    if (m_pPending) return kDmoNotAccepting;  // its bytes are of the type held
    // The copy is made before the old type is cleared, so a failed allocation leaves the slot as
    // it was. The plain assignment to slot.mt then passes ownership of the format block to the
    // slot, and copy must not be freed.
    DMO_MEDIA_TYPE copy = {};
    const HRESULT hr = MoCopyMediaType(&copy, pmt);
    if (FAILED(hr)) return hr;
    ClearType(slot);
    slot.mt = copy;
    slot.set = true;
    CaptureFormat(copy.pbFormat);
    RestartStream();
    NotifyWindows(notice);
    return S_OK;
}

STDMETHODIMP CSfMediaObject::SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    return SetType(m_in, m_out, pmt, dwFlags, VELNOR_NOTIFY_INPUT_TYPE);
}

STDMETHODIMP CSfMediaObject::SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (dwOutputStreamIndex != 0) return kDmoInvalidStreamIndex;
    return SetType(m_out, m_in, pmt, dwFlags, VELNOR_NOTIFY_OUTPUT_TYPE);
}

STDMETHODIMP CSfMediaObject::GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    if (!pmt) return E_POINTER;
    CAutoLock lock(&m_csStream);
    return m_in.set ? MoCopyMediaType(pmt, &m_in.mt) : kDmoTypeNotSet;
}

STDMETHODIMP CSfMediaObject::GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwOutputStreamIndex != 0) return kDmoInvalidStreamIndex;
    if (!pmt) return E_POINTER;
    CAutoLock lock(&m_csStream);
    return m_out.set ? MoCopyMediaType(pmt, &m_out.mt) : kDmoTypeNotSet;
}

STDMETHODIMP CSfMediaObject::GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                              DWORD* pcbAlignment) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    if (!pcbSize || !pcbMaxLookahead || !pcbAlignment) return E_POINTER;
    CAutoLock lock(&m_csStream);
    if (!m_in.set) return kDmoTypeNotSet;
    *pcbSize = m_wfx.nBlockAlign;
    *pcbMaxLookahead = 0;  // nothing is held back
    *pcbAlignment = 1;
    return S_OK;
}

STDMETHODIMP CSfMediaObject::GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize, DWORD* pcbAlignment) {
    if (dwOutputStreamIndex != 0) return kDmoInvalidStreamIndex;
    if (!pcbSize || !pcbAlignment) return E_POINTER;
    CAutoLock lock(&m_csStream);
    if (!m_out.set) return kDmoTypeNotSet;
    *pcbSize = m_wfx.nBlockAlign;  // any buffer of a frame or more will do
    *pcbAlignment = 1;
    return S_OK;
}

STDMETHODIMP CSfMediaObject::GetInputMaxLatency(DWORD, REFERENCE_TIME*) { return E_NOTIMPL; }
STDMETHODIMP CSfMediaObject::SetInputMaxLatency(DWORD, REFERENCE_TIME) { return E_NOTIMPL; }

// Safe to call with nothing pending. It ends the reference taken in ProcessInput.
void CSfMediaObject::DropPending() {
    if (m_pPending) m_pPending->Release();
    m_pPending = nullptr;
    m_cbPendingDone = 0;
    m_dwPendingFlags = 0;
}

// Hosts flush on stop and on seek, and Wine's DMO Wrapper after every drain
// too: what is pending is dropped and the next buffer starts a new stream.
// The readout keeps the last blocks, so the needles finish the stream they
// show; FreeStreamingResources rests them.
STDMETHODIMP CSfMediaObject::Flush() {
    CAutoLock lock(&m_csStream);
    DropPending();
    RestartStream();
    return S_OK;
}

// Unlike Flush, this keeps the pending buffer, so the host can still collect its output.
STDMETHODIMP CSfMediaObject::Discontinuity(DWORD dwInputStreamIndex) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return kDmoTypeNotSet;
    BreakStream();
    return S_OK;
}

STDMETHODIMP CSfMediaObject::AllocateStreamingResources() {
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return kDmoTypeNotSet;
    RestartStream();
    // An empty buffer goes through the metering path, and a failure there becomes this call's
    // result.
    return MeterStreamBuffer(nullptr, 0);
}

STDMETHODIMP CSfMediaObject::FreeStreamingResources() {
    CAutoLock lock(&m_csStream);
    DropPending();
    RestartStream();
    return FreeSnapshotBlocks();
}

// Readiness depends only on whether a buffer is pending; missing types are reported by
// ProcessInput.
STDMETHODIMP CSfMediaObject::GetInputStatus(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    if (!pdwFlags) return E_POINTER;
    CAutoLock lock(&m_csStream);
    *pdwFlags = m_pPending ? 0 : DMO_INPUT_STATUSF_ACCEPT_DATA;
    return S_OK;
}

STDMETHODIMP CSfMediaObject::ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                                          REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) {
    if (dwInputStreamIndex != 0) return kDmoInvalidStreamIndex;
    if (!pBuffer) return E_POINTER;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return kDmoTypeNotSet;
    if (m_pPending) return kDmoNotAccepting;
    BYTE* data = nullptr;
    DWORD length = 0;
    HRESULT hr = pBuffer->GetBufferAndLength(&data, &length);
    if (FAILED(hr)) return hr;
    // Metering happens once, on arrival, so the readout does not depend on how many pieces the
    // output takes or whether it is discarded. If it fails, the buffer is not taken.
    hr = MeterStreamBuffer(data, length);
    if (FAILED(hr)) return hr;
    if (length == 0) return S_FALSE;  // nothing to hand on
    // The buffer is kept by reference, not copied, so this reference has to last until
    // DropPending.
    pBuffer->AddRef();
    m_pPending = pBuffer;
    m_cbPendingDone = 0;
    m_dwPendingFlags = dwFlags;
    m_rtPendingStart = rtTimestamp;
    m_rtPendingLength = rtTimelength;
    return S_OK;
}

// Time from the start of the pending buffer to a byte offset, in 100 ns units; m_pPending must be
// set. With a length from the host, the offset takes its proportional share: byte 400 of 1000 in a
// buffer lasting 100000 units gives 40000. Without one the byte rate decides: 17640 bytes at
// 176400 bytes per second give 1000000, or 100 ms.
REFERENCE_TIME CSfMediaObject::PendingTimeAt(DWORD offset) const {
    BYTE* data = nullptr;
    DWORD length = 0;
    m_pPending->GetBufferAndLength(&data, &length);
    if (offset == 0 || length == 0) return 0;
    if (m_dwPendingFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH)
        return m_rtPendingLength * REFERENCE_TIME(offset) / REFERENCE_TIME(length);
    // Keeps a format with a byte rate of zero from dividing by zero.
    const DWORD rate = m_wfx.nAvgBytesPerSec ? m_wfx.nAvgBytesPerSec : 1;
    return REFERENCE_TIME(offset) * 10000000 / rate;
}

// Hands on the pending buffer's bytes as they came; a piece that does not fit
// ends on a whole frame and is marked INCOMPLETE. Each piece carries the
// input's times for its share of the buffer: one piece, the input's own.
STDMETHODIMP CSfMediaObject::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                           DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) {
    if (pdwStatus) *pdwStatus = 0;
    if (cOutputBufferCount != 1) return E_INVALIDARG;
    if (!pOutputBuffers) return E_POINTER;
    DMO_OUTPUT_DATA_BUFFER& out = pOutputBuffers[0];
    out.dwStatus = 0;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return kDmoTypeNotSet;
    if (!m_pPending) return S_FALSE;
    if (!out.pBuffer) {
        // Without an output buffer the host must say outright that the data may go; then all that
        // is left of the pending buffer is dropped.
        if (!(dwFlags & DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER)) return E_POINTER;
        DropPending();
        return S_OK;
    }
    BYTE* src = nullptr;
    DWORD srcLength = 0;
    BYTE* dst = nullptr;
    DWORD dstLength = 0;
    DWORD dstMax = 0;
    HRESULT hr = m_pPending->GetBufferAndLength(&src, &srcLength);
    if (SUCCEEDED(hr)) hr = out.pBuffer->GetBufferAndLength(&dst, &dstLength);
    if (SUCCEEDED(hr)) hr = out.pBuffer->GetMaxLength(&dstMax);
    if (FAILED(hr)) return hr;
    const DWORD left = srcLength - m_cbPendingDone;
    DWORD n = left < dstMax ? left : dstMax;
    const DWORD align = m_wfx.nBlockAlign ? m_wfx.nBlockAlign : 1;
    // With 4-byte frames, 1000 bytes left and room for 402, n becomes 400; the next calls give 400
    // and 200. The last piece is not trimmed, so a partial frame at the end of the input still
    // gets out. Room for less than one frame is filled as it is, since rounding down would give 0
    // and the stream would stall.
    if (n < left && n >= align) n -= n % align;
    if (n == 0) return E_INVALIDARG;  // a buffer with no room
    // Nothing pending has changed up to here, so after a failure the host can call again and get
    // the same bytes.
    hr = out.pBuffer->SetLength(n);
    if (FAILED(hr)) return hr;
    memcpy(dst, src + m_cbPendingDone, n);
    const REFERENCE_TIME begin = PendingTimeAt(m_cbPendingDone);
    // The sync point belongs to the first byte, so only the first piece carries it.
    if ((m_dwPendingFlags & DMO_INPUT_DATA_BUFFERF_SYNCPOINT) && m_cbPendingDone == 0)
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT;
    if (m_dwPendingFlags & DMO_INPUT_DATA_BUFFERF_TIME) {
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIME;
        out.rtTimestamp = m_rtPendingStart + begin;
    }
    if (m_dwPendingFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH;
        // The length is the difference of two offsets rather than a share worked out by itself, so
        // rounding never adds up. A 12-byte buffer lasting 10 units, sent in 4-byte pieces, has
        // bounds 0, 3, 6 and 10, and the lengths 3, 3 and 4 still sum to 10.
        out.rtTimelength = PendingTimeAt(m_cbPendingDone + n) - begin;
    }
    // Advanced only after the times are worked out, as they need the old offset and the buffer
    // still held.
    m_cbPendingDone += n;
    if (m_cbPendingDone < srcLength)
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    else
        DropPending();
    return S_OK;
}

// Every method takes the object's own lock; a host's lock adds nothing.
STDMETHODIMP CSfMediaObject::Lock(LONG) { return S_OK; }

// The in-place path meters the caller's data directly and never touches the pending buffer. Both
// types must be set here too.
STDMETHODIMP CSfMediaObject::Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME, DWORD dwFlags) {
    if (dwFlags & ~DWORD(DMO_INPLACE_ZERO)) return E_INVALIDARG;
    if (!pData && ulSize) return E_POINTER;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return kDmoTypeNotSet;
    return MeterStreamBuffer(pData, ulSize);
}

// A new object with this one's types and adjustment, not its levels.
STDMETHODIMP CSfMediaObject::Clone(IMediaObjectInPlace** ppMediaObject) {
    if (!ppMediaObject) return E_POINTER;
    *ppMediaObject = nullptr;
    HRESULT hr = S_OK;
    CSfMediaObject* p = new (std::nothrow) CSfMediaObject(nullptr, &hr);
    if (!p) return E_OUTOFMEMORY;
    // Holds the new object while it is set up. The release at the end leaves the caller's
    // reference on success, and destroys the object if any step failed.
    p->NonDelegatingAddRef();
    MeterParams params;
    GetParams(&params);
    hr = p->SetParams(&params);
    // Held across both copies so that the two types belong together. The setters called on p lock
    // p's own m_csStream, not this one.
    CAutoLock lock(&m_csStream);
    if (SUCCEEDED(hr) && m_in.set) hr = p->SetInputType(0, &m_in.mt, 0);
    if (SUCCEEDED(hr) && m_out.set) hr = p->SetOutputType(0, &m_out.mt, 0);
    if (SUCCEEDED(hr)) hr = p->NonDelegatingQueryInterface(IID_IMediaObjectInPlace, reinterpret_cast<void**>(ppMediaObject));
    p->NonDelegatingRelease();
    return hr;
}

// Zero, because Process does its work within the call and delays no data.
STDMETHODIMP CSfMediaObject::GetLatency(REFERENCE_TIME* pLatencyTime) {
    if (!pLatencyTime) return E_POINTER;
    *pLatencyTime = 0;
    return S_OK;
}
