// CBaseInputPin: IPin plus IMemInputPin, the flushing and run-time error
// state, and the allocator the upstream pin agreed on.
#pragma once

#include "base_pin.h"

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(const wchar_t* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                  const wchar_t* pName, const wchar_t* pId = nullptr);
    ~CBaseInputPin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return NonDelegatingQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return CBasePin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CBasePin::Release(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Checks the streaming state and a media type attached to the sample.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // IPin: flushing state only; derived pins pass the calls on.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP EndOfStream() override { return S_OK; }
    // Quality messages travel upstream; one sent to an input pin goes nowhere.
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return S_OK; }

    HRESULT BreakConnect() override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT Inactive() override;

    // S_OK when a sample or end of stream may be processed now; S_FALSE while
    // flushing; VFW_E_NOT_CONNECTED, VFW_E_WRONG_STATE or VFW_E_RUNTIME_ERROR.
    virtual HRESULT CheckStreaming();

    BOOL IsFlushing() const { return m_bFlushing; }
    BOOL IsReadOnly() const { return m_bReadOnly; }
    IMemAllocator* PeekAllocator() const { return m_pAllocator; }

protected:
    IMemAllocator* m_pAllocator;  // one reference held
    BOOL m_bReadOnly;
    volatile BOOL m_bFlushing;
    BOOL m_bRunTimeError;
};
