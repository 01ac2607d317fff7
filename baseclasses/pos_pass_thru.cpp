/*
 * Answers seeking and position calls by forwarding them to whatever pin the input pin is connected
 * to. The peer is looked up afresh on each forwarded call and nothing about it is cached, so a
 * reconnection takes effect at the next call. IMediaSeeking calls go straight through;
 * IMediaPosition calls prefer the peer's own IMediaPosition and otherwise are rebuilt on its
 * IMediaSeeking, converting between seconds and 100 ns units. Two macros hold that pattern,
 * including the release of the borrowed interface.
 */
#include "pos_pass_thru.h"

#include <uuids.h>

// The pin is stored without AddRef and used without a null check, so it must be valid and outlive
// this object.
CPosPassThru::CPosPassThru(const wchar_t* pName, IUnknown* pUnkOuter, IPin* pInputPin)
    : CUnknown(pName, pUnkOuter), m_pInputPin(pInputPin) {}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    // IMediaPosition derives from IDispatch, so one pointer serves both requests.
    if (riid == IID_IMediaPosition || riid == IID_IDispatch)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CPosPassThru::GetPeer(REFIID riid, void** pp) {
    *pp = nullptr;
    IPin* peer = nullptr;
    // Unconnected and interface-not-supported both end as E_NOTIMPL, so callers have a single
    // failure to handle.
    if (FAILED(m_pInputPin->ConnectedTo(&peer)) || !peer) return E_NOTIMPL;
    HRESULT hr = peer->QueryInterface(riid, pp);
    // The pin's reference can go at once, because a successful QueryInterface added one of its own
    // for the caller to release.
    peer->Release();
    return SUCCEEDED(hr) ? S_OK : E_NOTIMPL;
}

// Expands to a whole method body. It declares p and hr in the method's outermost block, so no
// parameter of a method using it may have those names; GetPreroll therefore takes p2. Arguments
// reach the peer unchecked, and its HRESULT comes back unchanged.
#define VELNOR_PASS_SEEKING(call)                 \
    IMediaSeeking* p = nullptr;                   \
    HRESULT hr = GetPeerSeeking(&p);              \
    if (FAILED(hr)) return hr;                    \
    hr = p->call;                                 \
    p->Release();                                 \
    return hr;

STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* a) { VELNOR_PASS_SEEKING(GetCapabilities(a)) }
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* a) { VELNOR_PASS_SEEKING(CheckCapabilities(a)) }
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* a) { VELNOR_PASS_SEEKING(IsFormatSupported(a)) }
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* a) { VELNOR_PASS_SEEKING(QueryPreferredFormat(a)) }
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* a) { VELNOR_PASS_SEEKING(GetTimeFormat(a)) }
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* a) { VELNOR_PASS_SEEKING(IsUsingTimeFormat(a)) }
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* a) { VELNOR_PASS_SEEKING(SetTimeFormat(a)) }
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* a) { VELNOR_PASS_SEEKING(GetDuration(a)) }
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* a) { VELNOR_PASS_SEEKING(GetStopPosition(a)) }
STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* a) { VELNOR_PASS_SEEKING(GetCurrentPosition(a)) }
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) {
    VELNOR_PASS_SEEKING(ConvertTimeFormat(t, tf, s, sf))
}
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) {
    VELNOR_PASS_SEEKING(SetPositions(c, cf, s, sf))
}
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* c, LONGLONG* s) { VELNOR_PASS_SEEKING(GetPositions(c, s)) }
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* e, LONGLONG* l) { VELNOR_PASS_SEEKING(GetAvailable(e, l)) }
STDMETHODIMP CPosPassThru::SetRate(double r) { VELNOR_PASS_SEEKING(SetRate(r)) }
STDMETHODIMP CPosPassThru::GetRate(double* r) { VELNOR_PASS_SEEKING(GetRate(r)) }
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* p2) { VELNOR_PASS_SEEKING(GetPreroll(p2)) }

STDMETHODIMP CPosPassThru::GetTypeInfoCount(UINT* pctinfo) {
    // Zero with S_OK is how IDispatch says that no type information is available.
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}
STDMETHODIMP CPosPassThru::GetTypeInfo(UINT, LCID, ITypeInfo** pp) {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CPosPassThru::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
STDMETHODIMP CPosPassThru::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}

static const double kUnitsPerSecond = 1e7;  // media time is in 100 ns units

// When the peer has IMediaPosition, its result is final: a failure there does not lead to the
// fallback. The fallback runs with p as the peer's IMediaSeeking and must set hr, not return, or p
// would leak. It may hold several statements, but a comma outside parentheses would split the
// macro argument.
#define VELNOR_PASS_POSITION(call, fallback)      \
    IMediaPosition* pos = nullptr;                \
    if (SUCCEEDED(GetPeerPosition(&pos))) {       \
        HRESULT hr = pos->call;                   \
        pos->Release();                           \
        return hr;                                \
    }                                             \
    IMediaSeeking* p = nullptr;                   \
    HRESULT hr = GetPeerSeeking(&p);              \
    if (FAILED(hr)) return hr;                    \
    fallback;                                     \
    p->Release();                                 \
    return hr;

// The fallbacks on the peer's IMediaSeeking: a time read in media time and
// given in seconds, and a capability as an automation boolean.
typedef HRESULT (STDMETHODCALLTYPE IMediaSeeking::*SeekingTime)(LONGLONG*);
// Calls whichever getter is passed in, so duration, position, stop and preroll share one
// conversion: 15,000,000 units become 1.5 seconds. On failure *v is left unwritten.
static HRESULT SecondsFrom(IMediaSeeking* p, SeekingTime get, REFTIME* v) {
    LONGLONG t = 0;
    HRESULT hr = (p->*get)(&t);
    if (SUCCEEDED(hr)) *v = static_cast<double>(t) / kUnitsPerSecond;
    return hr;
}
// Anything but S_OK, a failure included, reads as "cannot seek", and the method itself still
// succeeds. CheckCapabilities may overwrite its argument, which here is only the local copy.
static HRESULT CanSeek(IMediaSeeking* p, DWORD capability, LONG* v) {
    *v = p->CheckCapabilities(&capability) == S_OK ? OATRUE : OAFALSE;
    return S_OK;
}

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* v) {
    // Checked here because the fallback writes through v itself.
    if (!v) return E_POINTER;
    VELNOR_PASS_POSITION(get_Duration(v), hr = SecondsFrom(p, &IMediaSeeking::GetDuration, v))
}
// In the fallback, 2.5 seconds become 25,000,000 units, any fraction of a unit being cut off. The
// stop position is passed as null with NoPositioning, so it stays as it is.
STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME t) {
    VELNOR_PASS_POSITION(put_CurrentPosition(t), LONGLONG c = static_cast<LONGLONG>(t * kUnitsPerSecond);
                         hr = p->SetPositions(&c, AM_SEEKING_AbsolutePositioning, nullptr,
                                              AM_SEEKING_NoPositioning))
}
STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* v) {
    if (!v) return E_POINTER;
    VELNOR_PASS_POSITION(get_CurrentPosition(v), hr = SecondsFrom(p, &IMediaSeeking::GetCurrentPosition, v))
}
STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* v) {
    if (!v) return E_POINTER;
    VELNOR_PASS_POSITION(get_StopTime(v), hr = SecondsFrom(p, &IMediaSeeking::GetStopPosition, v))
}
// Mirror of put_CurrentPosition: only the stop position is given, and the current one is left
// alone.
STDMETHODIMP CPosPassThru::put_StopTime(REFTIME t) {
    VELNOR_PASS_POSITION(put_StopTime(t), LONGLONG s = static_cast<LONGLONG>(t * kUnitsPerSecond);
                         hr = p->SetPositions(nullptr, AM_SEEKING_NoPositioning, &s,
                                              AM_SEEKING_AbsolutePositioning))
}
STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* v) {
    if (!v) return E_POINTER;
    VELNOR_PASS_POSITION(get_PrerollTime(v), hr = SecondsFrom(p, &IMediaSeeking::GetPreroll, v))
}
STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME t) {
    // IMediaSeeking can read the preroll but has no method to set it, so without a peer
    // IMediaPosition this is refused.
    VELNOR_PASS_POSITION(put_PrerollTime(t), (void)t; hr = E_NOTIMPL)
}
// A rate is a plain factor in both interfaces, so it needs no unit conversion.
STDMETHODIMP CPosPassThru::put_Rate(double r) { VELNOR_PASS_POSITION(put_Rate(r), hr = p->SetRate(r)) }
STDMETHODIMP CPosPassThru::get_Rate(double* r) {
    if (!r) return E_POINTER;
    VELNOR_PASS_POSITION(get_Rate(r), hr = p->GetRate(r))
}
STDMETHODIMP CPosPassThru::CanSeekForward(LONG* v) {
    if (!v) return E_POINTER;
    VELNOR_PASS_POSITION(CanSeekForward(v), hr = CanSeek(p, AM_SEEKING_CanSeekForwards, v))
}
STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* v) {
    if (!v) return E_POINTER;
    VELNOR_PASS_POSITION(CanSeekBackward(v), hr = CanSeek(p, AM_SEEKING_CanSeekBackwards, v))
}
