// A page window whose DPI changes while it is open (the host's window moved
// to a monitor of another scale): WM_DPICHANGED with the new DPI, or
// WM_DPICHANGED_AFTERPARENT after the parent, redraws the panel for it and
// lays the slider out under it again, without leaking the old pictures.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "meter_scale.h"
#include "module_instance.h"
#include "page_test_access.h"
#include "page_test_support.h"
#include "resource.h"
#include "sf_plugin_prop_page.h"

namespace {
constexpr UINT kWmDpiChanged = 0x02E0;
constexpr UINT kWmDpiChangedAfterParent = 0x02E3;

struct ProcessSetup {
    ProcessSetup() {
        g_hInst = GetModuleHandleW(nullptr);  // the page's resources are this program's
        INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
        CoInitialize(nullptr);
    }
} g_setup;

RECT ChildRect(HWND hwnd) {
    RECT rc = {};
    GetWindowRect(hwnd, &rc);
    MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

// The panel at one scale, by hand from the 100 % one (180 x 146 faces, 10 px
// apart and from the edges, pivot 160 px under a face's top, needle 140 px).
struct Scale {
    int dpi;
    int faceW, faceH, margin, pivotDrop, needle;
    int faceId, panelId;
    int PanelW() const { return 2 * faceW + 3 * margin; }
    int PanelH() const { return faceH + 2 * margin; }
};
constexpr Scale k100 = {96, 180, 146, 10, 160, 140, IDB_METER_FACE, IDB_PANEL};
constexpr Scale kChanges[] = {
    {144, 270, 219, 15, 240, 210, IDB_METER_FACE_150, IDB_PANEL_150},
    {192, 360, 292, 20, 320, 280, IDB_METER_FACE_200, IDB_PANEL_200},
    {120, 225, 183, 13, 200, 175, IDB_METER_FACE_125, IDB_PANEL_125},
    // Between two scales: the nearer artwork (175 % is as near 150 % as 200 %; the smaller wins).
    {168, 270, 219, 15, 240, 210, IDB_METER_FACE_150, IDB_PANEL_150},
};

void CheckPanel(IPropertyPage* page, const Scale& s, const double (&levels)[2]) {
    HWND dlg = PropPageTestAccess::Window(page);
    const RECT meter = ChildRect(GetDlgItem(dlg, IDC_METER));
    CHECK(meter.right - meter.left == s.PanelW());
    CHECK(meter.bottom - meter.top == s.PanelH());
    // The slider and label stand under the panel, not over it.
    CHECK(ChildRect(GetDlgItem(dlg, IDC_ADJUST_SLIDER)).top >= meter.bottom);
    CHECK(ChildRect(GetDlgItem(dlg, IDC_ADJUST_LABEL)).top >= meter.bottom);
    // What the control shows is the page's picture at that scale.
    CHECK(reinterpret_cast<HBITMAP>(SendMessageW(GetDlgItem(dlg, IDC_METER), STM_GETIMAGE, IMAGE_BITMAP, 0)) ==
          PropPageTestAccess::Offscreen(page));
    const Image panel = LoadResourceImage(g_hInst, s.panelId);
    const Image face = LoadResourceImage(g_hInst, s.faceId);
    const int right = 2 * s.margin + s.faceW;
    const FaceRect faces[2] = {{s.margin, s.margin, s.margin + s.faceW, s.margin + s.faceH},
                               {right, s.margin, right + s.faceW, s.margin + s.faceH}};
    CheckPicture(ReadBitmap(PropPageTestAccess::Offscreen(page)), panel, face, levels, faces, s.pivotDrop, s.needle);
}

// Every GDI object of the page before a change is either gone or one of the
// page's objects after it (a handle value may be given out again).
void CheckOldObjectsFreed(const std::vector<HGDIOBJ>& before, const std::vector<HGDIOBJ>& after) {
    int leaked = 0;
    for (HGDIOBJ h : before)
        if (h && GetObjectType(h) != 0 && std::find(after.begin(), after.end(), h) == after.end()) ++leaked;
    CHECK(leaked == 0);
    for (HGDIOBJ h : after) CHECK(GetObjectType(h) != 0);
}
}  // namespace

TEST_CASE("the page follows DPI changes: artwork, needles and layout for the new DPI, old pictures freed") {
    FakeProp prop;
    prop.levels[0] = 0.397172;  // 0 dB
    prop.levels[1] = 0.199058;  // -6 dB
    prop.adjust = 2.5;
    IPropertyPage* page = nullptr;
    HRESULT hr = S_OK;
    CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
    REQUIRE(pUnk != nullptr);
    REQUIRE(pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page)) == S_OK);
    FakeSite site;
    REQUIRE(page->SetPageSite(&site) == S_OK);
    IUnknown* pObject = &prop;
    REQUIRE(page->SetObjects(1, &pObject) == S_OK);
    HWND host = CreateHostWindow(1000, 700);
    RECT rc = {0, 0, 900, 600};
    REQUIRE(page->Activate(host, &rc, FALSE) == S_OK);
    HWND dlg = PropPageTestAccess::Window(page);
    REQUIRE(dlg != nullptr);
    REQUIRE(WindowDpi(dlg) == 96);  // this test's own prefix keeps the default
    PumpFor(100);
    const double levels[2] = {prop.levels[0], prop.levels[1]};
    CheckPanel(page, k100, levels);
    const RECT slider100 = ChildRect(GetDlgItem(dlg, IDC_ADJUST_SLIDER));
    const RECT label100 = ChildRect(GetDlgItem(dlg, IDC_ADJUST_LABEL));

    for (const Scale& s : kChanges) {
        CAPTURE(s.dpi);
        const std::vector<HGDIOBJ> before = PropPageTestAccess::GdiObjects(page);
        RECT suggested = {0, 0, 900, 600};
        SendMessageW(dlg, kWmDpiChanged, MAKEWPARAM(s.dpi, s.dpi), reinterpret_cast<LPARAM>(&suggested));
        PumpFor(60);
        CheckOldObjectsFreed(before, PropPageTestAccess::GdiObjects(page));
        CheckPanel(page, s, levels);
    }

    // After the parent's change the page asks the window's own DPI: back to
    // 100 %, pixel for pixel the picture it started with.
    const std::vector<HGDIOBJ> before = PropPageTestAccess::GdiObjects(page);
    SendMessageW(dlg, kWmDpiChangedAfterParent, 0, 0);
    PumpFor(60);
    CheckOldObjectsFreed(before, PropPageTestAccess::GdiObjects(page));
    CheckPicture(ReadBitmap(PropPageTestAccess::Offscreen(page)), LoadResourceImage(g_hInst, IDB_PANEL),
                 LoadResourceImage(g_hInst, IDB_METER_FACE), levels);
    // The slider and label are back where they were, at their full size
    // (the larger scales left the slider less room in the dialog).
    const RECT slider = ChildRect(GetDlgItem(dlg, IDC_ADJUST_SLIDER));
    const RECT label = ChildRect(GetDlgItem(dlg, IDC_ADJUST_LABEL));
    CHECK(EqualRect(&slider, &slider100));
    CHECK(EqualRect(&label, &label100));
    // The controls kept their state through it all.
    CHECK(SendMessageW(GetDlgItem(dlg, IDC_ADJUST_SLIDER), TBM_GETPOS, 0, 0) == 25);
    char text[40] = {};
    GetDlgItemTextA(dlg, IDC_ADJUST_LABEL, text, sizeof text);
    CHECK(std::string(text) == "Adjust: 2.5 dB");

    CHECK(page->Deactivate() == S_OK);
    for (HGDIOBJ h : PropPageTestAccess::GdiObjects(page)) CHECK(h == nullptr);
    CHECK(page->Release() == 0);
    CHECK(prop.Refs() == 1);
    DestroyWindow(host);
}
