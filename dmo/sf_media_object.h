// CSfMediaObject: the meter as a DirectX Media Object, "Velnor". One input
// and one output stream of the same type (16-bit PCM or 32-bit float, one or
// two channels, as the filter takes); every byte leaves as it came, with its
// buffer's times, and is metered on the way in by the shared meter core.
#pragma once

#include "dmo_headers.h"
#include "meter_object.h"

class CSfMediaObject : public CSfMeterObject, public IMediaObject, public IMediaObjectInPlace {
public:
    CSfMediaObject(IUnknown* pUnkOuter, HRESULT* phr);
    ~CSfMediaObject() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaObject
    STDMETHODIMP GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) override;
    STDMETHODIMP GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    STDMETHODIMP GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) override;
    STDMETHODIMP GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    STDMETHODIMP SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    STDMETHODIMP SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    STDMETHODIMP GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                  DWORD* pcbAlignment) override;
    STDMETHODIMP GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize, DWORD* pcbAlignment) override;
    STDMETHODIMP GetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME* prtMaxLatency) override;
    STDMETHODIMP SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) override;
    STDMETHODIMP Flush() override;
    STDMETHODIMP Discontinuity(DWORD dwInputStreamIndex) override;
    STDMETHODIMP AllocateStreamingResources() override;
    STDMETHODIMP FreeStreamingResources() override;
    STDMETHODIMP GetInputStatus(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    STDMETHODIMP ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                              REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) override;
    STDMETHODIMP ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                               DWORD* pdwStatus) override;
    STDMETHODIMP Lock(LONG bLock) override;

    // IMediaObjectInPlace
    STDMETHODIMP Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart, DWORD dwFlags) override;
    STDMETHODIMP Clone(IMediaObjectInPlace** ppMediaObject) override;
    STDMETHODIMP GetLatency(REFERENCE_TIME* pLatencyTime) override;

private:
    // One stream's type slot: the input's or the output's.
    struct TypeSlot {
        DMO_MEDIA_TYPE mt;
        bool set;
    };
    HRESULT SetType(TypeSlot& slot, const TypeSlot& other, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags, int notice);
    HRESULT OfferType(DWORD dwTypeIndex, const TypeSlot& other, DMO_MEDIA_TYPE* pmt);
    void ClearType(TypeSlot& slot);
    bool TypesSet() const { return m_in.set && m_out.set; }
    void DropPending();
    // The share of the pending buffer's duration before byte `offset`.
    REFERENCE_TIME PendingTimeAt(DWORD offset) const;

    TypeSlot m_in;
    TypeSlot m_out;
    IMediaBuffer* m_pPending;  // the input buffer not yet handed on in full
    DWORD m_cbPendingDone;     // its bytes already handed on
    DWORD m_dwPendingFlags;    // its DMO_INPUT_DATA_BUFFERF_* flags
    REFERENCE_TIME m_rtPendingStart;
    REFERENCE_TIME m_rtPendingLength;
};
