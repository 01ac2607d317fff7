// CTransformFilter: one input pin, one output pin, the filter lock and the
// receive lock, and the hooks a transform overrides. State changes start
// and stop streaming around the pins' activation.
#pragma once

#include <atomic>
#include <new>

#include "base_filter.h"
#include "critical_section.h"
#include "media_type.h"

class CTransformInputPin;
class CTransformOutputPin;

class CTransformFilter : public CBaseFilter {
public:
    CTransformFilter(const wchar_t* pName, IUnknown* pUnkOuter, REFCLSID clsid);
    ~CTransformFilter() override;

    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    // IBaseFilter: the pins are found by the ids "In" and "Out".
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Hooks, in the order of the filter's virtual table.
    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProp) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;
    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();
    virtual HRESULT AlterQuality(Quality q);
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    CTransformInputPin* InputPin();
    CTransformOutputPin* OutputPin();
    CCritSec* FilterLock() { return &m_csFilter; }
    CCritSec* ReceiveLock() { return &m_csReceive; }

protected:
    // Creates the two pins; called on first use under the filter lock.
    virtual HRESULT CreatePins();
    // CreatePins for a filter with pins of its own classes, each made from
    // (object name, filter, HRESULT*, pin name); the ones already made stay.
    template <class InputPin, class OutputPin, class Filter>
    HRESULT CreatePinsOf(Filter* pFilter, const wchar_t* pInputName, const wchar_t* pOutputName) {
        HRESULT hr = S_OK;
        if (!m_pInput) {
            m_pInput = new (std::nothrow) InputPin(pInputName, pFilter, &hr, L"Input");
            if (!m_pInput) return E_OUTOFMEMORY;
        }
        if (!m_pOutput) {
            m_pOutput = new (std::nothrow) OutputPin(pOutputName, pFilter, &hr, L"Output");
            if (!m_pOutput) return E_OUTOFMEMORY;
        }
        return hr;
    }

    CCritSec m_csFilter;   // state changes, connection, flushing
    CCritSec m_csReceive;  // the streaming path: Receive and EndOfStream
    CTransformInputPin* m_pInput;
    CTransformOutputPin* m_pOutput;
    BOOL m_bEOSDelivered;
    std::atomic<bool> m_bPinsMade;  // both pins exist; they are never replaced
};
