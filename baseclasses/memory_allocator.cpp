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

HRESULT CreateMemAllocator(IMemAllocator** ppAlloc) {
    *ppAlloc = nullptr;
    HRESULT hr = S_OK;
    auto* a = new (std::nothrow) CMemAllocator(L"CMemAllocator", nullptr, &hr);
    if (!a) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete a;
        return hr;
    }
    return a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
}

void DecommitAndRelease(IMemAllocator*& pAlloc) {
    if (!pAlloc) return;
    pAlloc->Decommit();
    pAlloc->Release();
    pAlloc = nullptr;
}

static bool IsPowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }

// One buffer's stride: prefix and buffer rounded up to the alignment, so each
// prefix starts on it. Computed in 64 bits from non-negative 32-bit values.
static LONGLONG Stride(const ALLOCATOR_PROPERTIES& p) {
    const LONGLONG align = p.cbAlign;
    return (LONGLONG(p.cbBuffer) + p.cbPrefix + align - 1) / align * align;
}

// Everything a commit allocates: the buffers with room to align the first,
// and per buffer its sample object and its slot in the sample list. Sizes are
// refused unless all of it fits in a LONG, the most the properties and the
// samples' sizes can describe, on either architecture; x86 would otherwise
// wrap the total in its 32-bit SIZE_T and commit buffers without memory.
static bool FitsInMemory(const ALLOCATOR_PROPERTIES& p) {
    const LONGLONG stride = Stride(p);
    if (stride > MAXLONG) return false;
    const LONGLONG perBuffer = stride + LONGLONG(sizeof(CMediaSample)) + LONGLONG(sizeof(CMediaSample*));
    // Both factors are below 2^32, so the product cannot overflow 64 bits.
    return perBuffer * p.cBuffers + (p.cbAlign - 1) <= MAXLONG;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (!pRequest || !pActual) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    if (m_pMemory) return VFW_E_BUFFERS_OUTSTANDING;
    if (!IsPowerOfTwo(pRequest->cbAlign)) return VFW_E_BADALIGN;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
    ALLOCATOR_PROPERTIES p = *pRequest;
    if (!FitsInMemory(p)) return E_OUTOFMEMORY;
    p.cbBuffer = static_cast<LONG>(Stride(p) - p.cbPrefix);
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
        // SetProperties saw to it that all of this fits in a LONG.
        const SIZE_T stride = static_cast<SIZE_T>(m_props.cbBuffer) + static_cast<SIZE_T>(m_props.cbPrefix);
        const SIZE_T align = static_cast<SIZE_T>(m_props.cbAlign);
        const SIZE_T bytes = stride * static_cast<SIZE_T>(m_props.cBuffers) + align - 1;
        m_pMemory = static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
        m_ppSamples = new (std::nothrow) CMediaSample*[m_props.cBuffers];
        if (!m_pMemory || !m_ppSamples) {
            FreeBuffersLocked();
            return E_OUTOFMEMORY;
        }
        // Fresh pages are only as aligned as the allocation granularity.
        BYTE* base = m_pMemory + ((align - reinterpret_cast<UINT_PTR>(m_pMemory) % align) % align);
        for (LONG i = 0; i < m_props.cBuffers; i++) {
            auto* s = new (std::nothrow)
                CMediaSample(this, base + static_cast<SIZE_T>(i) * stride + m_props.cbPrefix, m_props.cbBuffer);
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
