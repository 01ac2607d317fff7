// The panel picture of CSfPlugInPropPage: the two meter faces with their
// needles, drawn into an off-screen bitmap that the meter control shows.
#include "sf_plugin_prop_page.h"

#include <commctrl.h>

#include "meter_scale.h"
#include "module_instance.h"
#include "resource.h"

namespace {
HBITMAP LoadPageBitmap(int id) {
    return static_cast<HBITMAP>(LoadImageW(g_hInst, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
}

struct ArtworkIds {
    int percent, face, panel;
};
constexpr ArtworkIds kArtwork[] = {{100, IDB_METER_FACE, IDB_PANEL},
                                   {125, IDB_METER_FACE_125, IDB_PANEL_125},
                                   {150, IDB_METER_FACE_150, IDB_PANEL_150},
                                   {200, IDB_METER_FACE_200, IDB_PANEL_200}};

const ArtworkIds& ArtworkFor(int percent) {
    for (const ArtworkIds& a : kArtwork)
        if (a.percent == percent) return a;
    return kArtwork[0];
}

// GetDpiForWindow exists from Windows 10 1607 on: looked up at run time so
// that the DLL still loads where it does not.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
GetDpiForWindowFn DpiForWindowEntry() {
    static const GetDpiForWindowFn pfn = [] {
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        return user32 ? reinterpret_cast<GetDpiForWindowFn>(
                            reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")))
                      : nullptr;
    }();
    return pfn;
}
}  // namespace

int WindowDpi(HWND hwnd) {
    // The window's own DPI where the system keeps one per window (per-monitor
    // aware hosts); otherwise the DPI the window's DC reports, which is what
    // an unaware host is drawn for (the system stretches it from there).
    if (GetDpiForWindowFn pfn = DpiForWindowEntry())
        if (const UINT dpi = pfn(hwnd)) return static_cast<int>(dpi);
    HDC hdc = GetDC(hwnd);
    const int dpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 0;
    if (hdc) ReleaseDC(hwnd, hdc);
    return dpi > 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

namespace {

// The picture as a 32-bit DIB section rather than a device bitmap: the face
// copies into it and its copy to the screen then run as plain pixel copies;
// a device bitmap cost several times more to select and to show (Wine/X11).
HBITMAP CreateOffscreenBitmap(HDC hdc, int width, int height) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    HBITMAP hbm = width > 0 && height > 0 ? CreateDIBSection(hdc, &bi, DIB_RGB_COLORS, &pBits, nullptr, 0) : nullptr;
    return hbm ? hbm : CreateCompatibleBitmap(hdc, width, height);
}

// The memory DC goes before the bitmap selected into it: a selected bitmap
// cannot be deleted.
void ReleaseDcAndBitmap(HDC& hdc, HBITMAP& hbm) {
    if (hdc) DeleteDC(hdc);
    hdc = nullptr;
    if (hbm) DeleteObject(hbm);
    hbm = nullptr;
}

constexpr UINT_PTR kMeterHookId = 0x5650;

// A message of the meter control's that the page may answer in its place,
// handed to the dialog on the control's own thread.
struct MeterRequest {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    BOOL handled;
};

// The request the hook of this thread has out: the only pointer the page
// takes from the message (any window could send it, with any lParam).
thread_local const MeterRequest* t_pRequest = nullptr;

// Hands the request to the control's dialog; TRUE if the page answered it.
BOOL AskDialog(MeterRequest* pRequest);

UINT MeterRequestMessage() {
    static const UINT msg = RegisterWindowMessageW(L"VelnorMeterRequest");
    return msg;
}

// The meter control's paints, and each image it is given, go to its dialog
// first: the page answers them there, under the dialog's link to the page,
// so never once the page is gone. What the page leaves goes on to the static
// control.
LRESULT CALLBACK MeterHookProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR uIdSubclass,
                               DWORD_PTR /*dwRefData*/) {
    MeterRequest request = {hwnd, uMsg, wParam, FALSE};
    switch (uMsg) {
    case WM_PAINT:
    case WM_PRINTCLIENT:
        if (AskDialog(&request)) return 0;
        break;
    case STM_SETIMAGE: {
        const LRESULT previous = DefSubclassProc(hwnd, uMsg, wParam, lParam);
        AskDialog(&request);
        return previous;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, MeterHookProc, uIdSubclass);
        break;
    default:
        break;
    }
    return DefSubclassProc(hwnd, uMsg, wParam, lParam);
}

BOOL AskDialog(MeterRequest* pRequest) {
    const MeterRequest* pOuter = t_pRequest;  // a paint inside a paint
    t_pRequest = pRequest;
    SendMessageW(GetParent(pRequest->hwnd), MeterRequestMessage(), 0, reinterpret_cast<LPARAM>(pRequest));
    t_pRequest = pOuter;
    return pRequest->handled;
}
}  // namespace

void CSfPlugInPropPage::HookMeter() {
    if (!m_hwndMeter) return;
    m_bMeterHooked = SetWindowSubclass(m_hwndMeter, MeterHookProc, kMeterHookId, 0);
    m_hbmHeld = reinterpret_cast<HBITMAP>(SendMessageW(m_hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0));
    SelectPicture(m_bMeterHooked);
}

void CSfPlugInPropPage::SelectPicture(BOOL bSelect) {
    // Each selection of a bitmap makes the DC realise its font again, which
    // under Wine/X11 is a lookup in the X resources: kept selected, the
    // picture costs that once per window, not twice per frame.
    if (bSelect && !m_hbmDefault && m_hdcOffscreen && m_hbmOffscreen) {
        m_hbmDefault = SelectObject(m_hdcOffscreen, m_hbmOffscreen);
    } else if (!bSelect && m_hbmDefault) {
        SelectObject(m_hdcOffscreen, m_hbmDefault);
        m_hbmDefault = nullptr;
    }
}

BOOL CSfPlugInPropPage::OnMeterRequest(UINT uMsg, LPARAM lParam) {
    if (uMsg != MeterRequestMessage()) return FALSE;
    // The request carries a pointer: taken only from the hook on this thread.
    MeterRequest* pRequest = reinterpret_cast<MeterRequest*>(lParam);
    if (!pRequest || pRequest != t_pRequest || !m_hwndMeter || pRequest->hwnd != m_hwndMeter) return TRUE;
    if (pRequest->msg == STM_SETIMAGE) {
        m_hbmHeld = reinterpret_cast<HBITMAP>(SendMessageW(m_hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0));
        return TRUE;
    }
    // Anything but the picture the control draws itself.
    if (!m_hdcOffscreen || !m_hbmOffscreen || m_hbmHeld != m_hbmOffscreen) return TRUE;
    pRequest->handled = TRUE;
    const int width = m_rcMeter.right - m_rcMeter.left, height = m_rcMeter.bottom - m_rcMeter.top;
    SelectPicture(TRUE);
    if (pRequest->msg == WM_PAINT) {
        // Only what the window manager lets through: the DC of BeginPaint
        // is clipped to the update region and to what is visible.
        PAINTSTRUCT ps;
        if (HDC hdc = BeginPaint(m_hwndMeter, &ps)) {
            RECT rc;
            const RECT picture = {0, 0, width, height};
            if (IntersectRect(&rc, &ps.rcPaint, &picture))
                BitBlt(hdc, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, m_hdcOffscreen, rc.left, rc.top,
                       SRCCOPY);
            EndPaint(m_hwndMeter, &ps);
        }
    } else {
        BitBlt(reinterpret_cast<HDC>(pRequest->wParam), 0, 0, width, height, m_hdcOffscreen, 0, 0, SRCCOPY);
    }
    return TRUE;
}

void CSfPlugInPropPage::LoadArtwork(int dpi) {
    m_geometry = MeterGeometryForDpi(dpi);
    const ArtworkIds& ids = ArtworkFor(m_geometry.percent);
    m_hbmFace = LoadPageBitmap(ids.face);
    m_hbmPanel = LoadPageBitmap(ids.panel);
    if (m_geometry.percent != 100 && (!m_hbmFace || !m_hbmPanel)) {
        // A scale that cannot be loaded falls back to 100 %, with its own
        // geometry, so that needles still meet the marks.
        if (m_hbmFace) DeleteObject(m_hbmFace);
        if (m_hbmPanel) DeleteObject(m_hbmPanel);
        m_geometry = MeterGeometryAt(100);
        m_hbmFace = LoadPageBitmap(IDB_METER_FACE);
        m_hbmPanel = LoadPageBitmap(IDB_PANEL);
    }
    BITMAP bmFace = {};
    if (m_hbmFace) GetObjectW(m_hbmFace, sizeof bmFace, &bmFace);
    m_sizeFace = {bmFace.bmWidth, bmFace.bmHeight};
}

void CSfPlugInPropPage::CreatePanelGraphics(HWND hwnd, int dpi) {
    LoadArtwork(dpi);
    HDC hdc = GetDC(hwnd);
    m_hdcFace = CreateCompatibleDC(hdc);
    if (m_hdcFace && m_hbmFace) SelectObject(m_hdcFace, m_hbmFace);
    m_hdcPanel = CreateCompatibleDC(hdc);
    if (m_hdcPanel && m_hbmPanel) SelectObject(m_hdcPanel, m_hbmPanel);
    ReleaseDC(hwnd, hdc);

    HWND hwndMeter = GetDlgItem(hwnd, IDC_METER);
    if (!hwndMeter) return;
    m_hwndMeter = hwndMeter;

    RECT rc;
    GetWindowRect(hwndMeter, &rc);
    MapWindowPoints(HWND_DESKTOP, hwnd, reinterpret_cast<POINT*>(&rc), 2);
    BITMAP bmPanel;
    if (m_hbmPanel && GetObjectW(m_hbmPanel, sizeof bmPanel, &bmPanel)) {
        rc.right = rc.left + bmPanel.bmWidth;
        rc.bottom = rc.top + bmPanel.bmHeight;
        MoveWindow(hwndMeter, rc.left, rc.top, bmPanel.bmWidth, bmPanel.bmHeight, FALSE);
    }
    m_rcMeter = rc;
    m_bNeedlesDrawn = FALSE;  // a new picture: the panel alone
    // The control now has the picture's size. Without SS_REALSIZECONTROL it
    // would size itself to the bitmap again on every STM_SETIMAGE, a
    // SetWindowPos per frame; with it, the same-size picture is drawn 1:1.
    SetWindowLongW(hwndMeter, GWL_STYLE, GetWindowLongW(hwndMeter, GWL_STYLE) | SS_REALSIZECONTROL);

    hdc = GetDC(hwnd);
    m_hbmOffscreen = CreateOffscreenBitmap(hdc, rc.right - rc.left, rc.bottom - rc.top);
    m_hdcOffscreen = CreateCompatibleDC(hdc);
    ReleaseDC(hwnd, hdc);
    if (!m_hbmOffscreen || !m_hdcOffscreen) return;
    // The needles' pen stays selected in the picture's DC for the window's
    // life: one pen per window rather than one created and selected per frame.
    m_hPen = CreatePen(PS_SOLID, m_geometry.needleWidth, RGB(0, 0, 0));
    if (m_hPen) SelectObject(m_hdcOffscreen, m_hPen);

    // The panel goes into the picture once; paints only redraw the faces.
    SelectPicture(TRUE);
    BitBlt(m_hdcOffscreen, 0, 0, rc.right - rc.left, rc.bottom - rc.top, m_hdcPanel, 0, 0, SRCCOPY);
    SelectPicture(m_bMeterHooked);

    // The control holds the bitmap it loaded from the template; nobody else
    // does, so it is ours to free once the control lets go of it.
    m_hbmShown = reinterpret_cast<HBITMAP>(SendMessageW(hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0));
    ShowPicture(m_hbmOffscreen);
}

void CSfPlugInPropPage::RefreshMeters(HWND hwnd) {
    double level0 = 0.0, level1 = 0.0;
    if (m_pProp) m_pProp->GetLevels(&level0, &level1);
    m_levelsShown[0] = level0;
    m_levelsShown[1] = level1;
    PaintMeters(hwnd, level0, level1);
}

namespace {
// Every pixel a needle line can touch: the box of its end points, widened
// by the pen's width on each side (a wide pen's round caps reach half the
// width past the ends, and rasterisation may round a pixel further).
RECT NeedleBounds(const NeedleLine& n, int penWidth) {
    RECT rc;
    SetRect(&rc, n.pivot.x < n.tip.x ? n.pivot.x : n.tip.x, n.pivot.y < n.tip.y ? n.pivot.y : n.tip.y,
            (n.pivot.x > n.tip.x ? n.pivot.x : n.tip.x) + 1, (n.pivot.y > n.tip.y ? n.pivot.y : n.tip.y) + 1);
    InflateRect(&rc, penWidth, penWidth);
    return rc;
}
}  // namespace

void CSfPlugInPropPage::PaintMeters(HWND /*hwnd*/, double level0, double level1) {
    // The dialog's child, found by CreatePanelGraphics; it lives as long as the dialog.
    HWND hwndMeter = m_hwndMeter;
    if (!hwndMeter || !m_hdcOffscreen || !m_hbmOffscreen) return;

    const double levels[2] = {level0, level1};
    FaceUpdate updates[2] = {};
    bool anyMoved = false;
    const MeterGeometry& g = m_geometry;
    for (int face = 0; face < 2; ++face) {
        FaceUpdate& u = updates[face];
        const int left = g.margin + face * (m_sizeFace.cx + g.margin);
        SetRect(&u.face, left, g.margin, left + m_sizeFace.cx, g.margin + m_sizeFace.cy);
        u.needle = NeedleEndPoint(left, g.margin, u.face.right, LevelToScale(levels[face]), g);
        const NeedleLine& drawn = m_needlesDrawn[face];
        u.moved = !m_bNeedlesDrawn || u.needle.pivot.x != drawn.pivot.x || u.needle.pivot.y != drawn.pivot.y ||
                  u.needle.tip.x != drawn.tip.x || u.needle.tip.y != drawn.tip.y;
        if (!u.moved) continue;
        anyMoved = true;
        // Only what the old line covered and what the new one will: a
        // repaint's cost grows with its area (each pixel is copied into the
        // picture, into the window and on to the display).
        if (m_bNeedlesDrawn) {
            const RECT old = NeedleBounds(drawn, g.needleWidth);
            const RECT now = NeedleBounds(u.needle, g.needleWidth);
            // One area for both: the two boxes reach down to the pivot under
            // the face, so they always share the face's bottom edge there.
            RECT both;
            UnionRect(&both, &old, &now);
            IntersectRect(&u.erase, &both, &u.face);
            IntersectRect(&u.draw, &now, &u.face);
        } else {
            u.erase = u.draw = u.face;  // a picture without needles yet
        }
    }
    if (anyMoved) DrawFaces(updates);

    // A control that shows the picture itself draws the changed areas from
    // it; a copy, or a bitmap someone else put there, has to be replaced.
    // Hooked, the control's images are followed as it is given them, not
    // asked for on every tick.
    const HBITMAP hbmHeld = m_bMeterHooked
                                ? m_hbmHeld
                                : reinterpret_cast<HBITMAP>(SendMessageW(hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0));
    if (hbmHeld != m_hbmShown || (hbmHeld != m_hbmOffscreen && anyMoved)) {
        ShowPicture(m_hbmOffscreen);
        return;
    }
    if (anyMoved) ShowChangedAreas(updates);
}

void CSfPlugInPropPage::ShowChangedAreas(const FaceUpdate (&updates)[2]) {
    // Copied onto the control at once rather than invalidated: a paint cycle
    // (Wine) is several round trips to the window server and a pass through
    // the message queue, for a DC clipped to what is visible just as this
    // one is. Whatever is exposed still comes as a paint, drawn from the
    // same picture. Clipped to the control's own visible part, siblings
    // excluded; its attributes are not reset at release (the page changes
    // none), so the next tick's DC is not set up again: under Wine/X11 each
    // set-up asks Xlib for defaults, a file lookup on a display without a
    // resource database.
    HDC hdc = GetDCEx(m_hwndMeter, nullptr, DCX_CACHE | DCX_CLIPSIBLINGS | DCX_NORESETATTRS);
    if (!hdc) return;
    SelectPicture(TRUE);
    for (const FaceUpdate& u : updates) {
        if (!u.moved) continue;
        BitBlt(hdc, u.erase.left, u.erase.top, u.erase.right - u.erase.left, u.erase.bottom - u.erase.top,
               m_hdcOffscreen, u.erase.left, u.erase.top, SRCCOPY);
    }
    SelectPicture(m_bMeterHooked);
    ReleaseDC(m_hwndMeter, hdc);
}

void CSfPlugInPropPage::RestoreFace(const RECT& rc, const RECT& face) {
    BitBlt(m_hdcOffscreen, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, m_hdcFace, rc.left - face.left,
           rc.top - face.top, SRCCOPY);
}

void CSfPlugInPropPage::DrawFaces(const FaceUpdate (&updates)[2]) {
    SelectPicture(TRUE);
    for (int face = 0; face < 2; ++face) {
        const FaceUpdate& u = updates[face];
        if (!u.moved) continue;
        // The face image wipes out the previous needle, where it was, and
        // clears the place of the new one.
        RestoreFace(u.erase, u.face);
        // Held to the area that is repainted for it, so that no pixel of the
        // line can reach the picture without reaching the screen.
        IntersectClipRect(m_hdcOffscreen, u.draw.left, u.draw.top, u.draw.right, u.draw.bottom);
        MoveToEx(m_hdcOffscreen, u.needle.pivot.x, u.needle.pivot.y, nullptr);
        LineTo(m_hdcOffscreen, u.needle.tip.x, u.needle.tip.y);
        SelectClipRgn(m_hdcOffscreen, nullptr);
        m_needlesDrawn[face] = u.needle;
    }
    // Unless the page paints the control itself, deselected before the
    // control draws it: a bitmap may be selected into one DC at a time, and
    // the control draws it through its own.
    SelectPicture(m_bMeterHooked);
    m_bNeedlesDrawn = TRUE;
}

void CSfPlugInPropPage::ShowPicture(HBITMAP hbm) {
    // Free while the control takes it, in case the control copies it.
    const BOOL bSelected = m_hbmDefault != nullptr;
    SelectPicture(FALSE);
    HANDLE hPrev =
        reinterpret_cast<HANDLE>(SendMessageW(m_hwndMeter, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hbm)));
    SelectPicture(bSelected);
    if (hPrev && hPrev == m_hbmShown && hPrev != m_hbmOffscreen) DeleteObject(hPrev);
    // A control that copies the images it is given holds its copy, not hbm.
    m_hbmShown = hbm ? reinterpret_cast<HBITMAP>(SendMessageW(m_hwndMeter, STM_GETIMAGE, IMAGE_BITMAP, 0)) : nullptr;
}

void CSfPlugInPropPage::DestroyPanelGraphics() {
    m_hwndMeter = nullptr;  // goes with its window
    m_bNeedlesDrawn = FALSE;
    m_hbmDefault = nullptr;  // the picture leaves its DC as the DC goes
    ReleaseDcAndBitmap(m_hdcOffscreen, m_hbmOffscreen);
    if (m_hPen) DeleteObject(m_hPen);  // after the DC it was selected into
    m_hPen = nullptr;
    ReleaseDcAndBitmap(m_hdcFace, m_hbmFace);
    ReleaseDcAndBitmap(m_hdcPanel, m_hbmPanel);
}
