/*
 * Keeps a filter's run state, clock, name and graph links, and carries each state change to its
 * connected pins. Stop, Pause and Run walk the pins that the derived class supplies through
 * GetPinCount and GetPin, calling Inactive, Active or Run on them before m_State changes. The
 * state changes and the clock, graph and pin lookups work under m_pLock, while GetState and
 * NotifyEvent take no lock. StreamTime combines the clock from SetSyncSource with the start time
 * from Run.
 */
#include "base_filter.h"

#include <new>
#include <string.h>
#include <wchar.h>
#include <uuids.h>

#include "base_pin.h"
#include "enum_pins.h"
#include "registration.h"
#include "setup_data.h"

// The lock belongs to the caller and must outlive the filter, since it is neither copied nor
// deleted here.
CBaseFilter::CBaseFilter(const wchar_t* pName, IUnknown* pUnkOuter, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnkOuter), m_State(State_Stopped), m_pClock(nullptr), m_tStart(0), m_clsid(clsid),
      m_pLock(pLock), m_pName(nullptr), m_pGraph(nullptr), m_pSink(nullptr), m_PinVersion(1) {}

// The graph and sink pointers are not released because no reference is held on them; only the
// clock has one.
CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
    if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IBaseFilter derives from IMediaFilter, which derives from IPersist, so one pointer answers
    // for all three.
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    if (!pClsID) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

// One pin's failure does not keep the others from being stopped. The first error is returned and
// the filter is stopped regardless: pins answering S_OK, E_FAIL and E_UNEXPECTED give E_FAIL, with
// m_State at State_Stopped.
STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); i++) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT h = pin->Inactive();
                if (FAILED(h) && SUCCEEDED(hr)) hr = h;
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    // Pins are activated only on the way up from stopped. Coming back from running, just the state
    // changes, because the pins are active already.
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); i++) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

// A stopped filter goes through Pause first, so every connected pin gets Active before Run. With
// the filter already running, only m_tStart changes and the pins are not called again.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Pause takes m_pLock a second time on this thread, so the lock must allow re-entry.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); i++) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Run(tStart);
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

// The timeout is ignored: Stop, Pause and Run finish their work before they return, so there is no
// transition to wait for.
STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* pState) {
    if (!pState) return E_POINTER;
    *pState = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot drop its last reference.
    if (pClock) pClock->AddRef();
    if (m_pClock) m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** ppClock) {
    if (!ppClock) return E_POINTER;
    CAutoLock lock(m_pLock);
    *ppClock = m_pClock;
    // Having no clock is no error: the caller gets null and S_OK. Otherwise it must release the
    // clock.
    if (m_pClock) m_pClock->AddRef();
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME* pTime) {
    if (!pTime) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_pClock) return VFW_E_NO_CLOCK;
    REFERENCE_TIME now;
    HRESULT hr = m_pClock->GetTime(&now);
    if (FAILED(hr)) return hr;
    *pTime = now - m_tStart;
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
    if (!*ppEnum) return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (!ppPin) return E_POINTER;
    *ppPin = nullptr;
    if (!Id) return E_POINTER;
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); i++) {
        CBasePin* pin = GetPin(i);
        // The comparison is exact and case-sensitive, and the first pin that matches wins.
        if (pin && wcscmp(pin->Id(), Id) == 0) {
            *ppPin = static_cast<IPin*>(pin);
            (*ppPin)->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    memset(pInfo->achName, 0, sizeof(pInfo->achName));
    // At most MAX_FILTER_NAME - 1 characters are copied into the zeroed array, so a longer name is
    // cut and still ends in a zero.
    if (m_pName) wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
    pInfo->pGraph = m_pGraph;
    // The caller owns this reference and must release pGraph, although the filter itself holds
    // none.
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

// A null pGraph means the filter is leaving the graph; both weak pointers are then cleared, so
// later events find no sink.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    m_pGraph = pGraph;
    m_pSink = nullptr;
    if (pGraph) {
        // Kept without a reference, like the graph pointer itself.
        IMediaEventSink* pSink = nullptr;
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) && pSink) {
            m_pSink = pSink;
            // QueryInterface added a reference. Keeping it would make filter and graph hold each
            // other alive.
            pSink->Release();
        }
    }
    delete[] m_pName;
    m_pName = nullptr;
    if (pName) {
        size_t n = wcslen(pName) + 1;
        m_pName = new (std::nothrow) wchar_t[n];
        if (!m_pName) return E_OUTOFMEMORY;
        memcpy(m_pName, pName, n * sizeof(wchar_t));
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

HRESULT CBaseFilter::NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2) {
    // The sink is read once, so the pointer tested is the one used. No lock is taken, which lets a
    // streaming thread post an event while another thread holds the filter lock.
    IMediaEventSink* pSink = m_pSink;
    if (!pSink) return E_NOTIMPL;
    // EC_COMPLETE carries the sending filter in its second parameter, so a caller may pass 0 and
    // have this filter filled in.
    if (code == EC_COMPLETE && param2 == 0) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return pSink->Notify(code, param1, param2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
    if (!m_pGraph) return E_NOINTERFACE;
    IFilterGraph2* pGraph2 = nullptr;
    if (SUCCEEDED(m_pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&pGraph2)))) {
        HRESULT hr = pGraph2->ReconnectEx(pPin, pmt);
        pGraph2->Release();
        return hr;
    }
    // Without IFilterGraph2 the requested type cannot be passed on, and the pins negotiate one
    // afresh.
    return m_pGraph->Reconnect(pPin);
}

// The filter's own registration with the filter mapper, done exactly as
// DllRegisterServer does it (old record removed first, IFilterMapper as the
// fallback). COM class keys are the module's business.
STDMETHODIMP CBaseFilter::Register() { return AMovieSetupRegisterFilter(GetSetupData(), TRUE); }

STDMETHODIMP CBaseFilter::Unregister() { return AMovieSetupRegisterFilter(GetSetupData(), FALSE); }
