#include "property_page.h"

#include <commctrl.h>

#include "module_instance.h"

LPWSTR WideStringFromResource(LPWSTR pBuffer, int iResourceID) {
    if (LoadStringW(g_hInst, static_cast<UINT>(iResourceID), pBuffer, STR_MAX_LENGTH) == 0) pBuffer[0] = L'\0';
    return pBuffer;
}

namespace {
// Property pages put trackbars on their dialogs. Asked for here, where the
// windows are made, and not at process attach: DllMain runs under the loader
// lock.
void InitPageControls() {
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
}

INT_PTR CALLBACK MeasureDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
}  // namespace

BOOL GetDialogSize(int iResourceID, SIZE* pSize) {
    InitPageControls();
    HWND hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(iResourceID), GetDesktopWindow(), MeasureDialogProc, 0);
    if (!hwnd) return FALSE;
    RECT rc;
    const BOOL ok = GetWindowRect(hwnd, &rc);
    DestroyWindow(hwnd);
    if (!ok) return FALSE;
    pSize->cx = rc.right - rc.left;
    pSize->cy = rc.bottom - rc.top;
    return TRUE;
}

CBasePropertyPage::CBasePropertyPage(const wchar_t* pName, IUnknown* pUnkOuter, int dialogId, int titleId)
    : CUnknown(pName, pUnkOuter),
      m_hwnd(nullptr),
      m_Dlg(nullptr),
      m_pPageSite(nullptr),
      m_bDirty(FALSE),
      m_bObjectSet(FALSE),
      m_TitleId(titleId),
      m_DialogId(dialogId) {}

CBasePropertyPage::~CBasePropertyPage() = default;

STDMETHODIMP CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CBasePropertyPage::NonDelegatingRelease() {
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) {
        // The system property frame never hands the page back its site or
        // object; let go of both here. The count is held at 1 so that calls
        // from the hooks cannot delete the page a second time.
        m_cRef = 1;
        // A frame that released an active page would leave a dialog calling
        // into a deleted object.
        if (m_hwnd) Deactivate();
        SetPageSite(nullptr);
        SetObjects(0, nullptr);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(c > 0 ? c : 1);
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
    if (pPageSite) {
        if (m_pPageSite) return E_UNEXPECTED;
        m_pPageSite = pPageSite;
        m_pPageSite->AddRef();
    } else {
        if (!m_pPageSite) return E_UNEXPECTED;
        m_pPageSite->Release();
        m_pPageSite = nullptr;
    }
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
    if (cObjects == 1) {
        if (!ppUnk || !*ppUnk) return E_POINTER;
        // Counted as set even when the page cannot use the object, so the
        // page can still be shown.
        m_bObjectSet = TRUE;
        return OnConnect(*ppUnk);
    }
    if (cObjects == 0) {
        m_bObjectSet = FALSE;
        return OnDisconnect();
    }
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, LPCRECT pRect, BOOL /*bModal*/) {
    if (!pRect) return E_POINTER;
    if (!m_bObjectSet || m_hwnd) return E_UNEXPECTED;
    InitPageControls();
    m_hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_DialogId), hwndParent, DialogProc,
                                reinterpret_cast<LPARAM>(this));
    if (!m_hwnd) return E_OUTOFMEMORY;
    OnActivate();
    Move(pRect);
    return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
    if (!m_hwnd) return E_UNEXPECTED;
    OnDeactivate();
    HWND hwnd = m_hwnd;
    m_hwnd = nullptr;
    DestroyWindow(hwnd);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
    if (!pPageInfo) return E_POINTER;
    WCHAR title[STR_MAX_LENGTH];
    WideStringFromResource(title, m_TitleId);
    const size_t bytes = (lstrlenW(title) + 1) * sizeof(WCHAR);
    LPOLESTR pTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!pTitle) return E_OUTOFMEMORY;
    CopyMemory(pTitle, title, bytes);

    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = pTitle;
    pPageInfo->size.cx = 300;
    pPageInfo->size.cy = 150;
    pPageInfo->pszDocString = nullptr;
    pPageInfo->pszHelpFile = nullptr;
    pPageInfo->dwHelpContext = 0;
    GetDialogSize(m_DialogId, &pPageInfo->size);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow) {
    if (!m_hwnd) return E_UNEXPECTED;
    if (nCmdShow != SW_SHOW && nCmdShow != SW_SHOWNORMAL && nCmdShow != SW_HIDE) return E_INVALIDARG;
    ShowWindow(m_hwnd, static_cast<int>(nCmdShow));
    InvalidateRect(m_hwnd, nullptr, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT pRect) {
    if (!pRect) return E_POINTER;
    if (!m_hwnd) return E_UNEXPECTED;
    MoveWindow(m_hwnd, pRect->left, pRect->top, pRect->right - pRect->left, pRect->bottom - pRect->top, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Apply() {
    if (!m_bObjectSet || !m_pPageSite) return E_UNEXPECTED;
    if (!m_bDirty) return S_OK;
    const HRESULT hr = OnApplyChanges();
    if (SUCCEEDED(hr)) m_bDirty = FALSE;
    return hr;
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM, LPARAM) {
    if (uMsg == WM_INITDIALOG) {
        m_Dlg = hwnd;
        return TRUE;
    }
    if (uMsg == WM_DESTROY) m_Dlg = nullptr;
    return FALSE;
}

INT_PTR CALLBACK CBasePropertyPage::DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CBasePropertyPage* pPage;
    if (uMsg == WM_INITDIALOG) {
        pPage = reinterpret_cast<CBasePropertyPage*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    } else {
        pPage = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Messages before WM_INITDIALOG (and after WM_NCDESTROY) have no page.
    if (!pPage) return FALSE;
    if (uMsg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    return pPage->OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}
