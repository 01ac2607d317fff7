// CMediaSample: one buffer of a memory allocator. Its reference count
// returns it to the allocator's free list at zero; the allocator deletes it.
#pragma once

#include <windows.h>
#include <dshow.h>

class CMemAllocator;

class CMediaSample : public IMediaSample {
public:
    CMediaSample(CMemAllocator* pAllocator, BYTE* pBuffer, LONG cbBuffer);
    virtual ~CMediaSample();
    // A copy would share m_pMediaType with the original, and both destructors would free it.
    CMediaSample(const CMediaSample&) = delete;
    CMediaSample& operator=(const CMediaSample&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL b) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL b) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    STDMETHODIMP SetActualDataLength(LONG length) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL b) override;
    STDMETHODIMP GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override;

    // Called by the allocator as it hands the buffer out again.
    void ResetProperties();

private:
    // Opens the private members to the allocator, including m_pNextFree, which this class only
    // sets to null.
    friend class CMemAllocator;
    // A plain pointer on which the sample takes no reference; it must still be valid when the last
    // Release calls through it.
    CMemAllocator* m_pAllocator;
    // The destructor does not free this memory.
    BYTE* m_pBuffer;
    LONG m_cbBuffer;
    // Kept between 0 and m_cbBuffer by SetActualDataLength.
    LONG m_cbActual;
    // Changed only through the Interlocked functions, since references may be dropped on different
    // threads.
    volatile LONG m_cRef;
    BOOL m_bSyncPoint, m_bPreroll, m_bDiscontinuity;
    // These say whether the times below hold anything; m_bStopTime is never set without
    // m_bStartTime.
    BOOL m_bStartTime, m_bStopTime, m_bMediaTime;
    REFERENCE_TIME m_tStart, m_tStop;
    LONGLONG m_mStart, m_mStop;
    // The sample's own task-memory copy, or null when no type is attached.
    AM_MEDIA_TYPE* m_pMediaType;
    CMediaSample* m_pNextFree;
};
