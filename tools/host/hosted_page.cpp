/*
 * Shows a COM property page in a top-level window and carries the process-wide request to stop.
 * Open creates the page, sizes the frame to fit, then activates the page inside it; Close undoes
 * this, page before frame. A closed frame and a console event destroy nothing themselves: both go
 * through RequestQuit, which sets a flag to poll and an event to wait on. InitQuitSignal creates
 * that event, so it has to run before the first request.
 */
#include "hosted_page.h"

#include <atomic>

#include <velnor/velnor.h>

namespace velnor_host {

namespace {

const wchar_t kWindowClass[] = L"VelnorHostWindow";

// Atomic because Windows runs the console handler on a thread of its own.
std::atomic<bool> g_quit{false};
HANDLE g_quitEvent = nullptr;  // for the process's life: the console handler may fire at any time

LRESULT CALLBACK HostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        // Torn down in order by the main loop: page first, then the window.
        RequestQuit();
        return 0;
    // The class has no background brush, so the frame fills its client area here; the nonzero
    // result tells Windows the erasing is done.
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(reinterpret_cast<HDC>(wp), &rc, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

BOOL WINAPI OnConsoleCtrl(DWORD) {
    RequestQuit();
    // For Ctrl+C, TRUE keeps the default handler from ending the process before the main loop has
    // torn things down.
    return TRUE;
}

void RegisterWindowClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = HostWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // a second call fails harmlessly: the class is there
}

}  // namespace

void InitQuitSignal() {
    // Manual reset, and nothing here resets it: once signalled, later waits return at once.
    if (!g_quitEvent) g_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}
bool QuitRequested() { return g_quit; }
void RequestQuit() {
    // The flag goes first, so a thread woken by the event already finds QuitRequested true.
    g_quit = true;
    SetEvent(g_quitEvent);
}
HANDLE QuitEvent() { return g_quitEvent; }

HRESULT HostedPage::CreatePage(IUnknown* velnor, IPropertyPageSite* site) {
    ComPtr<ISpecifyPropertyPages> spp;
    CAUUID pages{};
    HRESULT hr = velnor->QueryInterface(IID_ISpecifyPropertyPages, spp.PutVoid());
    if (SUCCEEDED(hr)) hr = spp->GetPages(&pages);
    // An empty list counts as a failure, so that pElems[0] is not read and the fixed class is used
    // instead.
    if (SUCCEEDED(hr) && pages.cElems == 0) hr = VFW_E_NOT_FOUND;
    // Velnor names one page; this host shows the first one it names.
    const CLSID clsid = SUCCEEDED(hr) ? pages.pElems[0] : CLSID_VelnorPropertyPage;
    // The caller owns the array; if the query failed it is still null, which CoTaskMemFree
    // accepts.
    CoTaskMemFree(pages.pElems);
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, m_page.PutVoid());
    if (FAILED(hr)) return hr;
    hr = m_page->SetPageSite(site);
    IUnknown* obj = velnor;
    if (SUCCEEDED(hr)) hr = m_page->SetObjects(1, &obj);
    return hr;
}

SIZE HostedPage::PageSize() {
    PROPPAGEINFO info{};
    info.cb = sizeof info;
    SIZE size{300, 150};
    if (SUCCEEDED(m_page->GetPageInfo(&info))) {
        if (info.size.cx > 0 && info.size.cy > 0) size = info.size;
        CoTaskMemFree(info.pszTitle);
        CoTaskMemFree(info.pszDocString);
        CoTaskMemFree(info.pszHelpFile);
    }
    return size;
}

HRESULT HostedPage::Open(IUnknown* velnor, IPropertyPageSite* site, const std::wstring& title) {
    HRESULT hr = CreatePage(velnor, site);
    if (FAILED(hr)) return hr;
    RegisterWindowClass();
    const SIZE size = PageSize();
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT rc{0, 0, size.cx, size.cy};
    AdjustWindowRectEx(&rc, style, FALSE, 0);
    m_frame = CreateWindowExW(0, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
    if (!m_frame) return HRESULT_FROM_WIN32(GetLastError());
    RECT client{0, 0, size.cx, size.cy};
    hr = m_page->Activate(m_frame, &client, FALSE);
    if (FAILED(hr)) return hr;
    // Set only after Activate succeeds; when Open fails earlier, Close releases what exists
    // without deactivating the page.
    m_active = true;
    m_page->Show(SW_SHOWNORMAL);
    ShowWindow(m_frame, SW_SHOWNORMAL);
    UpdateWindow(m_frame);
    SetForegroundWindow(m_frame);
    return S_OK;
}

// Also copes with a half-finished Open and with a second call, since it tests and clears each
// part. It must run on the thread that called Open, because DestroyWindow works only on the
// creating thread.
void HostedPage::Close() {
    if (m_page) {
        if (m_active) {
            m_page->Show(SW_HIDE);
            m_page->Deactivate();
            m_active = false;
        }
        m_page->SetObjects(0, nullptr);
        m_page->SetPageSite(nullptr);
        m_page.Reset();
    }
    if (m_frame) {
        DestroyWindow(m_frame);
        m_frame = nullptr;
    }
}

}  // namespace velnor_host
