#include "page_test_support.h"

void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms);
}

bool PumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (pred()) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return pred();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    }
}

HWND CreateHostWindow(int width, int height) {
    static ATOM atom = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"VelnorPageTestHost";
        return RegisterClassW(&wc);
    }();
    (void)atom;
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
    if (GetDIBits(hdc, hbm, 0, static_cast<UINT>(h), img.px.data(), &bi, DIB_RGB_COLORS) != h) return Image();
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
    HBITMAP hbm = CreateCompatibleBitmap(hdcScreen, w, h);
    HGDIOBJ old = SelectObject(hdcMem, hbm);
    const BOOL ok = PrintWindow(hwnd, hdcMem, 0);
    SelectObject(hdcMem, old);
    Image img = ok ? ReadDib(hdcScreen, hbm, w, h) : Image();
    DeleteObject(hbm);
    DeleteDC(hdcMem);
    ReleaseDC(nullptr, hdcScreen);
    return img;
}

Image CaptureScreen(HWND hwnd) {
    RECT rc;
    GetWindowRect(hwnd, &rc);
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
    if (x < 0 || y < 0 || x + w > img.width || y + h > img.height) return out;
    out.width = w;
    out.height = h;
    out.px.resize(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) out.px[static_cast<size_t>(j) * w + i] = img.At(x + i, y + j);
    return out;
}
