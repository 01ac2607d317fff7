// CBaseFilter: IBaseFilter (with IMediaFilter and IPersist) and IAMovieSetup.
// The derived filter supplies its pins through GetPinCount and GetPin.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <control.h>

#include "critical_section.h"
#include "unknown.h"

class CBasePin;
struct AMOVIESETUP_FILTER;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    CBaseFilter(const wchar_t* pName, IUnknown* pUnkOuter, CCritSec* pLock, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;
    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* pState) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** ppClock) override;
    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;
    // IAMovieSetup: the filter mapper entry from GetSetupData.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    // Virtual operations of the filter, in the order derived filters rely on.
    virtual HRESULT StreamTime(REFERENCE_TIME* pTime);
    virtual LONG GetPinVersion() { return m_PinVersion; }
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;
    virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

    // The state is read without a lock: GetState must answer while a
    // streaming thread holds the filter's locks.
    BOOL IsStopped() const { return m_State == State_Stopped; }
    void IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }
    // Posts an event to the graph's event sink, if the filter is in a graph.
    HRESULT NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);
    // Asks the graph to reconnect a pin (in-place filters keep both types equal).
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

protected:
    volatile FILTER_STATE m_State;
    IReferenceClock* m_pClock;  // one reference held
    REFERENCE_TIME m_tStart;
    CLSID m_clsid;
    CCritSec* m_pLock;
    wchar_t* m_pName;
    IFilterGraph* m_pGraph;      // weak: the graph owns the filter
    IMediaEventSink* m_pSink;    // weak, the graph's
    volatile LONG m_PinVersion;
};
