#include "unknown.h"

namespace {
volatile LONG g_cLiveObjects = 0;
volatile LONG g_cServerLocks = 0;
}  // namespace

namespace ModuleCounts {
void ObjectCreated() { InterlockedIncrement(&g_cLiveObjects); }
void ObjectDestroyed() { InterlockedDecrement(&g_cLiveObjects); }
LONG LiveObjects() { return InterlockedCompareExchange(&g_cLiveObjects, 0, 0); }
void Lock(BOOL fLock) {
    if (fLock)
        InterlockedIncrement(&g_cServerLocks);
    else
        InterlockedDecrement(&g_cServerLocks);
}
LONG Locks() { return InterlockedCompareExchange(&g_cServerLocks, 0, 0); }
}  // namespace ModuleCounts

CUnknown::CUnknown(const wchar_t* pName, IUnknown* pUnkOuter)
    : m_pName(pName),
      m_pUnkOwner(pUnkOuter ? pUnkOuter : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))),
      m_cRef(0) {
    ModuleCounts::ObjectCreated();
}

CUnknown::~CUnknown() { ModuleCounts::ObjectDestroyed(); }

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
        // The non-delegating unknown has IUnknown's vtable layout, so it can be
        // handed out as the object's identity.
        return GetInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    LONG c = InterlockedIncrement(&m_cRef);
    return c > 1 ? static_cast<ULONG>(c) : 1u;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) {
        // Guard against re-entry: a destructor that AddRefs and Releases
        // itself (through an aggregated interface) must not delete twice.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(c > 0 ? c : 1);
}

HRESULT GetInterface(IUnknown* pUnk, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
