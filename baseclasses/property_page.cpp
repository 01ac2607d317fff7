#include "property_page.h"

#include <commctrl.h>

#include "critical_section.h"
#include "module_instance.h"

LPWSTR WideStringFromResource(LPWSTR pBuffer, int iResourceID) {
    if (LoadStringW(g_hInst, static_cast<UINT>(iResourceID), pBuffer, STR_MAX_LENGTH) == 0) pBuffer[0] = L'\0';
    return pBuffer;
}

namespace {
// Held while a page handles a message of its dialog, and while a page that is
// deleted with its dialog still alive cuts the dialog's link to it: a page
// released on another thread is then never deleted under a running message.
CCritSec g_DialogLink;

// Posted to a dialog that has lost its page, so that its own thread (the only
// one that may) destroys it.
UINT DetachedMessage() {
    static const UINT msg = RegisterWindowMessageW(L"VelnorPropertyPageDetached");
    return msg;
}

// Property pages put trackbars on their dialogs. Asked for here, where the
// windows are made, and not at process attach: DllMain runs under the loader
// lock.
void InitPageControls() {
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
}

// A static control loads the bitmap its template names and never frees it.
BOOL CALLBACK FreeTemplateBitmap(HWND hwnd, LPARAM) {
    WCHAR cls[16];
    if (GetClassNameW(hwnd, cls, 16) && lstrcmpiW(cls, L"Static") == 0 &&
        (GetWindowLongW(hwnd, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
        if (HANDLE hbm = reinterpret_cast<HANDLE>(SendMessageW(hwnd, STM_SETIMAGE, IMAGE_BITMAP, 0)))
            DeleteObject(hbm);
    }
    return TRUE;
}

INT_PTR CALLBACK MeasureDialogProc(HWND hwnd, UINT uMsg, WPARAM, LPARAM) {
    if (uMsg == WM_INITDIALOG) EnumChildWindows(hwnd, FreeTemplateBitmap, 0);
    return FALSE;
}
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
        // into a deleted object; a dialog of another thread cannot be
        // destroyed from here, so it is cut loose instead.
        if (ActiveDialog() && FAILED(Deactivate())) DetachDialog();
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
        // Letting go succeeds whether or not anything was held: hosts clear
        // pages they never filled.
        m_bObjectSet = FALSE;
        OnDisconnect();
        return S_OK;
    }
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, LPCRECT pRect, BOOL /*bModal*/) {
    if (!pRect) return E_POINTER;
    if (!m_bObjectSet || ActiveDialog()) return E_UNEXPECTED;
    InitPageControls();
    m_hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_DialogId), hwndParent, DialogProc,
                                reinterpret_cast<LPARAM>(this));
    if (!m_hwnd) return E_OUTOFMEMORY;
    OnActivate();
    Move(pRect);
    return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
    HWND hwnd = ActiveDialog();
    if (!hwnd) return E_UNEXPECTED;
    // DestroyWindow refuses a window of another thread. The dialog stays the
    // page's, and the caller learns that it is still there.
    if (GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return RPC_E_WRONG_THREAD;
    OnDeactivate();
    if (!DestroyWindow(hwnd)) return HRESULT_FROM_WIN32(GetLastError());
    m_hwnd = nullptr;
    return S_OK;
}

HWND CBasePropertyPage::ActiveDialog() {
    if (m_hwnd && !IsWindow(m_hwnd)) m_hwnd = nullptr;
    return m_hwnd;
}

void CBasePropertyPage::DetachDialog() {
    HWND hwnd = m_hwnd;
    if (!hwnd) return;
    {
        CAutoLock lock(&g_DialogLink);
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    }
    // No message of the dialog reaches the page any more.
    m_hwnd = nullptr;
    OnDialogDetached(hwnd);
    m_Dlg = nullptr;
    PostMessageW(hwnd, DetachedMessage(), 0, 0);
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
    if (!pPageInfo) return E_POINTER;
    WCHAR title[STR_MAX_LENGTH];
    WideStringFromResource(title, m_TitleId);
    const size_t bytes = (lstrlenW(title) + 1) * sizeof(WCHAR);
    LPOLESTR pTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!pTitle) return E_OUTOFMEMORY;
    CopyMemory(pTitle, title, bytes);
    LPOLESTR pHelpFile = nullptr;
    DWORD helpContext = 0;
    const HRESULT hr = GetPageHelp(&pHelpFile, &helpContext);
    if (FAILED(hr)) {
        CoTaskMemFree(pTitle);
        return hr;
    }

    // sizeof is 28 bytes on 32-bit Windows; the frame checks nothing else.
    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = pTitle;
    pPageInfo->size.cx = 300;
    pPageInfo->size.cy = 150;
    pPageInfo->pszDocString = nullptr;
    pPageInfo->pszHelpFile = pHelpFile;
    pPageInfo->dwHelpContext = helpContext;
    GetDialogSize(m_DialogId, &pPageInfo->size);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow) {
    if (!ActiveDialog()) return E_UNEXPECTED;
    if (nCmdShow != SW_SHOW && nCmdShow != SW_SHOWNORMAL && nCmdShow != SW_HIDE) return E_INVALIDARG;
    ShowWindow(m_hwnd, static_cast<int>(nCmdShow));
    InvalidateRect(m_hwnd, nullptr, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT pRect) {
    if (!pRect) return E_POINTER;
    if (!ActiveDialog()) return E_UNEXPECTED;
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
    CAutoLock lock(&g_DialogLink);
    CBasePropertyPage* pPage;
    if (uMsg == WM_INITDIALOG) {
        pPage = reinterpret_cast<CBasePropertyPage*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    } else {
        pPage = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Messages before WM_INITDIALOG, after WM_NCDESTROY, and to a dialog whose
    // page was deleted have no page.
    if (!pPage) {
        if (uMsg == DetachedMessage()) DestroyWindow(hwnd);
        return FALSE;
    }
    if (uMsg == WM_NCDESTROY) {
        // However the dialog goes (Deactivate, or the host destroying its
        // parent), the page is then without a window and can be activated again.
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        if (pPage->m_hwnd == hwnd) pPage->m_hwnd = nullptr;
    }
    return pPage->OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}
