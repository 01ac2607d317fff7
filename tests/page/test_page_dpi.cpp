// The page in the system property frame at the display scales people run:
// 100 %, 150 % and 200 % (96, 144 and 192 DPI). Wine takes the DPI from
// HKCU\Control Panel\Desktop\LogPixels when a process starts, so this
// program sets it in its own prefix and runs itself once per DPI; the child
// opens the frame on the registered DLL and measures what it shows.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "frame_test_support.h"

namespace {
constexpr wchar_t kDesktopKey[] = L"Control Panel\\Desktop";
constexpr wchar_t kChildDpiVar[] = L"VELNOR_PAGE_DPI";

// What the page must show at one DPI, worked out here from the 100 %
// layout rather than taken from the page's own tables.
struct Expected {
    int dpi;
    int faceId, panelId;
    int Scale(int length96) const { return (length96 * dpi + 48) / 96; }
    int FaceWidth() const { return Scale(180); }
    int FaceHeight() const { return Scale(146); }
    int Margin() const { return Scale(10); }
    int PanelWidth() const { return 2 * FaceWidth() + 3 * Margin(); }
    int PanelHeight() const { return FaceHeight() + 2 * Margin(); }
    FaceRect Face(int f) const {
        const int left = Margin() + f * (FaceWidth() + Margin());
        return {left, Margin(), left + FaceWidth(), Margin() + FaceHeight()};
    }
    // The needle's tip for a reading on the linear zone: pivot on the face's
    // centre line, 160 px (scaled) under its top; 140 px (scaled) long; 5
    // degrees per dB with 0 dB at +20 degrees; each offset truncated.
    POINT Tip(int f, double db) const {
        const FaceRect r = Face(f);
        const double theta = (db + 4.0) * 5.0 * 0.017453292222222222;
        const int px = (r.left + r.right) / 2, py = r.top + Scale(160);
        return {px + static_cast<int>(std::trunc(Scale(140) * std::sin(theta))),
                py - static_cast<int>(std::trunc(Scale(140) * std::cos(theta)))};
    }
};

constexpr Expected kScales[] = {
    {96, IDB_METER_FACE, IDB_PANEL},
    {144, IDB_METER_FACE_150, IDB_PANEL_150},
    {192, IDB_METER_FACE_200, IDB_PANEL_200},
};

bool SetLogPixels(DWORD dpi) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels", REG_DWORD, &dpi, sizeof dpi) ==
           ERROR_SUCCESS;
}

RECT RectIn(HWND hwnd, HWND parent) {
    RECT rc = {};
    GetWindowRect(hwnd, &rc);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// The label's text as its own font sets it.
SIZE TextExtent(HWND label) {
    wchar_t text[64] = {};
    const int n = GetWindowTextW(label, text, 64);
    HDC hdc = GetDC(label);
    HGDIOBJ old = SelectObject(hdc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32W(hdc, text, n, &size);
    SelectObject(hdc, old);
    ReleaseDC(label, hdc);
    return size;
}

struct Seen {
    // The page area: the client area of the window the frame made for the
    // page, which clips it. (Wine's frame hands Activate a larger rectangle,
    // measured before its sheet sized the area, so the page's own window is
    // larger than what shows.)
    RECT area = {};
    POINT pageOrigin = {-1, -1};
    // In the page's coordinates.
    RECT meter = {}, slider = {}, thumb = {}, label = {};
    SIZE labelText = {};
    Image picture, screenshot;
};

void CheckLayout(const Expected& e, const SIZE& reported, const Seen& seen) {
    // The frame gives the page the size it reports, and all of the page fits in it.
    CHECK(seen.area.right == reported.cx);
    CHECK(seen.area.bottom == reported.cy);
    CHECK(seen.pageOrigin.x == 0);
    CHECK(seen.pageOrigin.y == 0);
    CHECK(seen.meter.right - seen.meter.left == e.PanelWidth());
    CHECK(seen.meter.bottom - seen.meter.top == e.PanelHeight());
    for (const RECT& rc : {seen.meter, seen.slider, seen.thumb, seen.label}) {
        CAPTURE(rc.left);
        CAPTURE(rc.top);
        CAPTURE(rc.right);
        CAPTURE(rc.bottom);
        CHECK(Inside(rc, seen.area));
    }
    CHECK(Inside(seen.thumb, seen.slider));
    CHECK(seen.slider.top >= seen.meter.bottom);
    CHECK(seen.label.top >= seen.meter.bottom);
    CHECK(seen.labelText.cx <= seen.label.right - seen.label.left);
    CHECK(seen.labelText.cy <= seen.label.bottom - seen.label.top);
}

void CheckNeedles(const Expected& e, const Image& picture) {
    HMODULE hDll = VelnorModule();
    const Image panel = LoadResourceImage(hDll, e.panelId);
    const Image face = LoadResourceImage(hDll, e.faceId);
    REQUIRE(face.width == e.FaceWidth());
    REQUIRE(face.height == e.FaceHeight());
    REQUIRE(panel.width == e.PanelWidth());
    REQUIRE(panel.height == e.PanelHeight());
    const FaceRect faces[2] = {e.Face(0), e.Face(1)};
    const double levels[2] = {0.397172, 0.199058};  // 0 dB and -6 dB
    CheckPicture(picture, panel, face, levels, faces, e.Scale(160), e.Scale(140));
    const POINT tips[2] = {e.Tip(0, 0.0), e.Tip(1, -6.0)};
    for (const POINT& tip : tips) {
        CAPTURE(tip.x);
        CAPTURE(tip.y);
        CHECK(BlackNear(picture, tip.x, tip.y, 1));
    }
}

void RunAtThisDpi(const Expected& e) {
    Com com;
    Filter filter;
    SIZE reported = {};
    {
        IPropertyPage* page = nullptr;
        REQUIRE(CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                 reinterpret_cast<void**>(&page)) == S_OK);
        PROPPAGEINFO info = {};
        REQUIRE(page->GetPageInfo(&info) == S_OK);
        reported = info.size;
        CoTaskMemFree(info.pszTitle);
        CoTaskMemFree(info.pszHelpFile);
        page->Release();
    }
    REQUIRE(filter.flt->StartProcessing(2, 44100) == S_OK);
    Seen seen;
    bool found = false;
    CHECK(RunFrame(filter, [&](const FrameWindows& w) {
              found = true;
              filter.FeedSteady(0.397172, 0.199058);
              Sleep(300);
              GetClientRect(GetParent(w.page), &seen.area);
              const RECT page = RectIn(w.page, GetParent(w.page));
              seen.pageOrigin = {page.left, page.top};
              seen.meter = RectIn(w.meter, w.page);
              seen.slider = RectIn(w.slider, w.page);
              SendMessageW(w.slider, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&seen.thumb));
              MapWindowPoints(w.slider, w.page, reinterpret_cast<POINT*>(&seen.thumb), 2);
              seen.label = RectIn(w.label, w.page);
              seen.labelText = TextExtent(w.label);
              seen.picture = CaptureWindow(w.meter);
              seen.screenshot = CaptureScreen(w.frame, true);
          }) == S_OK);
    filter.flt->StopProcessing();
    REQUIRE(found);
    MESSAGE(e.dpi << " DPI: page area " << seen.area.right << " x " << seen.area.bottom << ", panel "
                  << (seen.meter.right - seen.meter.left) << " x " << (seen.meter.bottom - seen.meter.top) << " at ("
                  << seen.meter.left << ", " << seen.meter.top << "), slider bottom " << seen.slider.bottom
                  << ", thumb bottom " << seen.thumb.bottom);
    CheckLayout(e, reported, seen);
    CheckNeedles(e, seen.picture);
    REQUIRE(seen.screenshot.Valid());
    const std::string name = "velnor_page_" + std::to_string(e.dpi) + "dpi.ppm";
    CHECK(SavePpm(seen.screenshot, name.c_str()));
}
}  // namespace

TEST_CASE("the page in the system frame at 96, 144 and 192 DPI: scaled artwork and needles, nothing clipped") {
    Registered reg;
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    for (const Expected& e : kScales) {
        CAPTURE(e.dpi);
        REQUIRE(SetLogPixels(static_cast<DWORD>(e.dpi)));
        SetEnvironmentVariableW(kChildDpiVar, std::to_wstring(e.dpi).c_str());
        // The child's own checks print to this console; its exit code says
        // whether they held.
        CHECK(RunProcess(L"\"" + std::wstring(exe) + L"\" --test-case=\"*one DPI*\" --no-skip", 180000) == 0);
    }
    SetEnvironmentVariableW(kChildDpiVar, nullptr);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels");
}

// Run by the case above, in a process started after LogPixels was set.
TEST_CASE("the page at one DPI, in a process of its own" * doctest::skip()) {
    wchar_t value[16] = {};
    REQUIRE(GetEnvironmentVariableW(kChildDpiVar, value, 16) > 0);
    const int dpi = static_cast<int>(std::wcstol(value, nullptr, 10));
    const Expected* pExpected = nullptr;
    for (const Expected& e : kScales)
        if (e.dpi == dpi) pExpected = &e;
    REQUIRE(pExpected != nullptr);
    // The process draws at the DPI it was started with.
    HDC hdc = GetDC(nullptr);
    const int screenDpi = GetDeviceCaps(hdc, LOGPIXELSY);
    ReleaseDC(nullptr, hdc);
    REQUIRE(screenDpi == dpi);
    RunAtThisDpi(*pExpected);
}
