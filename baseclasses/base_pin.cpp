/*
 * Runs the connection protocol between two pins and answers queries about the result. Connect
 * picks candidate types and passes each to AttemptConnection, which calls the virtual hooks in a
 * fixed order and reaches the peer through ReceiveConnection; any failure undoes the steps taken.
 * The peer pointer and the type m_mt are set and cleared together under the filter lock, with
 * m_csConnected guarding the pointer itself for ConnectedTo. Connecting and disconnecting need a
 * stopped filter.
 */
#include "base_pin.h"

#include <new>
#include <string.h>
#include <wchar.h>

#include "base_filter.h"
#include "enum_media_types.h"

// Null input still gives an allocated string, so a null result means only that memory ran out. The
// caller frees the copy with delete[].
static wchar_t* CopyString(const wchar_t* s) {
    if (!s) s = L"";
    size_t n = wcslen(s) + 1;
    auto* p = new (std::nothrow) wchar_t[n];
    if (p) memcpy(p, s, n * sizeof(wchar_t));
    return p;
}

CBasePin::CBasePin(const wchar_t* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   const wchar_t* pName, PIN_DIRECTION dir, const wchar_t* pId)
    : CUnknown(pObjectName, nullptr), m_pName(CopyString(pName)), m_pId(CopyString(pId ? pId : pName)),
      m_dir(dir), m_pLock(pLock), m_pFilter(pFilter), m_Connected(nullptr), m_TypeVersion(1), m_pQSink(nullptr) {
    // phr is written only on failure, so an error already stored there by an earlier step is kept.
    if ((!m_pName || !m_pId) && phr) *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
    if (m_Connected) m_Connected->Release();
    delete[] m_pName;
    delete[] m_pId;
}

// Holding a pin keeps its whole filter alive. Two connected pins of this class therefore hold each
// other's filters, and neither filter can go away while both connections stand.
STDMETHODIMP_(ULONG) CBasePin::AddRef() { return m_pFilter->GetOwner()->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::Release() { return m_pFilter->GetOwner()->Release(); }

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // The pin answers IUnknown itself, not through the filter, so it has its own COM identity
    // although the reference count is shared.
    if (riid == IID_IPin || riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

BOOL CBasePin::IsStopped() const { return m_pFilter->IsStopped(); }

// Failures that only say a type would not do; any other failure of an
// attempt is what Connect reports when no type connects.
static bool SaysMore(HRESULT hr) {
    return FAILED(hr) && hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED &&
           hr != VFW_E_NO_ACCEPTABLE_TYPES;
}

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (!pReceivePin) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;

    if (pmt) {
        CMediaType mt(*pmt);
        // A partial type falls through and serves as a filter on the enumerated types; a null pmt
        // lets all of them pass.
        if (mt.IsFullySpecified()) return AttemptConnection(pReceivePin, &mt);
    }
    // The receiver's types first: what it prefers and we can produce wins
    // over our own preference, as with the platform's pins.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; pass++) {
        IEnumMediaTypes* pEnum = nullptr;
        HRESULT hr = pass == 0 ? pReceivePin->EnumMediaTypes(&pEnum) : EnumMediaTypes(&pEnum);
        // A receiver that cannot list its types is no failure; the next pass still offers our own.
        if (FAILED(hr) || !pEnum) continue;
        hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) return S_OK;
        // The first telling error is kept. If the receiver's types end in
        // VFW_E_NO_ACCEPTABLE_TYPES and ours in VFW_E_NO_ALLOCATOR, the caller gets
        // VFW_E_NO_ALLOCATOR.
        if (SaysMore(hr) && !SaysMore(hrFailure)) hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const AM_MEDIA_TYPE* pPartial, IEnumMediaTypes* pEnum) {
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    pEnum->Reset();
    for (;;) {
        AM_MEDIA_TYPE* p = nullptr;
        ULONG got = 0;
        // Anything but exactly one type ends the list, including an enumerator that reports being
        // out of step with its pin.
        if (pEnum->Next(1, &p, &got) != S_OK || got != 1 || !p) break;
        CMediaType mt(*p);
        // The enumerated type is freed as soon as mt is built, so neither the continue nor the
        // return below can leak it.
        DeleteMediaType(p);
        if (pPartial && !mt.MatchesPartial(pPartial)) continue;
        HRESULT hr = AttemptConnection(pReceivePin, &mt);
        if (SUCCEEDED(hr)) return hr;
        if (SaysMore(hr) && !SaysMore(hrFailure)) hrFailure = hr;
    }
    return hrFailure;
}

// The steps are CheckConnect, CheckMediaType, SetMediaType, the peer's ReceiveConnection and
// CompleteConnect. The peer has thus finished its side before our CompleteConnect runs, which is
// where an output pin negotiates its allocator.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // An override of CheckConnect may have stored something, such as the output pin's input
        // interface. The peer is not set yet, so ReleaseConnection is not needed.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr == S_OK) {
        // The peer is set before the hooks below run, so they can already use m_Connected.
        SetConnected(pReceivePin);
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr)) return hr;
                // The peer has accepted and counts itself as connected, so its side must be undone
                // as well as ours.
                pReceivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
        // CheckMediaType may refuse with S_FALSE, which is a success code. Returned unchanged, it
        // would make Connect report a connection that was never made.
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    // BreakConnect comes first so that an override can still reach the peer; ReleaseConnection
    // then drops it and clears the type.
    BreakConnect();
    ReleaseConnection();
    return hr;
}

void CBasePin::SetConnected(IPin* pPin) {
    if (pPin) pPin->AddRef();
    IPin* old;
    {
        CAutoLock lock(&m_csConnected);
        old = m_Connected;
        m_Connected = pPin;
    }
    // The old peer is released after the lock is left, because the release may destroy its filter
    // and run code that must not execute under this innermost lock.
    if (old) old->Release();
}

void CBasePin::ReleaseConnection() {
    SetConnected(nullptr);
    m_mt.Clear();
}

// This is the receiving half of AttemptConnection, called by the connecting pin. It makes the same
// checks in the same order but never calls the connector's Disconnect, since that pin cleans up
// after itself.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (!pConnector || !pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType mt(*pmt);
    hr = CheckMediaType(&mt);
    if (hr != S_OK) {
        BreakConnect();
        // Vague refusals become VFW_E_TYPE_NOT_ACCEPTED, which SaysMore ignores, while a specific
        // error passes through and can reach the caller of Connect.
        return SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    SetConnected(pConnector);
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
    }
    BreakConnect();
    ReleaseConnection();
    return hr;
}

// Only this side is disconnected, so the peer needs its own call. An unconnected pin gives
// S_FALSE, and a failing BreakConnect leaves the connection in place.
STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
    if (!m_Connected) return S_FALSE;
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    ReleaseConnection();
    return S_OK;
}

// Only the connection's own lock, never the filter lock: seeking passed
// upstream through the filter asks the input pin for its peer on whatever
// thread seeks, also a downstream streaming thread while ours holds the
// receive lock and Stop holds the filter lock waiting for it.
STDMETHODIMP CBasePin::ConnectedTo(IPin** ppPin) {
    if (!ppPin) return E_POINTER;
    CAutoLock lock(&m_csConnected);
    *ppPin = m_Connected;
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    // The reference is taken inside the lock; otherwise SetConnected on another thread could
    // release the peer between the copy and the AddRef.
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        // The structure is zeroed so that a caller who frees it after the error finds no stray
        // format pointer.
        memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    // The caller must release this reference to the filter.
    pInfo->pFilter->AddRef();
    pInfo->dir = m_dir;
    wcsncpy(pInfo->achName, m_pName, MAX_PIN_NAME - 1);
    // wcsncpy writes no terminator when the name fills the space, so the last element is set
    // explicitly.
    pInfo->achName[MAX_PIN_NAME - 1] = 0;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pDir) {
    if (!pDir) return E_POINTER;
    *pDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* pId) {
    if (!pId) return E_POINTER;
    // The size counts the terminator: an id of two characters needs (2 + 1) * 2 = 6 bytes. The
    // caller frees the block with CoTaskMemFree.
    size_t bytes = (wcslen(m_pId) + 1) * sizeof(wchar_t);
    *pId = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*pId) return E_OUTOFMEMORY;
    memcpy(*pId, m_pId, bytes);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    CMediaType mt(*pmt);
    // Every refusal, errors included, becomes S_FALSE, so the caller gets a plain yes or no.
    return CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    if (!*ppEnum) return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}

// E_NOTIMPL tells the graph to assume that every input pin feeds every output pin.
STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

STDMETHODIMP CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
    m_pQSink = piqc;
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION dir;
    HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    // Two pins of the same direction cannot connect, so input to input is refused here before any
    // type is tried.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
// By default a pin offers no types, so Connect can use only the receiver's. VFW_S_NO_MORE_ITEMS is
// a success code; callers must compare with S_OK.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return VFW_S_NO_MORE_ITEMS; }
