/*
 * Presents one window to accessibility clients as a control whose client area is split into equal
 * columns, each a simple child element. Row 0 of a caller-supplied table describes the control and
 * rows 1 onward the elements, so a child id indexes both that table and the stored values. Names,
 * roles and values come from here, while the control's parent, location, state and focus are asked
 * of the system's standard object for the window, created on first use. SetValue supplies the
 * texts clients read. Disconnect ends the service: later IAccessible calls with valid out pointers
 * answer CO_E_OBJNOTCONNECTED, though the object lives until its last reference goes.
 */
#include "control_accessible.h"

#include <new>

#include "unknown.h"

namespace {
// mingw-w64's liboleacc.a resolves IID_IAccessible to an import thunk rather
// than the GUID, so the interface's id comes from its declaration.
const IID kIidAccessible = __uuidof(IAccessible);

// The accessibility type library, version 1.1, for IDispatch.
constexpr GUID kLibidAccessibility = {0x1ea4dbf0, 0x3c3b, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The caller owns the returned string. SysAllocString also gives null for a null source, which
// would read here as out of memory, so get_accName tests for a missing name first.
HRESULT CopyText(const WCHAR* pText, BSTR* p) {
    *p = SysAllocString(pText);
    return *p ? S_OK : E_OUTOFMEMORY;
}

// Also used for roles and states, which travel as VT_I4 too. The old content is overwritten
// without being cleared, so the variant must not own anything.
void SetChild(VARIANT* p, LONG child) {
    p->vt = VT_I4;
    p->lVal = child;
}
}  // namespace

// One row means a control without elements, and the control's own row is why the upper limit is
// kMaxElements + 1. The object comes back with one reference for the caller to release, or null on
// bad arguments or lack of memory. The table is kept by pointer, not copied, so it must outlive
// the object.
CControlAccessible* CControlAccessible::Create(HWND hwnd, const AccessibleElement* pElements, LONG cRows) {
    if (!pElements || cRows < 1 || cRows > kMaxElements + 1) return nullptr;
    return new (std::nothrow) CControlAccessible(hwnd, pElements, cRows);
}

// Three rows, for example, give two elements with ids 1 and 2. The value texts start out empty.
CControlAccessible::CControlAccessible(HWND hwnd, const AccessibleElement* pElements, LONG cRows)
    : m_cRef(1),
      m_hwnd(hwnd),
      m_pElements(pElements),
      m_cElements(cRows - 1),
      m_bConnected(TRUE),
      m_pStandard(nullptr),
      m_pTypeInfo(nullptr),
      m_values() {
    // A client may hold the object after the page is gone: the module stays.
    ModuleCounts::ObjectCreated();
}

// After Disconnect the standard object is already gone and its pointer null; the type information
// is held until here. The module count drops last, once the other references have been released.
CControlAccessible::~CControlAccessible() {
    if (m_pStandard) m_pStandard->Release();
    if (m_pTypeInfo) m_pTypeInfo->Release();
    ModuleCounts::ObjectDestroyed();
}

// Returns TRUE only when the stored text changed, so a caller can tell a real change from a
// repeat. Child 0 sets the control's own value.
BOOL CControlAccessible::SetValue(LONG child, const char* pText) {
    if (child < 0 || child > m_cElements || !pText) return FALSE;
    WCHAR text[kValueChars];
    int n = 0;
    // Each byte becomes one character. Without the cast, a signed char such as 0xE9 would widen to
    // 0xFFE9 instead of 0x00E9. Text beyond kValueChars - 1 characters is cut.
    for (; n < kValueChars - 1 && pText[n]; ++n) text[n] = static_cast<unsigned char>(pText[n]);
    text[n] = L'\0';
    CAutoLock lock(&m_lock);
    // The comparison follows the cut, so texts that differ only past the limit count as unchanged.
    if (lstrcmpW(text, m_values[child]) == 0) return FALSE;
    lstrcpynW(m_values[child], text, kValueChars);
    return TRUE;
}

// Safe to repeat: a second call finds the flag cleared and returns. The caller's own reference is
// not released here and still has to be.
void CControlAccessible::Disconnect() {
    IAccessible* pStandard = nullptr;
    {
        CAutoLock lock(&m_lock);
        if (!m_bConnected) return;
        // Cleared under the same lock that Standard takes, so no call can create a new standard
        // object once this one has been detached.
        m_bConnected = FALSE;
        pStandard = m_pStandard;
        m_pStandard = nullptr;
    }
    // Released outside the lock, so that foreign code run by a final release does not run while
    // other callers are kept waiting.
    if (pStandard) pStandard->Release();
    // Releases every reference the apartment's stubs hold for remote clients.
    CoDisconnectObject(static_cast<IAccessible*>(this), 0);
}

STDMETHODIMP CControlAccessible::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IAccessible derives from IDispatch and that from IUnknown, so one pointer serves all three
    // ids.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kIidAccessible) {
        *ppv = static_cast<IAccessible*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CControlAccessible::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CControlAccessible::Release() {
    // The count is kept in a local because members may not be read after the delete.
    const LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) delete this;
    return static_cast<ULONG>(c);
}

// The answer is a snapshot: the lock is gone on return and Disconnect may follow at once. Callers
// that go on to use the window must still cope with its calls failing.
HRESULT CControlAccessible::Connected() {
    CAutoLock lock(&m_lock);
    return m_bConnected ? S_OK : CO_E_OBJNOTCONNECTED;
}

// Turns a client's variant into an index that fits both m_pElements and m_values. With two
// elements it accepts 0, 1 and 2. Connection is tested first, so a disconnected object reports
// that even for a bad id, and *pChild is written only on success.
HRESULT CControlAccessible::Child(const VARIANT& v, LONG* pChild) {
    const HRESULT hr = Connected();
    if (FAILED(hr)) return hr;
    if (v.vt != VT_I4 || v.lVal < CHILDID_SELF || v.lVal > m_cElements) return E_INVALIDARG;
    *pChild = v.lVal;
    return S_OK;
}

HRESULT CControlAccessible::Standard(IAccessible** ppStd) {
    *ppStd = nullptr;
    CAutoLock lock(&m_lock);
    if (!m_bConnected) return CO_E_OBJNOTCONNECTED;
    // A failed creation is not remembered, so the next call tries again.
    if (!m_pStandard) {
        const HRESULT hr =
            CreateStdAccessibleObject(m_hwnd, OBJID_CLIENT, kIidAccessible, reinterpret_cast<void**>(&m_pStandard));
        if (FAILED(hr)) return hr;
        if (!m_pStandard) return E_FAIL;
    }
    *ppStd = m_pStandard;
    // The caller's reference is taken while the lock is held; otherwise Disconnect could release
    // the last one before the caller gets to use the pointer.
    m_pStandard->AddRef();
    return S_OK;
}

// There is no connection test, so this also works after Disconnect. The result is kept after the
// first success and handed out with a reference for the caller to release.
HRESULT CControlAccessible::TypeInfo(ITypeInfo** ppInfo) {
    *ppInfo = nullptr;
    CAutoLock lock(&m_lock);
    if (!m_pTypeInfo) {
        ITypeLib* pLib = nullptr;
        HRESULT hr = LoadRegTypeLib(kLibidAccessibility, 1, 1, LOCALE_NEUTRAL, &pLib);
        if (FAILED(hr)) return hr;
        hr = pLib->GetTypeInfoOfGuid(kIidAccessible, &m_pTypeInfo);
        pLib->Release();
        if (FAILED(hr)) return hr;
    }
    *ppInfo = m_pTypeInfo;
    m_pTypeInfo->AddRef();
    return S_OK;
}

// Gives an element's column in screen coordinates, writing *pRect only on success. The range test
// also rejects every id when there are no elements, which keeps the divisions below from dividing
// by zero.
BOOL CControlAccessible::ElementRect(LONG child, RECT* pRect) const {
    RECT rc;
    if (child < 1 || child > m_cElements || !GetClientRect(m_hwnd, &rc)) return FALSE;
    const LONG width = rc.right - rc.left;
    // Multiplying before dividing spreads the rounding and leaves no gaps: a width of 200 with
    // three elements gives 0 to 66, 66 to 133 and 133 to 200.
    rc.left = width * (child - 1) / m_cElements;
    rc.right = width * child / m_cElements;
    MapWindowPoints(m_hwnd, HWND_DESKTOP, reinterpret_cast<POINT*>(&rc), 2);
    *pRect = rc;
    return TRUE;
}

// Runs the call on a counted reference with the lock released, so Disconnect or SetValue can
// proceed meanwhile and the standard object still lasts until the call returns.
template <class Call>
HRESULT CControlAccessible::WithStandard(Call call) {
    IAccessible* pStd = nullptr;
    HRESULT hr = Standard(&pStd);
    if (FAILED(hr)) return hr;
    hr = call(pStd);
    pStd->Release();
    return hr;
}

// Shared by the text properties that elements do not have: a valid element id yields S_FALSE and a
// null string, and only the control's own id reaches the standard object.
template <class Get>
HRESULT CControlAccessible::ControlOnly(const VARIANT& v, BSTR* p, Get get) {
    if (!p) return E_POINTER;
    *p = nullptr;
    LONG child = 0;
    HRESULT hr = Child(v, &child);
    if (FAILED(hr)) return hr;
    return child == CHILDID_SELF ? WithStandard(get) : S_FALSE;
}

// IDispatch

STDMETHODIMP CControlAccessible::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

STDMETHODIMP CControlAccessible::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return TypeInfo(ppTInfo);
}

STDMETHODIMP CControlAccessible::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* pInfo = nullptr;
    HRESULT hr = TypeInfo(&pInfo);
    if (FAILED(hr)) return hr;
    hr = DispGetIDsOfNames(pInfo, rgszNames, cNames, rgDispId);
    pInfo->Release();
    return hr;
}

// DispInvoke uses the type information to call this object's own IAccessible methods, so
// late-bound clients get the same answers and the same checks as direct callers.
STDMETHODIMP CControlAccessible::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* pInfo = nullptr;
    HRESULT hr = TypeInfo(&pInfo);
    if (FAILED(hr)) return hr;
    hr = DispInvoke(static_cast<IAccessible*>(this), pInfo, dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo,
                    puArgErr);
    pInfo->Release();
    return hr;
}

// IAccessible: the tree

STDMETHODIMP CControlAccessible::get_accParent(IDispatch** ppdispParent) {
    if (!ppdispParent) return E_POINTER;
    *ppdispParent = nullptr;
    return WithStandard([&](IAccessible* pStd) { return pStd->get_accParent(ppdispParent); });
}

STDMETHODIMP CControlAccessible::get_accChildCount(long* pcountChildren) {
    if (!pcountChildren) return E_POINTER;
    *pcountChildren = 0;
    CAutoLock lock(&m_lock);
    if (!m_bConnected) return CO_E_OBJNOTCONNECTED;
    *pcountChildren = m_cElements;
    return S_OK;
}

STDMETHODIMP CControlAccessible::get_accChild(VARIANT varChild, IDispatch** ppdispChild) {
    if (!ppdispChild) return E_POINTER;
    *ppdispChild = nullptr;
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    // The elements are simple: the client asks this object about them.
    return child == CHILDID_SELF ? E_INVALIDARG : S_FALSE;
}

// Elements form a single row. With three of them, next from 2 gives 3, while next from 3 would be
// 4 and so returns S_FALSE with an empty variant.
STDMETHODIMP CControlAccessible::accNavigate(long navDir, VARIANT varStart, VARIANT* pvarEndUpAt) {
    if (!pvarEndUpAt) return E_POINTER;
    VariantInit(pvarEndUpAt);
    LONG child = 0;
    HRESULT hr = Child(varStart, &child);
    if (FAILED(hr)) return hr;
    if (navDir == NAVDIR_FIRSTCHILD || navDir == NAVDIR_LASTCHILD) {
        if (child != CHILDID_SELF) return E_INVALIDARG;
        if (m_cElements == 0) return S_FALSE;
        SetChild(pvarEndUpAt, navDir == NAVDIR_FIRSTCHILD ? 1 : m_cElements);
        return S_OK;
    }
    if (child == CHILDID_SELF) {
        // Among the dialog's controls: the standard object knows the way.
        return WithStandard([&](IAccessible* pStd) { return pStd->accNavigate(navDir, varStart, pvarEndUpAt); });
    }
    // Up and down leave this at 0, which the range test below turns into S_FALSE: a valid
    // direction with nothing there.
    LONG next = 0;
    if (navDir == NAVDIR_NEXT || navDir == NAVDIR_RIGHT)
        next = child + 1;
    else if (navDir == NAVDIR_PREVIOUS || navDir == NAVDIR_LEFT)
        next = child - 1;
    else if (navDir != NAVDIR_UP && navDir != NAVDIR_DOWN)
        return E_INVALIDARG;
    if (next < 1 || next > m_cElements) return S_FALSE;
    SetChild(pvarEndUpAt, next);
    return S_OK;
}

STDMETHODIMP CControlAccessible::accHitTest(long xLeft, long yTop, VARIANT* pvarChild) {
    if (!pvarChild) return E_POINTER;
    VariantInit(pvarChild);
    const HRESULT hr = Connected();
    if (FAILED(hr)) return hr;
    RECT rc;
    const POINT pt = {xLeft, yTop};
    if (!GetWindowRect(m_hwnd, &rc) || !PtInRect(&rc, pt)) return S_FALSE;
    // The control is the default answer, kept for points on the window's border or outside every
    // column. PtInRect excludes the right edge, so a point on a shared edge belongs to the column
    // on its right.
    SetChild(pvarChild, CHILDID_SELF);
    for (LONG child = 1; child <= m_cElements; ++child)
        if (ElementRect(child, &rc) && PtInRect(&rc, pt)) SetChild(pvarChild, child);
    return S_OK;
}

STDMETHODIMP CControlAccessible::accLocation(long* pxLeft, long* pyTop, long* pcxWidth, long* pcyHeight,
                                             VARIANT varChild) {
    if (!pxLeft || !pyTop || !pcxWidth || !pcyHeight) return E_POINTER;
    *pxLeft = *pyTop = *pcxWidth = *pcyHeight = 0;
    LONG child = 0;
    HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    if (child == CHILDID_SELF) {
        return WithStandard(
            [&](IAccessible* pStd) { return pStd->accLocation(pxLeft, pyTop, pcxWidth, pcyHeight, varChild); });
    }
    RECT rc;
    if (!ElementRect(child, &rc)) return E_FAIL;  // the window is gone
    *pxLeft = rc.left;
    *pyTop = rc.top;
    *pcxWidth = rc.right - rc.left;
    *pcyHeight = rc.bottom - rc.top;
    return S_OK;
}

// IAccessible: what the control and its elements say

STDMETHODIMP CControlAccessible::get_accName(VARIANT varChild, BSTR* pszName) {
    if (!pszName) return E_POINTER;
    *pszName = nullptr;
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    const WCHAR* pName = m_pElements[child].pName;
    return pName ? CopyText(pName, pszName) : S_FALSE;
}

STDMETHODIMP CControlAccessible::get_accValue(VARIANT varChild, BSTR* pszValue) {
    if (!pszValue) return E_POINTER;
    *pszValue = nullptr;
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    if (!m_pElements[child].bHasValue) return DISP_E_MEMBERNOTFOUND;
    // Held while the text is copied, so SetValue cannot change it halfway. A value that was never
    // set reads as an empty string with S_OK.
    CAutoLock lock(&m_lock);
    return CopyText(m_values[child], pszValue);
}

STDMETHODIMP CControlAccessible::get_accRole(VARIANT varChild, VARIANT* pvarRole) {
    if (!pvarRole) return E_POINTER;
    VariantInit(pvarRole);
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    SetChild(pvarRole, m_pElements[child].role);
    return S_OK;
}

STDMETHODIMP CControlAccessible::get_accState(VARIANT varChild, VARIANT* pvarState) {
    if (!pvarState) return E_POINTER;
    VariantInit(pvarState);
    LONG child = 0;
    HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    // IsWindowVisible is also false when a parent window is hidden, so the elements then report
    // themselves invisible too.
    if (child != CHILDID_SELF) {
        // Read-only figures, shown where and when the control is.
        SetChild(pvarState, STATE_SYSTEM_READONLY | (IsWindowVisible(m_hwnd) ? 0 : STATE_SYSTEM_INVISIBLE));
        return S_OK;
    }
    return WithStandard([&](IAccessible* pStd) { return pStd->get_accState(varChild, pvarState); });
}

STDMETHODIMP CControlAccessible::get_accDescription(VARIANT varChild, BSTR* pszDescription) {
    return ControlOnly(varChild, pszDescription,
                       [&](IAccessible* p) { return p->get_accDescription(varChild, pszDescription); });
}

STDMETHODIMP CControlAccessible::get_accHelp(VARIANT varChild, BSTR* pszHelp) {
    return ControlOnly(varChild, pszHelp, [&](IAccessible* p) { return p->get_accHelp(varChild, pszHelp); });
}

STDMETHODIMP CControlAccessible::get_accKeyboardShortcut(VARIANT varChild, BSTR* pszKeyboardShortcut) {
    return ControlOnly(varChild, pszKeyboardShortcut,
                       [&](IAccessible* p) { return p->get_accKeyboardShortcut(varChild, pszKeyboardShortcut); });
}

STDMETHODIMP CControlAccessible::get_accDefaultAction(VARIANT varChild, BSTR* pszDefaultAction) {
    return ControlOnly(varChild, pszDefaultAction,
                       [&](IAccessible* p) { return p->get_accDefaultAction(varChild, pszDefaultAction); });
}

STDMETHODIMP CControlAccessible::get_accHelpTopic(BSTR* pszHelpFile, VARIANT varChild, long* pidTopic) {
    // ControlOnly checks and clears only the string, so the topic id is handled here first.
    if (!pidTopic) return E_POINTER;
    *pidTopic = 0;
    return ControlOnly(varChild, pszHelpFile,
                       [&](IAccessible* p) { return p->get_accHelpTopic(pszHelpFile, varChild, pidTopic); });
}

STDMETHODIMP CControlAccessible::get_accFocus(VARIANT* pvarChild) {
    if (!pvarChild) return E_POINTER;
    VariantInit(pvarChild);
    // The elements never take the focus; the control may.
    return WithStandard([&](IAccessible* pStd) { return pStd->get_accFocus(pvarChild); });
}

STDMETHODIMP CControlAccessible::get_accSelection(VARIANT* pvarChildren) {
    if (!pvarChildren) return E_POINTER;
    VariantInit(pvarChildren);
    // Nothing here can be selected.
    const HRESULT hr = Connected();
    return FAILED(hr) ? hr : S_FALSE;
}

STDMETHODIMP CControlAccessible::accSelect(long flagsSelect, VARIANT varChild) {
    LONG child = 0;
    HRESULT hr = Child(varChild, &child);
    if (FAILED(hr)) return hr;
    if (child != CHILDID_SELF) return DISP_E_MEMBERNOTFOUND;
    // Focus moves to the control as the window manager moves it.
    return WithStandard([&](IAccessible* pStd) { return pStd->accSelect(flagsSelect, varChild); });
}

// The id is still checked, so a client can tell a bad id or a disconnected object from a missing
// default action.
STDMETHODIMP CControlAccessible::accDoDefaultAction(VARIANT varChild) {
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    return FAILED(hr) ? hr : DISP_E_MEMBERNOTFOUND;
}

STDMETHODIMP CControlAccessible::put_accName(VARIANT varChild, BSTR) {
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    return FAILED(hr) ? hr : E_NOTIMPL;
}

STDMETHODIMP CControlAccessible::put_accValue(VARIANT varChild, BSTR) {
    // The slider is set with the keyboard; the meters only read.
    LONG child = 0;
    const HRESULT hr = Child(varChild, &child);
    return FAILED(hr) ? hr : DISP_E_MEMBERNOTFOUND;
}
