#include "memory_allocator.h"

#include <new>

#include "media_sample.h"

CMemAllocator::CMemAllocator(const wchar_t* pName, IUnknown* pUnkOuter, HRESULT* phr)
    : CUnknown(pName, pUnkOuter), m_hFree(CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr)), m_cWaiting(0),
      m_bCommitted(FALSE), m_bPropertiesSet(FALSE), m_props(), m_pMemory(nullptr), m_ppSamples(nullptr),
      m_cSamples(0), m_pFreeList(nullptr), m_cFree(0) {
    if (!m_hFree && phr) *phr = E_OUTOFMEMORY;
}

CMemAllocator::~CMemAllocator() {
    FreeBuffersLocked();
    if (m_hFree) CloseHandle(m_hFree);
}

STDMETHODIMP CMemAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

static bool IsPowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (!pRequest || !pActual) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    if (m_pMemory) return VFW_E_BUFFERS_OUTSTANDING;
    if (!IsPowerOfTwo(pRequest->cbAlign)) return VFW_E_BADALIGN;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
    ALLOCATOR_PROPERTIES p = *pRequest;
    // Each buffer, prefix included, starts on the alignment.
    LONG total = p.cbBuffer + p.cbPrefix;
    LONG rem = total % p.cbAlign;
    if (rem) p.cbBuffer += p.cbAlign - rem;
    m_props = p;
    m_bPropertiesSet = TRUE;
    *pActual = p;
    return S_OK;
}

STDMETHODIMP CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (!pProps) return E_POINTER;
    CAutoLock lock(&m_lock);
    *pProps = m_props;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Commit() {
    CAutoLock lock(&m_lock);
    if (m_bCommitted) return S_OK;
    if (!m_bPropertiesSet || m_props.cBuffers <= 0 || m_props.cbBuffer <= 0) return VFW_E_SIZENOTSET;
    if (!m_pMemory) {
        // Buffers still out from before a decommit are reused as they come back.
        LONG stride = m_props.cbBuffer + m_props.cbPrefix;
        SIZE_T bytes = static_cast<SIZE_T>(stride) * static_cast<SIZE_T>(m_props.cBuffers) + m_props.cbAlign;
        m_pMemory = static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
        m_ppSamples = new (std::nothrow) CMediaSample*[m_props.cBuffers];
        if (!m_pMemory || !m_ppSamples) {
            FreeBuffersLocked();
            return E_OUTOFMEMORY;
        }
        BYTE* base = m_pMemory;
        for (LONG i = 0; i < m_props.cBuffers; i++) {
            auto* s = new (std::nothrow) CMediaSample(this, base + i * stride + m_props.cbPrefix, m_props.cbBuffer);
            if (!s) {
                FreeBuffersLocked();
                return E_OUTOFMEMORY;
            }
            m_ppSamples[m_cSamples++] = s;
            s->m_pNextFree = m_pFreeList;
            m_pFreeList = s;
            m_cFree++;
        }
    }
    m_bCommitted = TRUE;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Decommit() {
    CAutoLock lock(&m_lock);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = FALSE;
    if (m_cWaiting) {
        ReleaseSemaphore(m_hFree, m_cWaiting, nullptr);
        m_cWaiting = 0;
    }
    if (m_cFree == m_cSamples) FreeBuffersLocked();
    return S_OK;
}

void CMemAllocator::FreeBuffersLocked() {
    for (LONG i = 0; i < m_cSamples; i++) delete m_ppSamples[i];
    delete[] m_ppSamples;
    m_ppSamples = nullptr;
    m_cSamples = 0;
    m_pFreeList = nullptr;
    m_cFree = 0;
    if (m_pMemory) VirtualFree(m_pMemory, 0, MEM_RELEASE);
    m_pMemory = nullptr;
}

STDMETHODIMP CMemAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                                      DWORD dwFlags) {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample* s = nullptr;
    for (;;) {
        {
            CAutoLock lock(&m_lock);
            if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
            if (m_pFreeList) {
                s = m_pFreeList;
                m_pFreeList = s->m_pNextFree;
                s->m_pNextFree = nullptr;
                m_cFree--;
                break;
            }
            if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
            m_cWaiting++;
        }
        WaitForSingleObject(m_hFree, INFINITE);
    }
    s->ResetProperties();
    s->m_cRef = 1;
    if (pStart) s->SetTime(pStart, pEnd);
    // Every buffer that is out keeps its allocator alive.
    NonDelegatingAddRef();
    *ppBuffer = s;
    return S_OK;
}

STDMETHODIMP CMemAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    if (!pBuffer) return E_POINTER;
    auto* s = static_cast<CMediaSample*>(pBuffer);
    {
        CAutoLock lock(&m_lock);
        s->ResetProperties();
        s->m_pNextFree = m_pFreeList;
        m_pFreeList = s;
        m_cFree++;
        if (m_cWaiting) {
            m_cWaiting--;
            ReleaseSemaphore(m_hFree, 1, nullptr);
        }
        if (!m_bCommitted && m_cFree == m_cSamples) FreeBuffersLocked();
    }
    NonDelegatingRelease();
    return S_OK;
}

LONG CMemAllocator::OutstandingBuffers() {
    CAutoLock lock(&m_lock);
    return m_cSamples - m_cFree;
}
