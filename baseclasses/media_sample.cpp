/*
 * Implements a sample that is recycled rather than deleted: when its count reaches zero, Release
 * hands it to the allocator's ReleaseBuffer. The stream times, the media times and the attached
 * type are optional, so their getters test a flag or a null pointer before reporting a value.
 * ResetProperties clears that optional state along with the data length, so nothing from one use
 * carries into the next. No method here takes a lock; only the reference count is changed
 * atomically.
 */
#include "media_sample.h"

#include "media_type.h"
#include "memory_allocator.h"

// The count starts at zero, so a new sample belongs to no one until someone calls AddRef.
// m_pMediaType must be null before the body runs, because ResetProperties frees whatever it points
// to.
CMediaSample::CMediaSample(CMemAllocator* pAllocator, BYTE* pBuffer, LONG cbBuffer)
    : m_pAllocator(pAllocator), m_pBuffer(pBuffer), m_cbBuffer(cbBuffer), m_cbActual(0), m_cRef(0),
      m_pMediaType(nullptr), m_pNextFree(nullptr) {
    ResetProperties();
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

void CMediaSample::ResetProperties() {
    m_bSyncPoint = m_bPreroll = m_bDiscontinuity = FALSE;
    m_bStartTime = m_bStopTime = m_bMediaTime = FALSE;
    m_tStart = m_tStop = 0;
    m_mStart = m_mStop = 0;
    m_cbActual = 0;
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
        *ppv = static_cast<IMediaSample*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) {
        // The buffer goes back to its allocator, which may free it (and
        // itself) when it was decommitted or released meanwhile.
        m_pAllocator->ReleaseBuffer(this);
    }
    // Returns the local copy because the sample itself may already be gone once ReleaseBuffer
    // returns; no member may be read here.
    return static_cast<ULONG>(c);
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
    if (!pStart || !pEnd) return E_POINTER;
    if (!m_bStartTime) return VFW_E_SAMPLE_TIME_NOT_SET;
    *pStart = m_tStart;
    // With only a start time the end is reported as one unit later: a start of 1000 gives 1001.
    // The result is a success code, so SUCCEEDED alone does not show that the stop time is made
    // up.
    if (!m_bStopTime) {
        *pEnd = m_tStart + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pEnd = m_tStop;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
    m_bStartTime = pStart != nullptr;
    // A stop time counts only together with a start, so a null pStart clears both flags even when
    // pEnd is given.
    m_bStopTime = pStart && pEnd;
    if (pStart) m_tStart = *pStart;
    if (pStart && pEnd) m_tStop = *pEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return m_bSyncPoint ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL b) {
    m_bSyncPoint = b ? TRUE : FALSE;
    return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return m_bPreroll ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetPreroll(BOOL b) {
    m_bPreroll = b ? TRUE : FALSE;
    return S_OK;
}
STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_cbActual; }
STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
    // The full capacity is allowed: a 4096-byte buffer accepts 4096 and refuses 4097, keeping the
    // earlier length.
    if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
    m_cbActual = length;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppType) {
    if (!ppType) return E_POINTER;
    if (!m_pMediaType) {
        *ppType = nullptr;
        return S_FALSE;
    }
    *ppType = CreateMediaType(m_pMediaType);
    return *ppType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pType) {
    // The old type goes before the copy is made, so running out of memory leaves the sample with
    // no type.
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
    if (!pType) return S_OK;
    m_pMediaType = CreateMediaType(pType);
    return m_pMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return m_bDiscontinuity ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL b) {
    m_bDiscontinuity = b ? TRUE : FALSE;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) {
    if (!pStart || !pEnd) return E_POINTER;
    if (!m_bMediaTime) return VFW_E_MEDIA_TIME_NOT_SET;
    *pStart = m_mStart;
    *pEnd = m_mStop;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) {
    if (!pStart) {
        m_bMediaTime = FALSE;
        return S_OK;
    }
    // Unlike SetTime, a start without an end is refused, and the earlier pair stays in force.
    if (!pEnd) return E_POINTER;
    m_mStart = *pStart;
    m_mStop = *pEnd;
    m_bMediaTime = TRUE;
    return S_OK;
}
