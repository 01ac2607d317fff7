// CMemAllocator: the memory allocator a pin creates when no peer offers one.
// Buffers are allocated on Commit and freed once decommitted and all back.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "critical_section.h"
#include "unknown.h"

class CMediaSample;

class CMemAllocator : public CUnknown, public IMemAllocator {
public:
    CMemAllocator(const wchar_t* pName, IUnknown* pUnkOuter, HRESULT* phr);
    ~CMemAllocator() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    // Blocks until a buffer is free unless AM_GBF_NOWAIT; Decommit wakes every
    // waiter with VFW_E_NOT_COMMITTED.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

private:
    void FreeBuffersLocked();

    CCritSec m_lock;
    HANDLE m_hFree;  // semaphore: one count per waiter to wake
    LONG m_cWaiting;
    BOOL m_bCommitted;
    BOOL m_bPropertiesSet;
    ALLOCATOR_PROPERTIES m_props;
    BYTE* m_pMemory;
    CMediaSample** m_ppSamples;
    LONG m_cSamples;
    CMediaSample* m_pFreeList;
    LONG m_cFree;
};

// What a pin without a peer's allocator uses: a new CMemAllocator, handed
// out as IMemAllocator with one reference.
HRESULT CreateMemAllocator(IMemAllocator** ppAlloc);

// What a pin does with its allocator when the connection breaks: decommit
// it (waking a thread that waits for a buffer), drop the reference, forget it.
void DecommitAndRelease(IMemAllocator*& pAlloc);
