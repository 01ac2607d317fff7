/*
 * Presents the meter to Media Foundation as a synchronous transform with one fixed input and one
 * fixed output stream. A client sets a type on both streams, and these must agree in wave layout
 * because the audio passes through in place. ProcessInput then meters a sample at once and parks
 * it in m_pPending, and ProcessOutput hands that same sample back. That single slot drives the
 * flow: while it is full, new input and type changes are refused, and a flush or the destructor
 * empties it. The types, the slot and the stream state are used under m_csStream, which the public
 * methods take before calling the private helpers.
 */
#include "sf_transform.h"

#include "wave_format_check.h"

namespace {

// The type's wave format as the acceptance check reads format blocks; null
// when Media Foundation cannot express it as one.
struct WaveBlock {
    // Owned by this object: Media Foundation allocates the block with the COM task allocator, so
    // the destructor must free it with CoTaskMemFree.
    WAVEFORMATEX* p = nullptr;
    UINT32 size = 0;
    explicit WaveBlock(IMFMediaType* pType) {
        // A failed conversion leaves null and size 0, so Bytes() yields null and the destructor's
        // CoTaskMemFree(nullptr) does nothing.
        if (FAILED(MFCreateWaveFormatExFromMFMediaType(pType, &p, &size, MFWaveFormatExConvertFlag_Normal))) {
            p = nullptr;
            size = 0;
        }
    }
    ~WaveBlock() { CoTaskMemFree(p); }
    // A copy would free the same block a second time.
    WaveBlock(const WaveBlock&) = delete;
    WaveBlock& operator=(const WaveBlock&) = delete;
    const BYTE* Bytes() const { return reinterpret_cast<const BYTE*>(p); }
};

// Gathers the three facts WaveFormatAcceptable judges: audio or not, compressed or not, and the
// format block with its size. A type that cannot state its major type or compression is refused
// before the block is looked at.
bool TypeAcceptable(IMFMediaType* pType, const WaveBlock& block) {
    GUID major = GUID_NULL;
    BOOL compressed = FALSE;
    if (FAILED(pType->GetMajorType(&major)) || FAILED(pType->IsCompressedFormat(&compressed))) return false;
    return WaveFormatAcceptable(IsEqualGUID(major, MFMediaType_Audio) != FALSE, compressed != FALSE, block.Bytes(),
                                block.size);
}

// A type of our own with all of `from`'s items; *ppCopy stays null on failure.
HRESULT CopyType(IMFMediaType* from, IMFMediaType** ppCopy) {
    *ppCopy = nullptr;
    IMFMediaType* copy = nullptr;
    HRESULT hr = MFCreateMediaType(&copy);
    // CopyAllItems carries over every attribute, including ones the wave format block has no field
    // for, so a client reading the type back sees what it set.
    if (SUCCEEDED(hr)) hr = from->CopyAllItems(copy);
    if (FAILED(hr)) {
        // Null if MFCreateMediaType itself failed, otherwise a half-filled type that must not
        // leave here.
        if (copy) copy->Release();
        return hr;
    }
    *ppCopy = copy;
    return S_OK;
}

// Takes the pointer by reference so that the member itself is nulled, which lets SetType and the
// destructor call it on a slot in any state.
void ReleaseAndClear(IMFMediaType*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

CSfTransform::CSfTransform(IUnknown* pUnkOuter, HRESULT* phr)
    : CSfMeterObject(L"Velnor Transform", pUnkOuter, CLSID_VelnorTransform, phr),
      m_pInType(nullptr),
      m_pOutType(nullptr),
      m_pPending(nullptr) {}

// A client may let go between ProcessInput and ProcessOutput, so a parked sample is released here
// along with both types.
CSfTransform::~CSfTransform() {
    DropPending();
    ReleaseAndClear(m_pInType);
    ReleaseAndClear(m_pOutType);
}

STDMETHODIMP CSfTransform::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Only IMFTransform is added at this level; other interfaces are left to the base class.
    if (riid == IID_IMFTransform) return GetInterface(static_cast<IMFTransform*>(this), ppv);
    return CSfMeterObject::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSfTransform::GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum, DWORD* pdwOutputMinimum,
                                           DWORD* pdwOutputMaximum) {
    // All four are checked before the first write, so a refused call leaves the caller's variables
    // untouched.
    if (!pdwInputMinimum || !pdwInputMaximum || !pdwOutputMinimum || !pdwOutputMaximum) return E_POINTER;
    *pdwInputMinimum = *pdwInputMaximum = *pdwOutputMinimum = *pdwOutputMaximum = 1;
    return S_OK;
}

STDMETHODIMP CSfTransform::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
    if (!pcInputStreams || !pcOutputStreams) return E_POINTER;
    *pcInputStreams = *pcOutputStreams = 1;
    return S_OK;
}

// Fixed streams numbered 0.
STDMETHODIMP CSfTransform::GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) { return E_NOTIMPL; }

// No latency, any size, nothing held back.
STDMETHODIMP CSfTransform::GetInputStreamInfo(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) {
    return AnswerForStream(dwInputStreamID, MF_E_INVALIDSTREAMNUMBER, pStreamInfo, MFT_INPUT_STREAM_INFO());
}

STDMETHODIMP CSfTransform::GetOutputStreamInfo(DWORD dwOutputStreamID, MFT_OUTPUT_STREAM_INFO* pStreamInfo) {
    MFT_OUTPUT_STREAM_INFO info = {};
    // This flag tells the caller to pass a null pSample to ProcessOutput, which refuses anything
    // else.
    info.dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;  // the input sample itself
    return AnswerForStream(dwOutputStreamID, MF_E_INVALIDSTREAMNUMBER, pStreamInfo, info);
}

STDMETHODIMP CSfTransform::GetAttributes(IMFAttributes**) { return E_NOTIMPL; }
STDMETHODIMP CSfTransform::GetInputStreamAttributes(DWORD, IMFAttributes**) { return E_NOTIMPL; }
STDMETHODIMP CSfTransform::GetOutputStreamAttributes(DWORD, IMFAttributes**) { return E_NOTIMPL; }
STDMETHODIMP CSfTransform::DeleteInputStream(DWORD) { return E_NOTIMPL; }
STDMETHODIMP CSfTransform::AddInputStreams(DWORD, DWORD*) { return E_NOTIMPL; }

// In place, a stream offers only the type the other stream holds.
HRESULT CSfTransform::OfferType(DWORD dwTypeIndex, IMFMediaType* other, HRESULT hrNone, IMFMediaType** ppType) {
    if (!ppType) return E_POINTER;
    *ppType = nullptr;
    // With no type on the other stream the answer depends on the side asking: the input reports
    // MF_E_NO_MORE_TYPES, the output MF_E_TRANSFORM_TYPE_NOT_SET. Once the other type is set,
    // index 0 yields a copy of it and index 1 ends the enumeration.
    if (!other) return hrNone;
    if (dwTypeIndex != 0) return MF_E_NO_MORE_TYPES;
    return CurrentType(other, ppType);
}

STDMETHODIMP CSfTransform::GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) {
    if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    CAutoLock lock(&m_csStream);
    return OfferType(dwTypeIndex, m_pOutType, MF_E_NO_MORE_TYPES, ppType);
}

STDMETHODIMP CSfTransform::GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) {
    if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    CAutoLock lock(&m_csStream);
    return OfferType(dwTypeIndex, m_pInType, MF_E_TRANSFORM_TYPE_NOT_SET, ppType);
}

// A refused type answers MF_E_INVALIDMEDIATYPE and changes nothing.
HRESULT CSfTransform::SetType(IMFMediaType*& slot, IMFMediaType* other, IMFMediaType* pType, DWORD dwFlags,
                              int notice) {
    // Test-only is the one flag known here; any other bit is refused before the state is looked
    // at.
    if (dwFlags & ~DWORD(MFT_SET_TYPE_TEST_ONLY)) return E_INVALIDARG;
    CAutoLock lock(&m_csStream);
    // The parked sample belongs to the present type, so the type stays until ProcessOutput or a
    // flush empties the slot. This holds for clearing and for test-only calls as well.
    if (m_pPending) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    if (!pType) {  // clears the stream's type
        if (!(dwFlags & MFT_SET_TYPE_TEST_ONLY)) ReleaseAndClear(slot);
        return S_OK;
    }
    const WaveBlock block(pType);
    if (!TypeAcceptable(pType, block)) return MF_E_INVALIDMEDIATYPE;
    // Nothing is converted between the streams, so a new type must match the layout the other
    // stream holds. Moving to a different layout therefore means clearing the other stream's type
    // first.
    if (other) {
        const WaveBlock held(other);
        if (!held.p || !SameWaveLayout(block.Bytes(), held.Bytes())) return MF_E_INVALIDMEDIATYPE;
    }
    // Placed after the checks, so a test gets the same verdict on the type as a real call, but
    // before anything is changed.
    if (dwFlags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    // The copy is made before the old type is released: if it fails, the slot still holds the
    // previous type.
    IMFMediaType* copy = nullptr;
    const HRESULT hr = CopyType(pType, &copy);
    if (FAILED(hr)) return hr;
    ReleaseAndClear(slot);
    slot = copy;
    // The format is captured before the restart, so the new stream begins with it in place, and
    // windows are told only when both are done.
    CaptureFormat(block.Bytes());
    RestartStream();
    NotifyWindows(notice);
    return S_OK;
}

STDMETHODIMP CSfTransform::SetInputType(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) {
    if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    // The stream's own slot goes by reference to be replaced; the other stream's type is only
    // compared against. SetOutputType passes the two the other way round.
    return SetType(m_pInType, m_pOutType, pType, dwFlags, VELNOR_NOTIFY_INPUT_TYPE);
}

STDMETHODIMP CSfTransform::SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) {
    if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    return SetType(m_pOutType, m_pInType, pType, dwFlags, VELNOR_NOTIFY_OUTPUT_TYPE);
}

// A copy: the caller may change what it gets without changing the stream.
HRESULT CSfTransform::CurrentType(IMFMediaType* slot, IMFMediaType** ppType) {
    if (!ppType) return E_POINTER;
    *ppType = nullptr;
    if (!slot) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return CopyType(slot, ppType);
}

STDMETHODIMP CSfTransform::GetInputCurrentType(DWORD dwInputStreamID, IMFMediaType** ppType) {
    if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    CAutoLock lock(&m_csStream);
    return CurrentType(m_pInType, ppType);
}

STDMETHODIMP CSfTransform::GetOutputCurrentType(DWORD dwOutputStreamID, IMFMediaType** ppType) {
    if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    CAutoLock lock(&m_csStream);
    return CurrentType(m_pOutType, ppType);
}

STDMETHODIMP CSfTransform::GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) {
    if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!pdwFlags) return E_POINTER;
    CAutoLock lock(&m_csStream);
    // Input is accepted exactly when no sample is parked, and GetOutputStatus reports the reverse,
    // so with both types set one of the two calls is always possible.
    if (!TypesSet()) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *pdwFlags = m_pPending ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
    return S_OK;
}

STDMETHODIMP CSfTransform::GetOutputStatus(DWORD* pdwFlags) {
    if (!pdwFlags) return E_POINTER;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *pdwFlags = m_pPending ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
}

STDMETHODIMP CSfTransform::SetOutputBounds(LONGLONG, LONGLONG) { return E_NOTIMPL; }
STDMETHODIMP CSfTransform::ProcessEvent(DWORD, IMFMediaEvent*) { return E_NOTIMPL; }

// Gives up the reference ProcessInput took. ProcessOutput must not use this, since it passes that
// reference on.
void CSfTransform::DropPending() {
    if (m_pPending) m_pPending->Release();
    m_pPending = nullptr;
}

// Flush drops the pending sample; a drain has nothing to finish, since every
// sample is handed back before the next is taken. A new stream (a flush, a
// start, a restart at another position) clears the envelope; the readout
// keeps the last blocks until the next stream replaces them.
STDMETHODIMP CSfTransform::ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR) {
    CAutoLock lock(&m_csStream);
    switch (eMessage) {
    case MFT_MESSAGE_COMMAND_FLUSH:
        DropPending();
        RestartStream();
        return S_OK;
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        RestartStream();
        return S_OK;
    case MFT_MESSAGE_COMMAND_DRAIN:
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        // The parked sample stays, so the client can still collect it with ProcessOutput after a
        // drain.
        BreakStream();
        return S_OK;
    case MFT_MESSAGE_NOTIFY_END_STREAMING:
        return S_OK;
    case MFT_MESSAGE_SET_D3D_MANAGER:
        return E_NOTIMPL;  // audio only
    default:
        return S_OK;
    }
}

// With m_csStream held.
HRESULT CSfTransform::MeterSample(IMFSample* pSample) {
    // A sample without the attribute makes GetUINT32 fail and counts as continuous. The break
    // comes before the data is metered, so it takes effect ahead of this sample's audio.
    UINT32 discontinuity = 0;
    if (SUCCEEDED(pSample->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity)) && discontinuity)
        BreakStream();
    IMFMediaBuffer* buffer = nullptr;
    // A sample may be split over several buffers; this yields one block covering them all, with a
    // reference that is released below.
    HRESULT hr = pSample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    // Unlock pairs only with a successful Lock, while the buffer is released either way. The
    // metering result is kept in hr and returned after the cleanup.
    if (SUCCEEDED(hr)) {
        hr = MeterStreamBuffer(data, length);
        buffer->Unlock();
    }
    buffer->Release();
    return hr;
}

STDMETHODIMP CSfTransform::ProcessInput(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) {
    if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!pSample) return E_POINTER;
    if (dwFlags != 0) return E_INVALIDARG;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (m_pPending) return MF_E_NOTACCEPTING;
    // Metering comes before the sample is kept: on failure no reference is taken and the slot
    // stays empty, so the client may send another sample.
    const HRESULT hr = MeterSample(pSample);
    if (FAILED(hr)) return hr;
    pSample->AddRef();
    m_pPending = pSample;
    return S_OK;
}

// The output sample is the input sample: its buffers, time, duration and
// attributes are handed back as they came.
STDMETHODIMP CSfTransform::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                         MFT_OUTPUT_DATA_BUFFER* pOutputSamples, DWORD* pdwStatus) {
    if (!pOutputSamples || !pdwStatus) return E_POINTER;
    *pdwStatus = 0;
    // There is one output stream, so exactly one buffer entry is expected.
    if (cOutputBufferCount != 1 || dwFlags != 0) return E_INVALIDARG;
    MFT_OUTPUT_DATA_BUFFER& out = pOutputSamples[0];
    if (out.dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (out.pSample) return E_INVALIDARG;  // this stream provides its samples
    out.dwStatus = 0;
    out.pEvents = nullptr;
    CAutoLock lock(&m_csStream);
    if (!TypesSet()) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!m_pPending) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // No AddRef here: ProcessInput added one reference, the caller now owns it, and clearing
    // m_pPending without a Release keeps the count right and reopens the input.
    out.pSample = m_pPending;  // our reference passes to the caller
    m_pPending = nullptr;
    return S_OK;
}
