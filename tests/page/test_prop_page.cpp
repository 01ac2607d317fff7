// The meter page linked into this program (dialog and bitmaps in the exe),
// driven through IPropertyPage in real windows, against a controllable
// ISfPlugInProp.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>
#include <ocidl.h>
#include <olectl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "meter_scale.h"
#include "module_instance.h"
#include "page_test_access.h"
#include "page_test_support.h"
#include "resource.h"
#include "sf_plugin_prop_page.h"
#include "unknown.h"


namespace {
struct ProcessSetup {
    ProcessSetup() {
        // The page is linked into this program: its resources are ours.
        g_hInst = GetModuleHandleW(nullptr);
        INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
        CoInitialize(nullptr);
    }
} g_setup;

// A page created through its factory function, with a site, optionally
// connected to an object and activated in a host window.
struct PageUnderTest {
    IPropertyPage* page = nullptr;
    FakeSite site;
    HWND host = nullptr;
    SIZE size = {};

    explicit PageUnderTest(IUnknown* pObject, bool activate = true) {
        HRESULT hr = S_OK;
        CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
        REQUIRE(pUnk != nullptr);
        REQUIRE(hr == S_OK);
        REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page)) == S_OK);
        REQUIRE(page->SetPageSite(&site) == S_OK);
        PROPPAGEINFO info = {};
        REQUIRE(page->GetPageInfo(&info) == S_OK);
        size = info.size;
        CoTaskMemFree(info.pszTitle);
        CoTaskMemFree(info.pszHelpFile);
        if (pObject) connectResult = page->SetObjects(1, &pObject);
        if (activate) Activate();
    }
    void Activate() {
        host = CreateHostWindow();
        RECT rc = {0, 0, size.cx, size.cy};
        REQUIRE(page->Activate(host, &rc, FALSE) == S_OK);
        REQUIRE(Window() != nullptr);
    }
    ~PageUnderTest() {
        if (page) page->Release();
        if (host) DestroyWindow(host);
    }
    HWND Window() const { return PropPageTestAccess::Window(page); }
    HWND Slider() const { return GetDlgItem(Window(), IDC_ADJUST_SLIDER); }
    int SliderPos() const { return static_cast<int>(SendMessageW(Slider(), TBM_GETPOS, 0, 0)); }
    std::string Label() const {
        char text[64] = {};
        GetDlgItemTextA(Window(), IDC_ADJUST_LABEL, text, sizeof text);
        return text;
    }
    HRESULT connectResult = E_FAIL;
};

Image LoadResourceImage(int id) { return LoadResourceImage(g_hInst, id); }

// Waits until the page has painted n more times from the fake's levels.
bool WaitForPaints(FakeProp& prop, LONG n) {
    const LONG target = prop.getLevelsCalls + n;
    return PumpUntil([&] { return prop.getLevelsCalls >= target; }, 3000);
}

// The timer ticks the window gets while this thread pumps for ms.
int TicksWithin(HWND hwnd, DWORD ms) {
    int ticks = 0;
    const DWORD start = GetTickCount();
    for (DWORD now = start; now - start < ms; now = GetTickCount()) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER && msg.hwnd == hwnd) ++ticks;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - (now - start), QS_ALLINPUT);
    }
    return ticks;
}

INT_PTR CALLBACK IgnoreAll(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

struct Artwork {
    Image panel = LoadResourceImage(IDB_PANEL);
    Image face = LoadResourceImage(IDB_METER_FACE);
};
}  // namespace


// ---------------------------------------------------------------------------
// Resources as the page's dialog needs them.

namespace {
const WORD* AlignDword(const WORD* p) {
    return reinterpret_cast<const WORD*>((reinterpret_cast<UINT_PTR>(p) + 3) & ~static_cast<UINT_PTR>(3));
}
// An sz_Or_Ord field: ordinal (0xFFFF, n) or a zero-terminated UTF-16 string.
const WORD* ReadSzOrOrd(const WORD* p, std::wstring* pText, int* pOrdinal) {
    *pOrdinal = -1;
    pText->clear();
    if (*p == 0xFFFF) {
        *pOrdinal = p[1];
        return p + 2;
    }
    while (*p) pText->push_back(static_cast<wchar_t>(*p++));
    return p + 1;
}
}  // namespace

TEST_CASE("dialog 101, string 1 and bitmaps 103/104 are in the module as the page expects") {
    HRSRC hRes = FindResourceW(g_hInst, MAKEINTRESOURCEW(IDD_METER_PAGE), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    REQUIRE(hRes != nullptr);
    const auto* pTemplate = static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(g_hInst, hRes)));
    REQUIRE(pTemplate != nullptr);
    CHECK(pTemplate->style == 0x40000044u);
    CHECK(pTemplate->dwExtendedStyle == 0u);
    CHECK(pTemplate->cdit == 3);
    CHECK(pTemplate->x == 0);
    CHECK(pTemplate->y == 0);
    CHECK(pTemplate->cx == 280);
    CHECK(pTemplate->cy == 160);
    const WORD* p = reinterpret_cast<const WORD*>(pTemplate + 1);
    std::wstring text;
    int ord;
    p = ReadSzOrOrd(p, &text, &ord);  // menu
    CHECK((ord == -1 && text.empty()));
    p = ReadSzOrOrd(p, &text, &ord);  // class
    CHECK((ord == -1 && text.empty()));
    p = ReadSzOrOrd(p, &text, &ord);  // caption
    CHECK((ord == -1 && text.empty()));
    CHECK(*p++ == 8);  // point size
    p = ReadSzOrOrd(p, &text, &ord);
    CHECK(text == L"MS Sans Serif");

    struct Item {
        DWORD style;
        short x, y, cx, cy;
        WORD id;
        const wchar_t* cls;  // or the predefined class atom
        int clsAtom;
        const wchar_t* text;
        int textOrd;
    } expected[3] = {
        {0x50010005u, 30, 125, 113, 24, 1007, L"msctls_trackbar32", -1, L"", -1},
        {0x50020002u, 190, 132, 80, 10, 1006, L"", 0x0082, L"Adjust: 0 db", -1},
        {0x5000000Eu, 10, 10, 260, 111, 1002, L"", 0x0082, L"", 104},
    };
    for (const Item& e : expected) {
        CAPTURE(e.id);
        p = AlignDword(p);
        const auto* pItem = reinterpret_cast<const DLGITEMTEMPLATE*>(p);
        CHECK(pItem->style == e.style);
        CHECK(pItem->dwExtendedStyle == 0u);
        CHECK(pItem->x == e.x);
        CHECK(pItem->y == e.y);
        CHECK(pItem->cx == e.cx);
        CHECK(pItem->cy == e.cy);
        CHECK(pItem->id == e.id);
        p = reinterpret_cast<const WORD*>(pItem + 1);
        p = ReadSzOrOrd(p, &text, &ord);
        CHECK(ord == e.clsAtom);
        // Class names are matched without regard to case; the resource
        // compiler stores them upper-cased.
        CHECK(lstrcmpiW(text.c_str(), e.cls) == 0);
        p = ReadSzOrOrd(p, &text, &ord);
        CHECK(ord == e.textOrd);
        CHECK(text == e.text);
        const WORD extra = *p++;
        CHECK(extra == 0);
    }

    WCHAR title[64] = {};
    CHECK(LoadStringW(g_hInst, IDS_PAGE_TITLE, title, 64) == 11);
    CHECK(std::wstring(title) == L"Meter Panel");

    struct Bmp {
        int id, w, h;
    } bitmaps[] = {{IDB_METER_FACE, 180, 146}, {IDB_PANEL, 390, 166}};
    for (const Bmp& b : bitmaps) {
        CAPTURE(b.id);
        HRSRC h = FindResourceW(g_hInst, MAKEINTRESOURCEW(b.id), reinterpret_cast<LPCWSTR>(RT_BITMAP));
        REQUIRE(h != nullptr);
        const auto* pInfo = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(g_hInst, h)));
        CHECK(pInfo->biWidth == b.w);
        CHECK(pInfo->biHeight == b.h);
        CHECK(pInfo->biBitCount == 24);
    }
}

// ---------------------------------------------------------------------------
// Creation, identity and page information.

TEST_CASE("CreateInstance gives a page that answers IPropertyPage and IUnknown and counts as a module object") {
    const LONG before = ModuleCounts::LiveObjects();
    HRESULT hr = S_OK;
    CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
    REQUIRE(pUnk != nullptr);
    CHECK(hr == S_OK);
    CHECK(ModuleCounts::LiveObjects() == before + 1);
    IUnknown* pIdentity = nullptr;
    IPropertyPage* pPage = nullptr;
    REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)) == S_OK);
    REQUIRE(pIdentity->QueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&pPage)) == S_OK);
    IUnknown* pBack = nullptr;
    REQUIRE(pPage->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pBack)) == S_OK);
    CHECK(pBack == pIdentity);
    void* pv = reinterpret_cast<void*>(1);
    CHECK(pPage->QueryInterface(IID_IPropertyPage2, &pv) == E_NOINTERFACE);
    CHECK(pv == nullptr);
    pBack->Release();
    pIdentity->Release();
    CHECK(pPage->Release() == 0);
    CHECK(ModuleCounts::LiveObjects() == before);
}

TEST_CASE("GetPageInfo: title, the dialog's pixel size, help file beside the module, context 1") {
    HRESULT hr = S_OK;
    CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
    IPropertyPage* pPage = nullptr;
    REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&pPage)) == S_OK);
    CHECK(pPage->GetPageInfo(nullptr) == E_POINTER);

    PROPPAGEINFO info;
    std::memset(&info, 0xCC, sizeof info);
    REQUIRE(pPage->GetPageInfo(&info) == S_OK);
    CHECK(info.cb == sizeof(PROPPAGEINFO));
#ifndef _WIN64
    CHECK(info.cb == 28u);
#endif
    REQUIRE(info.pszTitle != nullptr);
    CHECK(std::wstring(info.pszTitle) == L"Meter Panel");
    CHECK(info.pszDocString == nullptr);
    CHECK(info.dwHelpContext == 1u);

    // The module is this program: the help file sits beside it.
    WCHAR exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring expectedHelp(exe);
    expectedHelp = expectedHelp.substr(0, expectedHelp.find_last_of(L"\\:") + 1) + L"RADIDE.HLP";
    REQUIRE(info.pszHelpFile != nullptr);
    CHECK(std::wstring(info.pszHelpFile) == expectedHelp);

    // The dialog's own size in pixels, as the dialog manager lays it out.
    HWND hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(IDD_METER_PAGE), GetDesktopWindow(), IgnoreAll, 0);
    REQUIRE(hwnd != nullptr);
    RECT du = {0, 0, 280, 160};
    MapDialogRect(hwnd, &du);
    DestroyWindow(hwnd);
    CHECK(info.size.cx == du.right);
    CHECK(info.size.cy == du.bottom);
    CHECK(!(info.size.cx == 300 && info.size.cy == 150));
    MESSAGE("page size " << info.size.cx << " x " << info.size.cy << " px");

    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszHelpFile);
    pPage->Release();
}

TEST_CASE("help path: RADIDE.HLP after the last ':' or '\\', cut to the buffer") {
    char path[260];
    GetHelpFilePath(path, sizeof path);
    char exe[260];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string expected(exe);
    expected = expected.substr(0, expected.find_last_of("\\:") + 1) + "RADIDE.HLP";
    CHECK(std::string(path) == expected);
    // A buffer too small for the whole path still ends in a terminator.
    char small[8];
    std::memset(small, 'x', sizeof small);
    GetHelpFilePath(small, sizeof small);
    CHECK(std::strlen(small) < sizeof small);
    // Room for the folder and 4 characters: the name is cut, the folder kept.
    const size_t folder = expected.size() - std::strlen("RADIDE.HLP");
    std::vector<char> cut(folder + 5 + 8, 'x');
    GetHelpFilePath(cut.data(), static_cast<int>(folder + 5));
    CHECK(std::string(cut.data()) == expected.substr(0, folder) + "RADI");
    CHECK(cut[folder + 5] == 'x');  // nothing written past the buffer
}

// ---------------------------------------------------------------------------
// Connection.

TEST_CASE("OnConnect and OnDisconnect through SetObjects") {
    HRESULT hr = S_OK;
    CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
    IPropertyPage* pPage = nullptr;
    REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&pPage)) == S_OK);
    FakeProp prop;
    PlainObject plain;
    IUnknown* pNull = nullptr;
    IUnknown* pProp = &prop;
    IUnknown* pPlain = &plain;

    CHECK(pPage->SetObjects(1, nullptr) == E_POINTER);
    CHECK(pPage->SetObjects(1, &pNull) == E_POINTER);
    // Letting go of nothing is no error: hosts clear pages they never filled.
    CHECK(pPage->SetObjects(0, nullptr) == S_OK);
    CHECK(pPage->SetObjects(1, &pPlain) == E_NOINTERFACE);
    CHECK(plain.Refs() == 1);
    CHECK(pPage->SetObjects(0, nullptr) == S_OK);  // counted as set, but nothing held
    CHECK(plain.Refs() == 1);
    CHECK(pPage->SetObjects(1, &pProp) == S_OK);
    CHECK(prop.Refs() == 2);
    CHECK(prop.Log().empty());  // no window yet, nothing registered
    CHECK(pPage->SetObjects(0, nullptr) == S_OK);
    CHECK(prop.Refs() == 1);
    CHECK(pPage->IsPageDirty() == S_FALSE);
    // Without a site there is nothing to apply to.
    CHECK(pPage->Apply() == E_UNEXPECTED);
    pPage->Release();
}

TEST_CASE("the final release lets go of the object and the site, also while active") {
    FakeProp prop;
    FakeSite site;
    HWND host = CreateHostWindow();
    const LONG before = ModuleCounts::LiveObjects();
    {
        HRESULT hr = S_OK;
        CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
        IPropertyPage* pPage = nullptr;
        REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&pPage)) == S_OK);
        REQUIRE(pPage->SetPageSite(&site) == S_OK);
        CHECK(pPage->SetPageSite(&site) == E_UNEXPECTED);  // one site at a time
        IUnknown* pObj = &prop;
        REQUIRE(pPage->SetObjects(1, &pObj) == S_OK);
        RECT rc = {0, 0, 300, 200};
        REQUIRE(pPage->Activate(host, &rc, FALSE) == S_OK);
        CHECK(pPage->Activate(host, &rc, FALSE) == E_UNEXPECTED);
        HWND hwnd = PropPageTestAccess::Window(pPage);
        REQUIRE(IsWindow(hwnd));
        CHECK(site.Refs() == 2);
        CHECK(prop.Refs() == 2);
        CHECK(pPage->Release() == 0);  // as a frame that never hands back site and object
        CHECK(!IsWindow(hwnd));
        REQUIRE(prop.Log().size() == 2);
        CHECK(prop.Log()[1].hwnd == hwnd);
        CHECK(prop.Log()[1].id == 0);
    }
    CHECK(site.Refs() == 1);
    CHECK(prop.Refs() == 1);
    CHECK(ModuleCounts::LiveObjects() == before);
    DestroyWindow(host);
}

TEST_CASE("IPropertyPage state rules of the base page") {
    PageUnderTest t(nullptr, false);
    RECT rc = {0, 0, 100, 100};
    CHECK(t.page->Activate(nullptr, nullptr, FALSE) == E_POINTER);
    CHECK(t.page->Activate(nullptr, &rc, FALSE) == E_UNEXPECTED);  // no object set
    CHECK(t.page->Deactivate() == E_UNEXPECTED);
    CHECK(t.page->Show(SW_SHOW) == E_UNEXPECTED);
    CHECK(t.page->Move(&rc) == E_UNEXPECTED);
    CHECK(t.page->Move(nullptr) == E_POINTER);
    CHECK(t.page->Help(L"x") == E_NOTIMPL);
    CHECK(t.page->TranslateAccelerator(nullptr) == E_NOTIMPL);
    CHECK(t.page->SetObjects(2, nullptr) == E_UNEXPECTED);
    PlainObject plain;
    IUnknown* pPlain = &plain;
    CHECK(t.page->SetObjects(1, &pPlain) == E_NOINTERFACE);
    t.Activate();  // the object counts as set although the page cannot use it
    CHECK(t.page->Show(SW_MAXIMIZE) == E_INVALIDARG);
    CHECK(t.page->Show(SW_HIDE) == S_OK);
    CHECK(!IsWindowVisible(t.Window()));
    CHECK(t.page->Show(SW_SHOW) == S_OK);
    RECT moved = {5, 7, 5 + t.size.cx, 7 + t.size.cy};
    CHECK(t.page->Move(&moved) == S_OK);
    RECT wr;
    GetWindowRect(t.Window(), &wr);
    MapWindowPoints(HWND_DESKTOP, t.host, reinterpret_cast<POINT*>(&wr), 2);
    CHECK(wr.left == 5);
    CHECK(wr.top == 7);
    CHECK(t.page->IsPageDirty() == S_FALSE);
    CHECK(t.page->Apply() == S_OK);
    CHECK(t.site.statusChanges.empty());
    CHECK(t.page->Deactivate() == S_OK);
    CHECK(t.page->Deactivate() == E_UNEXPECTED);
}

// ---------------------------------------------------------------------------
// The page window: controls, notices, slider.

TEST_CASE("unconnected: needles at rest, slider at 0, template label, slider moves reach nothing") {
    PlainObject plain;
    Artwork art;
    PageUnderTest t(&plain);
    CHECK(t.connectResult == E_NOINTERFACE);
    PumpFor(150);
    CHECK(t.SliderPos() == 0);
    CHECK(t.Label() == "Adjust: 0 db");
    const double rest[2] = {0.0, 0.0};
    CheckPicture(ReadBitmap(PropPageTestAccess::Offscreen(t.page)), art.panel, art.face, rest);
    SendMessageW(t.Slider(), TBM_SETPOS, TRUE, 50);
    SendMessageW(t.Window(), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 50), reinterpret_cast<LPARAM>(t.Slider()));
    PostMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(IDC_FILTER_NOTIFY, 100), 0);
    PumpFor(50);
    CHECK(t.Label() == "Adjust: 0 db");
    CHECK(t.SliderPos() == 50);
}

TEST_CASE("connected: registration, first refresh, slider range") {
    FakeProp prop;
    PageUnderTest t(&prop);
    REQUIRE(t.connectResult == S_OK);
    REQUIRE(prop.Log().size() == 1);
    CHECK(prop.Log()[0].hwnd == t.Window());
    CHECK(prop.Log()[0].id == IDC_FILTER_NOTIFY);
    CHECK(t.Label() == "Adjust: 0.0 dB");
    CHECK(t.SliderPos() == 0);
    CHECK(SendMessageW(t.Slider(), TBM_GETRANGEMIN, 0, 0) == -120);
    CHECK(SendMessageW(t.Slider(), TBM_GETRANGEMAX, 0, 0) == 120);
    CHECK(SendMessageW(t.Slider(), TBM_GETPAGESIZE, 0, 0) == 1);
    // The trackbar holds the position in range whatever it is asked.
    SendMessageW(t.Slider(), TBM_SETPOS, TRUE, 500);
    CHECK(t.SliderPos() == 120);
    t.page->Deactivate();
    REQUIRE(prop.Log().size() == 2);
    CHECK(prop.Log()[1].id == 0);
}

TEST_CASE("slider: keyboard on the real trackbar and its scroll notifications set the adjustment") {
    FakeProp prop;
    PageUnderTest t(&prop);

    // Keyboard: the trackbar moves itself and tells its parent with WM_HSCROLL.
    SendMessageW(t.Slider(), TBM_SETPOS, TRUE, 34);
    SetFocus(t.Slider());
    SendMessageW(t.Slider(), WM_KEYDOWN, VK_RIGHT, 0);
    SendMessageW(t.Slider(), WM_KEYUP, VK_RIGHT, 0);
    CHECK(t.SliderPos() == 35);
    CHECK(prop.adjust == 3.5);
    CHECK(t.Label() == "Adjust: 3.5 dB");
    CHECK(t.page->IsPageDirty() == S_FALSE);
    SendMessageW(t.Slider(), WM_KEYDOWN, VK_END, 0);
    CHECK(prop.adjust == 12.0);
    CHECK(t.Label() == "Adjust: 12.0 dB");
    SendMessageW(t.Slider(), WM_KEYDOWN, VK_HOME, 0);
    CHECK(prop.adjust == -12.0);
    CHECK(t.Label() == "Adjust: -12.0 dB");
    CHECK(t.SliderPos() == -120);

    // Every position comes back from position / 10 times 10, truncated; every
    // notification code acts alike; the page leaves the thumb where it is.
    const WORD codes[] = {TB_THUMBTRACK, TB_THUMBPOSITION, TB_LINEUP, TB_PAGEDOWN, TB_ENDTRACK};
    int bad = 0;
    for (int pos = -120; pos <= 120; ++pos) {
        SendMessageW(t.Slider(), TBM_SETPOS, TRUE, pos);
        SendMessageW(t.Window(), WM_HSCROLL, MAKEWPARAM(codes[(pos + 120) % 5], pos),
                     reinterpret_cast<LPARAM>(t.Slider()));
        char expected[40];
        std::snprintf(expected, sizeof expected, "Adjust: %.1f dB", pos / 10.0);
        if (static_cast<int>(prop.adjust * 10.0) != pos || prop.adjust != pos / 10.0 || t.Label() != expected ||
            t.SliderPos() != pos)
            ++bad;
    }
    CHECK(bad == 0);
    CHECK(t.page->IsPageDirty() == S_FALSE);

    // A scroll notification from another window refreshes nothing and sets nothing.
    const LONG calls = prop.setAdjustCalls;
    HWND other = CreateWindowExW(0, TRACKBAR_CLASSW, L"", WS_CHILD, 0, 0, 10, 10, t.Window(),
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(77)), nullptr, nullptr);
    SendMessageW(t.Window(), WM_HSCROLL, TB_ENDTRACK, reinterpret_cast<LPARAM>(other));
    CHECK(prop.setAdjustCalls == calls);
    DestroyWindow(other);
}

TEST_CASE("notices and WM_COMMAND refresh slider and label") {
    FakeProp prop;
    PageUnderTest t(&prop);
    struct Row {
        double adjust;
        WPARAM wParam;
        int slider;
        const char* label;
    } rows[] = {
        {0.37, MAKEWPARAM(IDC_FILTER_NOTIFY, 100), 3, "Adjust: 0.4 dB"},
        {-0.37, MAKEWPARAM(IDC_FILTER_NOTIFY, 0), -3, "Adjust: -0.4 dB"},
        {3.5, MAKEWPARAM(IDC_FILTER_NOTIFY, 1), 35, "Adjust: 3.5 dB"},
        {-12.0, MAKEWPARAM(IDC_FILTER_NOTIFY, 4711), -120, "Adjust: -12.0 dB"},
        {7.25, MAKEWPARAM(0, 0), 72, "Adjust: 7.2 dB"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.adjust);
        prop.adjust = r.adjust;
        // Handled at once and checked before any timer tick could refresh.
        SendMessageW(t.Window(), WM_COMMAND, r.wParam, 0);
        CHECK(t.SliderPos() == r.slider);
        CHECK(t.Label() == r.label);
    }
    // Posted, as the filter does: handled in order on the page's thread.
    prop.adjust = 2.0;
    PostMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(IDC_FILTER_NOTIFY, 100), 0);
    PumpFor(30);
    CHECK(t.SliderPos() == 20);
    CHECK(t.Label() == "Adjust: 2.0 dB");
    prop.adjust = 7.25;
    SendMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(0, 0), 0);
    // Any other id changes nothing; the slider's id refreshes only the label.
    prop.adjust = 1.0;
    SendMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(5, 100), 0);
    CHECK(t.SliderPos() == 72);
    CHECK(t.Label() == "Adjust: 7.2 dB");
    SendMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(IDC_ADJUST_SLIDER, 0), 0);
    CHECK(t.SliderPos() == 72);
    CHECK(t.Label() == "Adjust: 1.0 dB");
    // The next tick brings the slider to the value the filter holds.
    CHECK(PumpUntil([&] { return t.SliderPos() == 10; }, 3000));
}

TEST_CASE("adjustments from anywhere: the label never overflows and says what is stored") {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double adjust;
        int slider;
        const char* label;
    } rows[] = {
        {1e300, 120, "Adjust: 1e+300 dB"},
        {-1e300, -120, "Adjust: -1e+300 dB"},
        {DBL_MAX, 120, "Adjust: 1.8e+308 dB"},
        {-DBL_MAX, -120, "Adjust: -1.8e+308 dB"},
        {1e20, 120, "Adjust: 100000000000000000000.0 dB"},
        {-1e28, -120, "Adjust: -1e+28 dB"},
        {inf, 120, "Adjust: +inf dB"},
        {-inf, -120, "Adjust: -inf dB"},
        {std::nan(""), 0, "Adjust: NaN dB"},
        {12.5, 120, "Adjust: 12.5 dB"},
        {-2147483648.0, -120, "Adjust: -2147483648.0 dB"},
        {DBL_MIN, 0, "Adjust: 0.0 dB"},
        // Values that round to zero read as zero, whatever their sign.
        {-0.0, 0, "Adjust: 0.0 dB"},
        {-DBL_MIN, 0, "Adjust: 0.0 dB"},
        {-1e-9, 0, "Adjust: 0.0 dB"},
        {-0.04, 0, "Adjust: 0.0 dB"},
        {-0.06, 0, "Adjust: -0.1 dB"},
    };
    FakeProp prop;
    PageUnderTest t(&prop);
    for (const Row& r : rows) {
        CAPTURE(r.adjust);
        prop.adjust = r.adjust;
        PostMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(IDC_FILTER_NOTIFY, 100), 0);
        PumpFor(20);
        CHECK(t.SliderPos() == r.slider);
        CHECK(t.Label() == r.label);
        CHECK(AdjustToSliderPos(r.adjust) == r.slider);
    }

    // Any bit pattern: the text and its terminator stay in the 40 bytes.
    struct Guarded {
        char text[40];
        char guard[24];
    } g;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    int overflow = 0;
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double d;
        std::memcpy(&d, &x, sizeof d);
        std::memset(&g, 0x5A, sizeof g);
        FormatAdjustLabel(d, g.text);
        bool guardIntact = true;
        for (char c : g.guard) guardIntact = guardIntact && c == 0x5A;
        if (!guardIntact || std::memchr(g.text, 0, sizeof g.text) == nullptr) ++overflow;
        const int pos = AdjustToSliderPos(d);
        if (pos < -120 || pos > 120) ++overflow;
    }
    CHECK(overflow == 0);
}

TEST_CASE("connecting another object while the window exists moves the registration; disconnecting rests the needles") {
    std::vector<PropCall> log;
    FakeProp first(&log), second(&log);
    first.levels[0] = first.levels[1] = 0.397172;
    second.adjust = -4.5;
    second.levels[0] = second.levels[1] = 0.561021;
    Artwork art;
    PageUnderTest t(&first);
    HWND hwnd = t.Window();
    REQUIRE(WaitForPaints(first, 2));

    IUnknown* pSecond = &second;
    REQUIRE(t.page->SetObjects(1, &pSecond) == S_OK);
    REQUIRE(log.size() == 3);
    CHECK((log[1].who == &first && log[1].hwnd == hwnd && log[1].id == 0));
    CHECK((log[2].who == &second && log[2].hwnd == hwnd && log[2].id == IDC_FILTER_NOTIFY));
    CHECK(first.Refs() == 1);
    CHECK(second.Refs() == 2);
    CHECK(t.Label() == "Adjust: -4.5 dB");
    CHECK(t.SliderPos() == -45);
    REQUIRE(WaitForPaints(second, 2));
    const double plus3[2] = {0.561021, 0.561021};
    CheckPicture(ReadBitmap(PropPageTestAccess::Offscreen(t.page)), art.panel, art.face, plus3);

    REQUIRE(t.page->SetObjects(0, nullptr) == S_OK);
    REQUIRE(log.size() == 4);
    CHECK((log[3].who == &second && log[3].hwnd == hwnd && log[3].id == 0));
    CHECK(second.Refs() == 1);
    const LONG calls = second.getLevelsCalls;
    PumpFor(150);  // paints go on, without levels
    CHECK(second.getLevelsCalls == calls);
    const double rest[2] = {0.0, 0.0};
    CheckPicture(ReadBitmap(PropPageTestAccess::Offscreen(t.page)), art.panel, art.face, rest);
    SendMessageW(t.Slider(), WM_KEYDOWN, VK_RIGHT, 0);
    CHECK(second.setAdjustCalls == 0);
    CHECK(t.Label() == "Adjust: -4.5 dB");  // no refresh while unconnected
    t.page->Deactivate();
    CHECK(log.size() == 4);  // nothing to unregister
}

// ---------------------------------------------------------------------------
// A careless host: calls from other threads, windows it destroys or reuses,
// values it sets behind the page's back.

namespace {
int DialogsUnder(HWND parent) {
    int n = 0;
    for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        char cls[16] = {};
        GetClassNameA(h, cls, sizeof cls);
        n += std::strcmp(cls, "#32770") == 0;
    }
    return n;
}

template <class F>
void OnOtherThread(F f) {
    std::thread other(f);
    other.join();
}

// GDI handles this process can still create. GetGuiResources is a stub under
// Wine, so a leak shows as handles that can no longer be had.
size_t FreeGdiHandles() {
    std::vector<HPEN> pens;
    for (;;) {
        HPEN p = CreatePen(PS_SOLID, 1, RGB(1, 2, 3));
        if (!p || pens.size() > 1000000) {
            if (p) DeleteObject(p);
            break;
        }
        pens.push_back(p);
    }
    for (HPEN p : pens) DeleteObject(p);
    return pens.size();
}

// Counts what a foreign window is sent while the page handles one message.
struct ForeignWindow {
    HWND hwnd = nullptr;
    WNDPROC base = nullptr;
    volatile LONG received = 0;
    volatile LONG counting = 0;
    void Subclass() {
        SetPropW(hwnd, L"VelnorTestForeign", this);
        base = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ForeignWindow::Proc)));
    }
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<ForeignWindow*>(GetPropW(hwnd, L"VelnorTestForeign"));
        if (self->counting) InterlockedIncrement(&self->received);
        return CallWindowProcW(self->base, hwnd, msg, wParam, lParam);
    }
};
}  // namespace

TEST_CASE("Deactivate from another thread reports the dialog it cannot destroy; no second dialog under the parent") {
    FakeProp prop;
    PageUnderTest t(&prop);
    HWND hwnd = t.Window();
    REQUIRE(WaitForPaints(prop, 1));

    HRESULT hr = S_OK;
    OnOtherThread([&] { hr = t.page->Deactivate(); });
    CHECK(hr == RPC_E_WRONG_THREAD);
    CHECK(IsWindow(hwnd));
    CHECK(PropPageTestAccess::Window(t.page) == hwnd);
    // The page still drives its dialog.
    REQUIRE(WaitForPaints(prop, 2));

    RECT rc = {0, 0, t.size.cx, t.size.cy};
    CHECK(t.page->Activate(t.host, &rc, FALSE) == E_UNEXPECTED);
    CHECK(DialogsUnder(t.host) == 1);

    // On its own thread the dialog goes as usual.
    CHECK(t.page->Deactivate() == S_OK);
    CHECK(!IsWindow(hwnd));
    CHECK(DialogsUnder(t.host) == 0);
    REQUIRE(prop.Log().size() == 2);
    CHECK((prop.Log()[1].hwnd == hwnd && prop.Log()[1].id == 0));
    CHECK(t.page->Activate(t.host, &rc, FALSE) == S_OK);
    CHECK(DialogsUnder(t.host) == 1);
}

TEST_CASE("the final release on another thread: the dialog lets go of the page, then goes, and no tick reaches it") {
    FakeProp prop;
    const LONG before = ModuleCounts::LiveObjects();
    PageUnderTest t(&prop);
    HWND host = t.host;
    HWND hwnd = t.Window();
    REQUIRE(IsWindow(hwnd));
    REQUIRE(WaitForPaints(prop, 1));
    IPropertyPage* pPage = t.page;
    t.page = nullptr;  // released below, on another thread

    ULONG left = 99;
    OnOtherThread([&] { left = pPage->Release(); });
    CHECK(left == 0);
    // Read before anything can run the dialog again; a dialog still pointing
    // at the deleted page is cut loose here so the test itself cannot crash.
    const bool alive = IsWindow(hwnd) != 0;
    const LONG_PTR user = alive ? GetWindowLongPtrW(hwnd, DWLP_USER) : 0;
    if (user) SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    REQUIRE(user == 0);

    const LONG paints = prop.getLevelsCalls;
    CHECK(PumpUntil([&] { return !IsWindow(hwnd); }, 3000));
    PumpFor(60);  // ticks that would have come
    CHECK(prop.getLevelsCalls == paints);
    CHECK(DialogsUnder(host) == 0);
    CHECK(ModuleCounts::LiveObjects() == before);
    CHECK(t.site.Refs() == 1);
    CHECK(prop.Refs() == 1);
    REQUIRE(!prop.Log().empty());
    CHECK((prop.Log().back().hwnd == hwnd && prop.Log().back().id == 0));
}

TEST_CASE("a parent destroyed under the page: Show and Move fail, Activate on a new parent works") {
    FakeProp prop;
    PageUnderTest t(&prop);
    HWND first = t.Window();
    std::vector<HGDIOBJ> objects = PropPageTestAccess::GdiObjects(t.page);
    REQUIRE(DestroyWindow(t.host));
    t.host = nullptr;
    CHECK(!IsWindow(first));
    CHECK(PropPageTestAccess::Window(t.page) == nullptr);
    for (HGDIOBJ h : objects) CHECK(GetObjectType(h) == 0);
    REQUIRE(prop.Log().size() == 2);
    CHECK((prop.Log()[1].hwnd == first && prop.Log()[1].id == 0));

    RECT rc = {0, 0, t.size.cx, t.size.cy};
    CHECK(t.page->Show(SW_SHOW) == E_UNEXPECTED);
    CHECK(t.page->Move(&rc) == E_UNEXPECTED);
    CHECK(t.page->Deactivate() == E_UNEXPECTED);

    t.Activate();  // a new host window
    HWND second = t.Window();
    CHECK(second != first);
    CHECK(GetParent(second) == t.host);
    CHECK(IsWindowVisible(second));
    CHECK(DialogsUnder(t.host) == 1);
    REQUIRE(prop.Log().size() == 3);
    CHECK((prop.Log()[2].hwnd == second && prop.Log()[2].id == IDC_FILTER_NOTIFY));
    REQUIRE(WaitForPaints(prop, 2));
    CHECK(t.page->Show(SW_HIDE) == S_OK);
    CHECK(!IsWindowVisible(second));
}

TEST_CASE("WM_HSCROLL counts only the page's own slider; foreign windows are neither read nor believed") {
    FakeProp prop;
    prop.adjust = 2.5;
    PageUnderTest t(&prop);
    REQUIRE(t.SliderPos() == 25);
    const HINSTANCE hInst = GetModuleHandleW(nullptr);
    const HMENU id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_ADJUST_SLIDER));

    struct Row {
        const char* what;
        HWND parent;
        const wchar_t* cls;
    } rows[] = {
        {"a trackbar of the host's window", t.host, TRACKBAR_CLASSW},
        {"a second trackbar on the page's dialog", t.Window(), TRACKBAR_CLASSW},
        {"a button of the host's window", t.host, L"BUTTON"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.what);
        ForeignWindow foreign;
        foreign.hwnd = CreateWindowExW(0, r.cls, L"", WS_CHILD, 0, 0, 50, 20, r.parent, id, hInst, nullptr);
        REQUIRE(foreign.hwnd != nullptr);
        SendMessageW(foreign.hwnd, TBM_SETRANGE, FALSE, MAKELPARAM(0, 200));
        SendMessageW(foreign.hwnd, TBM_SETPOS, TRUE, 100);
        foreign.Subclass();
        foreign.counting = 1;
        SendMessageW(t.Window(), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 100),
                     reinterpret_cast<LPARAM>(foreign.hwnd));
        foreign.counting = 0;
        CHECK(foreign.received == 0);
        CHECK(prop.setAdjustCalls == 0);
        CHECK(prop.adjust == 2.5);
        CHECK(t.SliderPos() == 25);
        CHECK(t.Label() == "Adjust: 2.5 dB");
        DestroyWindow(foreign.hwnd);
    }

    SUBCASE("a trackbar of a thread that does not pump messages") {
        ForeignWindow foreign;
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread other([&] {
            foreign.hwnd = CreateWindowExW(0, TRACKBAR_CLASSW, L"", WS_POPUP, 0, 0, 50, 20, nullptr, nullptr, hInst,
                                           nullptr);
            SetWindowLongPtrW(foreign.hwnd, GWLP_ID, IDC_ADJUST_SLIDER);
            SendMessageW(foreign.hwnd, TBM_SETPOS, TRUE, 100);
            foreign.Subclass();
            SetEvent(ready);
            // Busy elsewhere for a while; then it pumps, so a page that waits
            // for it is let go and the test ends either way.
            WaitForSingleObject(quit, 3000);
            while (WaitForSingleObject(quit, 0) == WAIT_TIMEOUT) PumpFor(10);
            DestroyWindow(foreign.hwnd);
        });
        WaitForSingleObject(ready, INFINITE);
        REQUIRE(GetDlgCtrlID(foreign.hwnd) == IDC_ADJUST_SLIDER);
        foreign.counting = 1;
        SendMessageW(t.Window(), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 100),
                     reinterpret_cast<LPARAM>(foreign.hwnd));
        foreign.counting = 0;
        SetEvent(quit);
        other.join();
        CloseHandle(ready);
        CloseHandle(quit);
        CHECK(foreign.received == 0);
        CHECK(prop.setAdjustCalls == 0);
        CHECK(prop.adjust == 2.5);
        CHECK(t.SliderPos() == 25);
    }

    // The page's own slider still works.
    SendMessageW(t.Slider(), TBM_SETPOS, TRUE, 40);
    SendMessageW(t.Window(), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 40), reinterpret_cast<LPARAM>(t.Slider()));
    CHECK(prop.adjust == 4.0);
    CHECK(t.Label() == "Adjust: 4.0 dB");
}

TEST_CASE("a host's own bitmap on the meter control is never deleted by the page") {
    FakeProp prop;
    PageUnderTest t(&prop);
    HWND hwndMeter = GetDlgItem(t.Window(), IDC_METER);
    REQUIRE(WaitForPaints(prop, 1));
    HBITMAP ours = PropPageTestAccess::Offscreen(t.page);

    HDC hdc = GetDC(nullptr);
    HBITMAP hostBitmaps[2] = {CreateCompatibleBitmap(hdc, 16, 16), CreateCompatibleBitmap(hdc, 16, 16)};
    ReleaseDC(nullptr, hdc);
    REQUIRE(hostBitmaps[0] != nullptr);
    REQUIRE(hostBitmaps[1] != nullptr);

    // Replaced between paints: the next paint takes it back and shows the meters again.
    CHECK(reinterpret_cast<HBITMAP>(SendMessageW(hwndMeter, STM_SETIMAGE, IMAGE_BITMAP,
                                                 reinterpret_cast<LPARAM>(hostBitmaps[0]))) == ours);
    REQUIRE(WaitForPaints(prop, 2));
    CHECK(GetObjectType(hostBitmaps[0]) == OBJ_BITMAP);
    CHECK(reinterpret_cast<HBITMAP>(SendMessageW(hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0)) == ours);

    // Left on the control when the page window goes.
    SendMessageW(hwndMeter, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hostBitmaps[1]));
    REQUIRE(t.page->Deactivate() == S_OK);
    CHECK(GetObjectType(hostBitmaps[1]) == OBJ_BITMAP);
    CHECK(GetObjectType(ours) == 0);
    for (HBITMAP h : hostBitmaps) CHECK(DeleteObject(h));
}

TEST_CASE("the meter's paint request is answered for the control's own paint only") {
    // The page paints the meter control when the control asks through its
    // dialog; the same message from anyone else, whatever its lParam points
    // at, must draw nothing and claim nothing.
    FakeProp prop;
    Artwork art;
    prop.levels[0] = 0.397172;  // 0 dB
    prop.levels[1] = 0.199058;  // -6 dB
    const double levels[2] = {prop.levels[0], prop.levels[1]};
    PageUnderTest t(&prop);
    HWND hwndMeter = GetDlgItem(t.Window(), IDC_METER);
    REQUIRE(WaitForPaints(prop, 2));
    PumpFor(50);
    // The control shows the page's picture: the case in which the page
    // answers the control's requests.
    REQUIRE(reinterpret_cast<HBITMAP>(SendMessageW(hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0)) ==
            PropPageTestAccess::Offscreen(t.page));

    // What a forged print would have the page draw into: white.
    RECT client;
    GetClientRect(hwndMeter, &client);
    const int width = client.right, height = client.bottom;
    HDC hdcScreen = GetDC(nullptr);
    HDC hdcMem = CreateCompatibleDC(hdcScreen);
    HBITMAP hbm = CreateCompatibleBitmap(hdcScreen, width, height);
    ReleaseDC(nullptr, hdcScreen);
    REQUIRE(hdcMem != nullptr);
    REQUIRE(hbm != nullptr);
    HGDIOBJ old = SelectObject(hdcMem, hbm);
    PatBlt(hdcMem, 0, 0, width, height, WHITENESS);
    // The request's layout: the control, its message, that message's wParam, answered.
    struct Forged {
        HWND hwnd;
        UINT msg;
        WPARAM wParam;
        BOOL handled;
    };
    Forged print = {hwndMeter, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(hdcMem), FALSE};
    Forged paint = {hwndMeter, WM_PAINT, 0, FALSE};
    const UINT request = RegisterWindowMessageW(L"VelnorMeterRequest");
    const LPARAM lParams[] = {reinterpret_cast<LPARAM>(&print), reinterpret_cast<LPARAM>(&paint), 0, 0x10};
    for (LPARAM lParam : lParams) {
        CAPTURE(lParam);
        // On the control's thread, outside its paint: a page that painted
        // would have validated the control.
        REQUIRE(InvalidateRect(hwndMeter, nullptr, FALSE));
        SendMessageW(t.Window(), request, 0, lParam);
        CHECK(GetUpdateRect(hwndMeter, nullptr, FALSE));
        // From another thread, answered while this one pumps.
        volatile LONG sent = 0;
        std::thread other([&] {
            SendMessageW(t.Window(), request, 0, lParam);
            InterlockedExchange(&sent, 1);
        });
        CHECK(PumpUntil([&] { return sent != 0; }, 3000));
        other.join();
    }
    CHECK(print.handled == FALSE);
    CHECK(paint.handled == FALSE);
    SelectObject(hdcMem, old);
    const Image untouched = ReadBitmap(hbm);
    REQUIRE(untouched.Valid());
    size_t drawn = 0;
    for (uint32_t p : untouched.px) drawn += p != untouched.px[0];
    CHECK(drawn == 0);
    CHECK(untouched.px[0] != art.panel.At(0, 0));

    // The control's own print into the same bitmap draws the picture there,
    // so the bitmap above would have shown what a forged request drew.
    SelectObject(hdcMem, hbm);
    SendMessageW(hwndMeter, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(hdcMem), PRF_CLIENT);
    SelectObject(hdcMem, old);
    CheckPicture(ReadBitmap(hbm), art.panel, art.face, levels);
    DeleteDC(hdcMem);
    DeleteObject(hbm);

    // The control's own print and paint still show the picture.
    CheckPicture(CaptureWindow(hwndMeter), art.panel, art.face, levels);
    RedrawWindow(hwndMeter, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    CheckPicture(CaptureScreen(hwndMeter), art.panel, art.face, levels);
}

TEST_CASE("the page follows an adjustment the host sets while it is open, and the next slider step starts there") {
    FakeProp prop;
    PageUnderTest t(&prop);
    REQUIRE(t.Label() == "Adjust: 0.0 dB");
    struct Row {
        double adjust;
        int slider;
        const char* label;
        WPARAM key;
        double afterKey;
    } rows[] = {
        {7.0, 70, "Adjust: 7.0 dB", VK_RIGHT, 7.1},
        {-3.25, -32, "Adjust: -3.2 dB", VK_LEFT, -3.3},
        {12.0, 120, "Adjust: 12.0 dB", VK_LEFT, 11.9},
    };
    for (const Row& r : rows) {
        CAPTURE(r.adjust);
        prop.adjust = r.adjust;  // as SetAdjust from the host: no notice is posted
        CHECK(PumpUntil([&] { return t.Label() == r.label && t.SliderPos() == r.slider; }, 3000));
        CHECK(t.Label() == r.label);
        CHECK(t.SliderPos() == r.slider);
        SendMessageW(t.Slider(), WM_KEYDOWN, r.key, 0);
        CHECK(prop.adjust == r.afterKey);
        PumpFor(60);  // the page leaves the user's value and thumb alone
        CHECK(prop.adjust == r.afterKey);
        CHECK(t.SliderPos() == static_cast<int>(r.afterKey * 10.0 + (r.afterKey > 0 ? 0.5 : -0.5)));
    }
}

TEST_CASE("GetPageInfo leaves no GDI object behind") {
    HRESULT hr = S_OK;
    CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
    IPropertyPage* pPage = nullptr;
    REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&pPage)) == S_OK);
    auto pageInfo = [&] {
        PROPPAGEINFO info = {};
        REQUIRE(pPage->GetPageInfo(&info) == S_OK);
        CHECK(!(info.size.cx == 300 && info.size.cy == 150));  // the dialog was made
        CoTaskMemFree(info.pszTitle);
        CoTaskMemFree(info.pszHelpFile);
    };
    pageInfo();  // whatever the system sets up once
    const size_t before = FreeGdiHandles();
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) pageInfo();
    const size_t after = FreeGdiHandles();
    MESSAGE("free GDI handles " << before << " before, " << after << " after " << kCalls << " calls");
    CHECK(after == before);
    pPage->Release();
}

// ---------------------------------------------------------------------------
// The picture.

TEST_CASE("picture: at rest, at 0 dB, and nothing outside the faces") {
    FakeProp prop;
    Artwork art;
    PageUnderTest t(&prop);
    REQUIRE(WaitForPaints(prop, 2));
    HBITMAP hbm = PropPageTestAccess::Offscreen(t.page);
    const RECT meter = PropPageTestAccess::Meter(t.page);
    CHECK(meter.right - meter.left == 390);
    CHECK(meter.bottom - meter.top == 166);
    // The meter control was moved to the panel's size and shows our bitmap.
    HWND hwndMeter = GetDlgItem(t.Window(), IDC_METER);
    RECT rcCtl;
    GetWindowRect(hwndMeter, &rcCtl);
    MapWindowPoints(HWND_DESKTOP, t.Window(), reinterpret_cast<POINT*>(&rcCtl), 2);
    CHECK(EqualRect(&rcCtl, &meter));
    CHECK(reinterpret_cast<HBITMAP>(SendMessageW(hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0)) == hbm);

    SUBCASE("rest: both needles at -45 degrees, leaving each face through its left edge") {
        const Image off = ReadBitmap(hbm);
        const double rest[2] = {0.0, 0.0};
        CheckPicture(off, art.panel, art.face, rest);
        // The line y - 170 = x - pivot crosses each face's left edge at y = 80.
        CHECK(BlackNear(off, 10, 80, 1));
        CHECK(BlackNear(off, 200, 80, 1));
        CHECK(off.At(9, 79) == art.panel.At(9, 79));
        CHECK(off.At(199, 79) == art.panel.At(199, 79));
    }
    SUBCASE("0 dB: tips at (147, 39) and (337, 39)") {
        prop.levels[0] = prop.levels[1] = 0.397172;
        REQUIRE(WaitForPaints(prop, 2));
        const Image off = ReadBitmap(hbm);
        const double zero[2] = {0.397172, 0.397172};
        CheckPicture(off, art.panel, art.face, zero);
        CHECK(off.At(147, 39) == kBlack);
        CHECK(off.At(337, 39) == kBlack);
        // The needle ends there: nothing changed 3 px further along it.
        const Image& face = art.face;
        for (int f = 0; f < 2; ++f) {
            const int x = 148 + f * 190, y = 36;
            CHECK(off.At(x, y) == face.At(x - kFaces[f].left, y - 10));
        }
    }
    SUBCASE("the screen shows the picture: the meter control printed equals the off-screen bitmap") {
        prop.levels[0] = 0.125597;
        prop.levels[1] = 0.792463;
        REQUIRE(WaitForPaints(prop, 2));
        const Image off = ReadBitmap(hbm);
        const double levels[2] = {0.125597, 0.792463};
        CheckPicture(off, art.panel, art.face, levels);
        PumpFor(20);
        const Image shown = CaptureWindow(hwndMeter);
        REQUIRE(shown.Valid());
        CHECK(shown.px == off.px);
    }
}

TEST_CASE("what the meter control shows: both needles at rest after either or both were up, and one up beside one at rest") {
    // Read back from the control itself (printed) and from the screen where
    // it stands, not from the page's bitmap: what the user sees.
    FakeProp prop;
    Artwork art;
    PageUnderTest t(&prop);
    HWND hwndMeter = GetDlgItem(t.Window(), IDC_METER);
    REQUIRE(hwndMeter != nullptr);
    constexpr double kUp = 0.397172;  // 0 dB
    struct Step {
        double left, right;
    };
    struct Sequence {
        std::string name;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        {"rest from the start", {{0.0, 0.0}}},
        {"left up, then both at rest", {{kUp, 0.0}, {0.0, 0.0}}},
        {"right up, then both at rest", {{0.0, kUp}, {0.0, 0.0}}},
        {"both up, then both at rest", {{kUp, kUp}, {0.0, 0.0}}},
        {"right up, left up, both at rest", {{0.0, kUp}, {kUp, 0.0}, {0.0, 0.0}}},
        {"rest, left up, rest, right up, rest", {{0.0, 0.0}, {kUp, 0.0}, {0.0, 0.0}, {0.0, kUp}, {0.0, 0.0}}},
    };
    for (const Sequence& seq : sequences) {
        CAPTURE(seq.name);
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            CAPTURE(i);
            const double levels[2] = {seq.steps[i].left, seq.steps[i].right};
            prop.levels[0] = levels[0];
            prop.levels[1] = levels[1];
            REQUIRE(WaitForPaints(prop, 2));
            PumpFor(20);
            const Image printed = CaptureWindow(hwndMeter);
            REQUIRE(printed.Valid());
            CheckPicture(printed, art.panel, art.face, levels);
            const Image screen = CaptureScreen(hwndMeter);
            REQUIRE(screen.Valid());
            CheckPicture(screen, art.panel, art.face, levels);
            // The right needle leaves its face at (200, 80); the left at (10, 80).
            if (levels[0] == 0.0) CHECK(BlackNear(screen, 10, 80, 1));
            if (levels[1] == 0.0) CHECK(BlackNear(screen, 200, 80, 1));
        }
    }
}

TEST_CASE("live: the needles are repainted about every 15 ms and follow the level") {
    FakeProp prop;
    Artwork art;
    PageUnderTest t(&prop);
    REQUIRE(WaitForPaints(prop, 1));

    // A level that changes with time, as streaming audio gives.
    const DWORD start = GetTickCount();
    prop.levelSource = [&](double* l, double* r) {
        const double phase = (GetTickCount() - start) / 250.0;
        *l = 0.2 + 0.2 * std::sin(phase);
        *r = 0.2 + 0.2 * std::cos(phase);
    };
    const LONG before = prop.getLevelsCalls;
    PumpFor(1000);
    const LONG paints = prop.getLevelsCalls - before;
    MESSAGE("paints with GetLevels in 1 s: " << paints << " (mean period " << (paints ? 1000.0 / paints : 0.0)
                                              << " ms)");
    CHECK(paints >= 10);

    // Then a level held for a moment: the picture shows exactly it.
    prop.levelSource = nullptr;
    prop.levels[0] = 0.561021;
    prop.levels[1] = 0.199058;
    REQUIRE(WaitForPaints(prop, 2));
    const Image off = ReadBitmap(PropPageTestAccess::Offscreen(t.page));
    const double held[2] = {0.561021, 0.199058};
    CheckPicture(off, art.panel, art.face, held);
    CHECK(BlackNear(off, 180, 56, 1));
    CHECK(BlackNear(off, 76 + 190, 33, 1));
}

namespace {
// Watches one window of this thread through its window procedure: the
// STM_SETIMAGE messages it gets and its paints.
struct PaintWatch {
    HWND hwnd = nullptr;
    WNDPROC original = nullptr;
    int setImages = 0;
    int paints = 0;

    explicit PaintWatch(HWND h) : hwnd(h) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        original = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PaintWatch::Proc)));
    }
    ~PaintWatch() {
        if (IsWindow(hwnd)) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    }
    void Reset() { setImages = paints = 0; }
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        PaintWatch* w = reinterpret_cast<PaintWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg == STM_SETIMAGE) ++w->setImages;
        if (msg == WM_PAINT) {
            HRGN update = CreateRectRgn(0, 0, 0, 0);
            if (GetUpdateRgn(hwnd, update, FALSE) > NULLREGION) ++w->paints;
            DeleteObject(update);
        }
        return CallWindowProcW(w->original, hwnd, msg, wParam, lParam);
    }
};

// The box of a needle line's end points, 2 px (the pen's width) wider on
// every side, within its face: where a repaint for that line belongs.
RECT AroundNeedle(int face, const NeedleLine& n) {
    RECT rc = {std::min(n.pivot.x, n.tip.x) - 2, std::min(n.pivot.y, n.tip.y) - 2,
               std::max(n.pivot.x, n.tip.x) + 3, std::max(n.pivot.y, n.tip.y) + 3};
    const RECT faceRc = {kFaces[face].left, kFaces[face].top, kFaces[face].right, kFaces[face].bottom};
    IntersectRect(&rc, &rc, &faceRc);
    return rc;
}

// Covers what the screen shows of the window with kMark, leaving the page's
// picture as it is: whatever the page draws there afterwards stands out.
constexpr uint32_t kMark = 0xFF00FF;
void MarkScreen(HWND hwnd) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    HDC hdc = GetDC(hwnd);
    REQUIRE(hdc != nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(0xFF, 0x00, 0xFF));
    FillRect(hdc, &rc, brush);
    DeleteObject(brush);
    ReleaseDC(hwnd, hdc);
    PumpFor(20);
}
// The window's own paint, of all of it, to put the screen right again.
void Repaint(HWND hwnd) {
    InvalidateRect(hwnd, nullptr, FALSE);
    UpdateWindow(hwnd);
    PumpFor(20);
}

bool SameLine(const NeedleLine& a, const NeedleLine& b) {
    return a.pivot.x == b.pivot.x && a.pivot.y == b.pivot.y && a.tip.x == b.tip.x && a.tip.y == b.tip.y;
}
NeedleLine FaceNeedle(int face, double level) {
    return NeedleEndPoint(kFaces[face].left, kFaces[face].top, kFaces[face].right, LevelToScale(level));
}
// The smallest step up from level that moves the face's needle, by bisection
// on the geometry; the line it gives differs from level's by one pixel.
double NextPixel(int face, double level) {
    const NeedleLine from = FaceNeedle(face, level);
    double lo = level, hi = level * 1.5;
    REQUIRE(!SameLine(FaceNeedle(face, hi), from));
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (SameLine(FaceNeedle(face, mid), from) ? lo : hi) = mid;
    }
    return hi;
}
}  // namespace

namespace {
// FakeProp that can watch its levels for the page: it records what the page
// asks and answers as told, and wakes the page as the filter would.
class WatchingProp : public FakeProp, public ISfLevelWatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && IsEqualIID(riid, IID_ISfLevelWatch)) {
            *ppv = static_cast<ISfLevelWatch*>(this);
            AddRef();
            return S_OK;
        }
        return FakeProp::QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return FakeProp::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return FakeProp::Release(); }
    STDMETHODIMP WatchLevels(HWND hwnd, UINT msg, double left, double right) override {
        ++watchCalls;
        window = hwnd;
        message = msg;
        watched[0] = left;
        watched[1] = right;
        return answer;
    }
    STDMETHODIMP EndWatch(HWND hwnd) override {
        ended.push_back(hwnd);
        return S_OK;
    }
    void Wake() const { PostMessageW(window, message, 0, 0); }

    HRESULT answer = S_OK;
    LONG watchCalls = 0;
    HWND window = nullptr;
    UINT message = 0;
    double watched[2] = {-1.0, -1.0};
    std::vector<HWND> ended;
};
}  // namespace

TEST_CASE("still levels: the page asks the object to watch them, stops its timer, and moves at the object's word") {
    WatchingProp prop;
    Artwork art;
    prop.levels[0] = 0.561021;
    prop.levels[1] = 0.199058;
    {
        PageUnderTest t(static_cast<ISfPlugInProp*>(&prop));
        HWND meter = GetDlgItem(t.Window(), IDC_METER);
        REQUIRE(PumpUntil([&] { return prop.watchCalls > 0; }, 5000));
        // Only after a run of ticks that found the levels unchanged.
        CHECK(prop.getLevelsCalls > 10);
        CHECK(prop.window == t.Window());
        CHECK(prop.message >= 0xC000u);  // a registered message
        CHECK(prop.watched[0] == 0.561021);
        CHECK(prop.watched[1] == 0.199058);

        SUBCASE("watched, it asks for nothing until woken, then draws the new levels at once") {
            const LONG calls = prop.getLevelsCalls;
            PumpFor(300);
            CHECK(prop.getLevelsCalls == calls);
            CHECK(prop.watchCalls == 1);
            prop.levels[0] = 0.0;
            prop.levels[1] = 0.397172;
            prop.Wake();
            PumpUntil([&] { return prop.getLevelsCalls > calls; }, 1000);
            const double moved[2] = {0.0, 0.397172};
            CheckPicture(CaptureWindow(meter), art.panel, art.face, moved);
            // Ticking again, until the new levels have stood still as long.
            REQUIRE(PumpUntil([&] { return prop.watchCalls == 2; }, 5000));
            CHECK(prop.getLevelsCalls > calls + 10);
            CHECK(prop.watched[1] == 0.397172);
        }
        SUBCASE("an object that will not watch leaves the timer running") {
            prop.answer = S_FALSE;
            prop.Wake();  // the page ticks again and asks again
            REQUIRE(PumpUntil([&] { return prop.watchCalls >= 2; }, 5000));
            const LONG calls = prop.getLevelsCalls;
            PumpFor(300);
            CHECK(prop.getLevelsCalls > calls + 5);
        }
        SUBCASE("a change notice moves it as a wake does") {
            const LONG calls = prop.getLevelsCalls;
            PostMessageW(t.Window(), WM_COMMAND, MAKEWPARAM(IDC_FILTER_NOTIFY, VELNOR_NOTIFY_LOADED), 0);
            CHECK(PumpUntil([&] { return prop.getLevelsCalls > calls + 5; }, 2000));
        }
        SUBCASE("unconnected, the page ticks again and ends the watch") {
            const LONG calls = prop.getLevelsCalls;
            REQUIRE(t.page->SetObjects(0, nullptr) == S_OK);
            CHECK(prop.ended == std::vector<HWND>{t.Window()});
            CHECK(prop.Refs() == 1);
            PumpFor(100);
            CHECK(prop.getLevelsCalls == calls);  // not the object's any more
            CHECK(TicksWithin(t.Window(), 300) > 5);
        }
        const HWND window = t.Window();
        const size_t endedBefore = prop.ended.size();
        REQUIRE(t.page->Deactivate() == S_OK);
        if (prop.Refs() > 1) {
            REQUIRE(prop.ended.size() == endedBefore + 1);
            CHECK(prop.ended.back() == window);
        }
    }
    CHECK(prop.Refs() == 1);
}

TEST_CASE("resting needles are not redrawn; a needle that moves a pixel has only the area of its lines redrawn") {
    // The control and the dialog watched from their window procedures; the
    // page's ticks counted by its GetLevels calls.
    FakeProp prop;
    Artwork art;
    constexpr double kLeft = 0.199058, kRight = 0.561021;  // -6 dB and +3 dB
    prop.levels[0] = kLeft;
    prop.levels[1] = kRight;
    PageUnderTest t(&prop);
    HWND hwndMeter = GetDlgItem(t.Window(), IDC_METER);
    REQUIRE(hwndMeter != nullptr);
    REQUIRE(WaitForPaints(prop, 2));
    PumpFor(50);
    PaintWatch control(hwndMeter), dialog(t.Window());

    SUBCASE("levels held, or changed too little to move a needle: nothing reaches the screen") {
        const double still[][2] = {
            {kLeft, kRight},
            {std::nextafter(kLeft, 1.0), std::nextafter(kRight, 0.0)},
            {0.5 * (kLeft + NextPixel(0, kLeft)) - 1e-9, kRight},
        };
        for (const auto& levels : still) {
            CAPTURE(levels[0]);
            REQUIRE(SameLine(FaceNeedle(0, levels[0]), FaceNeedle(0, kLeft)));
            REQUIRE(SameLine(FaceNeedle(1, levels[1]), FaceNeedle(1, kRight)));
            MarkScreen(hwndMeter);
            prop.levels[0] = levels[0];
            prop.levels[1] = levels[1];
            REQUIRE(WaitForPaints(prop, 8));  // eight ticks
            PumpFor(30);
            CHECK(control.setImages == 0);
            CHECK(control.paints == 0);
            CHECK(dialog.paints == 0);
            const Image screen = CaptureScreen(hwndMeter);
            REQUIRE(screen.Valid());
            CHECK(std::count(screen.px.begin(), screen.px.end(), kMark) == static_cast<long>(screen.px.size()));
        }
        Repaint(hwndMeter);
        const double held[2] = {kLeft, kRight};
        CheckPicture(CaptureScreen(hwndMeter), art.panel, art.face, held);
    }

    SUBCASE("one pixel on one face, then on both: only around the old and new lines, and the screen is right") {
        // What the page draws is told by the screen: marked all over before
        // each step, only the moved lines' areas may lose the mark.
        struct Row {
            const char* name;
            bool moves[2];
        } rows[] = {
            {"left face", {true, false}},
            {"right face", {false, true}},
            {"both faces", {true, true}},
        };
        double levels[2] = {kLeft, kRight};
        for (const Row& r : rows) {
            CAPTURE(r.name);
            // Where the repaint may reach: around the moved needles' old and
            // new lines, a small part of their faces; nothing of the other.
            HRGN allowed = CreateRectRgn(0, 0, 0, 0);
            for (int f = 0; f < 2; ++f) {
                if (!r.moves[f]) continue;
                const NeedleLine before = FaceNeedle(f, levels[f]);
                levels[f] = NextPixel(f, levels[f]);
                const NeedleLine after = FaceNeedle(f, levels[f]);
                REQUIRE(std::abs(after.tip.x - before.tip.x) + std::abs(after.tip.y - before.tip.y) == 1);
                RECT around;
                const RECT a = AroundNeedle(f, before), b = AroundNeedle(f, after);
                UnionRect(&around, &a, &b);
                const int faceArea = (kFaces[f].right - kFaces[f].left) * (kFaces[f].bottom - kFaces[f].top);
                REQUIRE((around.right - around.left) * (around.bottom - around.top) < faceArea / 2);
                HRGN part = CreateRectRgnIndirect(&around);
                CombineRgn(allowed, allowed, part, RGN_OR);
                DeleteObject(part);
            }
            const Image prior = ReadBitmap(PropPageTestAccess::Offscreen(t.page));
            MarkScreen(hwndMeter);
            control.Reset();
            dialog.Reset();
            prop.levels[0] = levels[0];
            prop.levels[1] = levels[1];
            REQUIRE(WaitForPaints(prop, 2));
            PumpFor(50);
            CHECK(control.setImages == 0);
            CHECK(dialog.paints == 0);  // nothing of the dialog's own is drawn again

            // Every pixel that changed is on the screen, and nothing was
            // drawn outside the moved lines' areas.
            const Image now = ReadBitmap(PropPageTestAccess::Offscreen(t.page));
            const Image shown = CaptureScreen(hwndMeter);
            REQUIRE(now.Valid());
            REQUIRE(prior.px.size() == now.px.size());
            REQUIRE(shown.px.size() == now.px.size());
            int changed = 0, missed = 0, outside = 0;
            for (int y = 0; y < now.height; ++y)
                for (int x = 0; x < now.width; ++x) {
                    if (shown.At(x, y) != kMark && !PtInRegion(allowed, x, y)) ++outside;
                    if (now.At(x, y) != prior.At(x, y)) {
                        ++changed;
                        missed += shown.At(x, y) != now.At(x, y);
                    }
                }
            DeleteObject(allowed);
            CHECK(changed > 0);
            CHECK(missed == 0);
            CHECK(outside == 0);

            Repaint(hwndMeter);
            CheckPicture(now, art.panel, art.face, levels);
            CheckPicture(CaptureScreen(hwndMeter), art.panel, art.face, levels);
            // What the screen shows is the whole picture: no old line left anywhere.
            const Image screen = CaptureScreen(hwndMeter);
            REQUIRE(screen.Valid());
            CHECK(screen.px == ReadBitmap(PropPageTestAccess::Offscreen(t.page)).px);
        }
    }
}

// ---------------------------------------------------------------------------
// Resources of many windows.

TEST_CASE("100 activate/deactivate cycles: every GDI object and window of each is gone afterwards") {
    FakeProp prop;
    PageUnderTest t(&prop, false);
    HWND host = CreateHostWindow();
    RECT rc = {0, 0, t.size.cx, t.size.cy};
    int notInvalid = 0, created = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        REQUIRE(t.page->Activate(host, &rc, FALSE) == S_OK);
        HWND hwnd = PropPageTestAccess::Window(t.page);
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        std::vector<HGDIOBJ> objects = PropPageTestAccess::GdiObjects(t.page);
        objects.push_back(reinterpret_cast<HGDIOBJ>(
            SendMessageW(GetDlgItem(hwnd, IDC_METER), STM_GETIMAGE, IMAGE_BITMAP, 0)));
        const HWND windows[] = {hwnd, GetDlgItem(hwnd, IDC_ADJUST_SLIDER), GetDlgItem(hwnd, IDC_ADJUST_LABEL),
                                GetDlgItem(hwnd, IDC_METER)};
        for (HGDIOBJ h : objects) created += h && GetObjectType(h) != 0;
        REQUIRE(t.page->Deactivate() == S_OK);
        for (HGDIOBJ h : objects) notInvalid += GetObjectType(h) != 0;
        for (HWND w : windows) notInvalid += IsWindow(w) != 0;
        for (HGDIOBJ h : PropPageTestAccess::GdiObjects(t.page)) notInvalid += h != nullptr;
    }
    CHECK(created == 800);  // the page's seven objects and the control's image, each cycle
    CHECK(notInvalid == 0);
    DestroyWindow(host);
}

TEST_CASE("with the GDI handle table all but full, hundreds of page windows still work") {
    // GetGuiResources cannot count under every system; instead, leave the
    // page only a small reserve of handles: a leak of even one object per
    // window would run it dry long before the last cycle.
    std::vector<HPEN> ballast;
    for (;;) {
        HPEN p = CreatePen(PS_SOLID, 1, RGB(1, 2, 3));
        if (!p) break;
        ballast.push_back(p);
        if (ballast.size() > 1000000) break;
    }
    const size_t reserve = 150;
    REQUIRE(ballast.size() > reserve);
    for (size_t i = 0; i < reserve; ++i) {
        DeleteObject(ballast.back());
        ballast.pop_back();
    }
    MESSAGE("GDI objects held as ballast: " << ballast.size() << ", reserve " << reserve);

    int failures = 0;
    {
        FakeProp prop;
        prop.levels[0] = 0.397172;
        PageUnderTest t(&prop, false);
        HWND host = CreateHostWindow();
        RECT rc = {0, 0, t.size.cx, t.size.cy};
        const int cycles = 400;
        for (int cycle = 0; cycle < cycles && failures == 0; ++cycle) {
            if (t.page->Activate(host, &rc, FALSE) != S_OK) {
                ++failures;
                break;
            }
            HWND hwnd = PropPageTestAccess::Window(t.page);
            for (int paint = 0; paint < 3; ++paint) RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            for (HGDIOBJ h : PropPageTestAccess::GdiObjects(t.page)) failures += h == nullptr;
            const Image off = ReadBitmap(PropPageTestAccess::Offscreen(t.page));
            if (!off.Valid() || off.At(147, 39) != kBlack) ++failures;
            t.page->Deactivate();
            if (failures) MESSAGE("failed in cycle " << cycle);
        }
        DestroyWindow(host);
    }
    for (HPEN p : ballast) DeleteObject(p);
    CHECK(failures == 0);
}
