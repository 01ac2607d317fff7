// CBasePin: IPin with the connection protocol, and IQualityControl. A pin is
// part of its filter: its AddRef and Release count on the filter, and the
// filter deletes it.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "critical_section.h"
#include "media_type.h"
#include "unknown.h"

class CBaseFilter;

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    // pId is what QueryId answers and FindPin looks for; null means the name.
    CBasePin(const wchar_t* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
             const wchar_t* pName, PIN_DIRECTION dir, const wchar_t* pId = nullptr);
    ~CBasePin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return NonDelegatingQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override { return AddRef(); }
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override { return Release(); }

    // IPin. Connect with a fully specified type tries that type alone and
    // gives its refusal (VFW_E_TYPE_NOT_ACCEPTED); otherwise the receiver's
    // types and then our own that match the partial type, and
    // VFW_E_NO_ACCEPTABLE_TYPES when none will do, unless an attempt failed
    // for a more telling reason.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** ppPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pDir) override;
    STDMETHODIMP QueryId(LPWSTR* pId) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override = 0;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    // S_OK: the segment is not kept, since nothing here reads it.
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl. A plain pin acts on no quality message (E_NOTIMPL);
    // pins that pass them on override Notify. SetSink keeps the sink without
    // a reference: it is the graph's quality manager, which outlives the pin.
    STDMETHODIMP Notify(IBaseFilter* pSelf, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    // Hooks of the connection protocol.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // The pin's preferred types for EnumMediaTypes: S_OK, or VFW_S_NO_MORE_ITEMS past the end.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
    virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
    void IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

    // Streaming state, driven by the filter.
    virtual HRESULT Active() { return S_OK; }
    virtual HRESULT Inactive() { return S_OK; }
    virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

    BOOL IsConnected() const { return m_Connected != nullptr; }
    IPin* GetConnected() const { return m_Connected; }
    BOOL IsStopped() const;
    const CMediaType& CurrentMediaType() const { return m_mt; }
    const wchar_t* Id() const { return m_pId; }
    PIN_DIRECTION Direction() const { return m_dir; }

protected:
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const AM_MEDIA_TYPE* pPartial, IEnumMediaTypes* pEnum);
    void ReleaseConnection();
    // Sets the peer (with a reference), releasing the one before.
    void SetConnected(IPin* pPin);

    wchar_t* m_pName;
    wchar_t* m_pId;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;  // the filter lock
    CBaseFilter* m_pFilter;
    IPin* m_Connected;
    CCritSec m_csConnected;  // innermost: guards the peer pointer for ConnectedTo
    CMediaType m_mt;
    volatile LONG m_TypeVersion;
    IQualityControl* volatile m_pQSink;  // weak; null: messages go upstream
};
