/*
 * Pumps messages, opens a host window, and turns bitmaps, windows and screen areas into Image
 * values to compare pixel by pixel. The readers of GDI objects all end in ReadDib, and a failed
 * read comes back as an empty Image rather than an error. CheckPicture works on such images alone:
 * it recomputes each needle from its level with NeedleEndPoint, then compares the drawn picture
 * with panel and face artwork.
 */
#include "page_test_support.h"

#include <doctest.h>

#include <cmath>
#include <cstdio>

#include "meter_scale.h"

void PumpFor(DWORD ms) {
    // The condition never holds, so the full time is spent; with ms 0 the queue is still emptied
    // once.
    PumpUntil([] { return false; }, ms);
}

bool PumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        // The queue is emptied before pred() is asked, so the condition sees the effects of
        // messages already waiting.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (pred()) return true;
        // Unsigned subtraction survives the tick counter's wrap: start 0xFFFFFFF0 and now 0x10
        // give 32 ms.
        const DWORD elapsed = GetTickCount() - start;
        // Asked once more, since another thread may have made it true after the check above.
        if (elapsed >= timeoutMs) return pred();
        // Sleeps until input arrives or the time left runs out; elapsed is below timeoutMs here,
        // so the difference cannot wrap.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    }
}

HWND CreateHostWindow(int width, int height) {
    // The static initialiser registers the class on the first call only; later windows reuse it.
    static ATOM atom = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"VelnorPageTestHost";
        return RegisterClassW(&wc);
    }();
    (void)atom;
    // WS_CLIPCHILDREN keeps the host's background erase from painting over a page parented in it.
    HWND hwnd = CreateWindowExW(0, L"VelnorPageTestHost", L"page test", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 20,
                                20, width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    return hwnd;
}

namespace {
Image ReadDib(HDC hdc, HBITMAP hbm, int w, int h) {
    Image img;
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    img.px.resize(static_cast<size_t>(w) * h);
    // GetDIBits returns the number of rows copied, so a partial read counts as failure. The bitmap
    // must not be selected into a DC during this call.
    if (GetDIBits(hdc, hbm, 0, static_cast<UINT>(h), img.px.data(), &bi, DIB_RGB_COLORS) != h) return Image();
    // The top byte of a BI_RGB pixel carries no colour; clearing it lets whole values be compared,
    // as with kBlack.
    for (uint32_t& p : img.px) p &= 0x00FFFFFFu;
    img.width = w;
    img.height = h;
    return img;
}
}  // namespace

Image ReadBitmap(HBITMAP hbm) {
    BITMAP bm;
    if (!hbm || !GetObjectW(hbm, sizeof bm, &bm)) return Image();
    HDC hdc = GetDC(nullptr);
    Image img = ReadDib(hdc, hbm, bm.bmWidth, bm.bmHeight);
    ReleaseDC(nullptr, hdc);
    return img;
}

Image CaptureWindow(HWND hwnd) {
    RECT rc;
    GetWindowRect(hwnd, &rc);
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    HDC hdcScreen = GetDC(nullptr);
    HDC hdcMem = CreateCompatibleDC(hdcScreen);
    // Made from the screen DC, because a fresh memory DC holds a monochrome bitmap and would yield
    // a monochrome one.
    HBITMAP hbm = CreateCompatibleBitmap(hdcScreen, w, h);
    HGDIOBJ old = SelectObject(hdcMem, hbm);
    const BOOL ok = PrintWindow(hwnd, hdcMem, 0);
    // Deselected before ReadDib, as GetDIBits requires.
    SelectObject(hdcMem, old);
    Image img = ok ? ReadDib(hdcScreen, hbm, w, h) : Image();
    DeleteObject(hbm);
    DeleteDC(hdcMem);
    ReleaseDC(nullptr, hdcScreen);
    return img;
}

Image CaptureScreen(HWND hwnd, bool clientOnly) {
    RECT rc;
    if (clientOnly) {
        GetClientRect(hwnd, &rc);
        // Converts both corners, passed as two points, from client to screen coordinates.
        MapWindowPoints(hwnd, HWND_DESKTOP, reinterpret_cast<POINT*>(&rc), 2);
    } else {
        GetWindowRect(hwnd, &rc);
    }
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    HDC hdcScreen = GetDC(nullptr);
    HDC hdcMem = CreateCompatibleDC(hdcScreen);
    HBITMAP hbm = CreateCompatibleBitmap(hdcScreen, w, h);
    HGDIOBJ old = SelectObject(hdcMem, hbm);
    const BOOL ok = BitBlt(hdcMem, 0, 0, w, h, hdcScreen, rc.left, rc.top, SRCCOPY);
    SelectObject(hdcMem, old);
    Image img = ok ? ReadDib(hdcScreen, hbm, w, h) : Image();
    DeleteObject(hbm);
    DeleteDC(hdcMem);
    ReleaseDC(nullptr, hdcScreen);
    return img;
}

Image Crop(const Image& img, int x, int y, int w, int h) {
    Image out;
    // A rectangle partly outside is refused, not clipped: x 380 and w 20 on a 390 pixel wide image
    // give an empty Image.
    if (x < 0 || y < 0 || x + w > img.width || y + h > img.height) return out;
    out.width = w;
    out.height = h;
    out.px.resize(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) out.px[static_cast<size_t>(j) * w + i] = img.At(x + i, y + j);
    return out;
}

Image LoadResourceImage(HINSTANCE hModule, int id) {
    HBITMAP hbm = static_cast<HBITMAP>(LoadImageW(hModule, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    Image img = ReadBitmap(hbm);
    if (hbm) DeleteObject(hbm);
    return img;
}

bool SavePpm(const Image& img, const char* pPath) {
    // Binary mode, or a colour byte of 10 would be expanded to two bytes on Windows.
    FILE* f = std::fopen(pPath, "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    for (uint32_t p : img.px) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, f);
    }
    // Closing flushes the buffer, so a write that fails there is reported too.
    return std::fclose(f) == 0;
}

double DistanceToSegment(double px, double py, NeedleLine n) {
    const double ax = n.pivot.x, ay = n.pivot.y, bx = n.tip.x, by = n.tip.y;
    const double dx = bx - ax, dy = by - ay;
    // Position of the point's projection along the needle, 0 at the pivot and 1 at the tip. Pivot
    // and tip must differ, or this divides by zero.
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    // Beyond an end, distance is measured to that end: for pivot (100,170), tip (100,30) and point
    // (103,20), t is 1.07, held at 1, giving about 10.4.
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

bool BlackNear(const Image& img, int x, int y, int r) {
    for (int j = y - r; j <= y + r; ++j)
        for (int i = x - r; i <= x + r; ++i)
            if (i >= 0 && j >= 0 && i < img.width && j < img.height && img.At(i, j) == kBlack) return true;
    return false;
}

// Checks one picture of the panel against the artwork: outside the faces
// the panel as loaded, inside each face the face artwork except along that
// face's needle, and the needle drawn along its whole visible length.
void CheckPicture(const Image& off, const Image& panel, const Image& face, const double (&levels)[2]) {
    REQUIRE(off.width == 390);
    REQUIRE(off.height == 166);
    REQUIRE(panel.width == 390);
    REQUIRE(face.width == 180);
    REQUIRE(face.height == 146);
    CheckPicture(off, panel, face, levels, kFaces);
}

void CheckPicture(const Image& off, const Image& panel, const Image& face, const double (&levels)[2],
                  const FaceRect (&faces)[2], int pivotDrop, int needleLength) {
    REQUIRE(off.width == panel.width);
    REQUIRE(off.height == panel.height);
    // Only the first face is measured, yet the same artwork is indexed for both, so both faces
    // must have this size.
    REQUIRE(face.width == faces[0].right - faces[0].left);
    REQUIRE(face.height == faces[0].bottom - faces[0].top);
    MeterGeometry g = MeterGeometryAt(100);
    g.pivotDrop = pivotDrop;
    g.needleLength = needleLength;
    int outsideChanged = 0;
    int stray[2] = {0, 0}, changed[2] = {0, 0};
    NeedleLine needles[2];
    for (int f = 0; f < 2; ++f)
        needles[f] = NeedleEndPoint(faces[f].left, faces[f].top, faces[f].right, LevelToScale(levels[f]), g);
    for (int y = 0; y < off.height; ++y) {
        for (int x = 0; x < off.width; ++x) {
            int f = faces[0].Contains(x, y) ? 0 : (faces[1].Contains(x, y) ? 1 : -1);
            if (f < 0) {
                if (off.At(x, y) != panel.At(x, y)) ++outsideChanged;
                continue;
            }
            if (off.At(x, y) == face.At(x - faces[f].left, y - faces[f].top)) continue;
            // A differing pixel must be black and near the needle: within 2 pixels for length 140,
            // 3 for length 210.
            ++changed[f];
            // The pen is about a hundredth of the needle's length wide.
            if (off.At(x, y) != kBlack || DistanceToSegment(x, y, needles[f]) > 2.0 * needleLength / 140.0)
                ++stray[f];
        }
    }
    CHECK(outsideChanged == 0);
    for (int f = 0; f < 2; ++f) {
        CAPTURE(f);
        CAPTURE(levels[f]);
        CHECK(stray[f] == 0);
        // Without this a face with no needle drawn would pass the stray check.
        CHECK(changed[f] > 30);
        // Black along the needle wherever it crosses the face (1 px slack).
        const NeedleLine& n = needles[f];
        int samples = 0, missing = 0;
        for (int k = 0; k <= 100; ++k) {
            const int x = n.pivot.x + (n.tip.x - n.pivot.x) * k / 100;
            const int y = n.pivot.y + (n.tip.y - n.pivot.y) * k / 100;
            const FaceRect& r = faces[f];
            // The pivot can lie below the face: at 100 % it is at y 170 and the face ends at 156,
            // so an upright needle is sampled only from k = 11.
            if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) continue;
            ++samples;
            if (!BlackNear(off, x, y, 1)) ++missing;
        }
        // Ensures that enough points were tested for a zero missing count to mean something.
        CHECK(samples > 20);
        CHECK(missing == 0);
    }
}

