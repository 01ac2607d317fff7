/*
 * Takes pictures of a window's client area by copying its pixels into a memory bitmap and writing
 * them as PNG. Take drives this: it returns until the next slot is due, captures once, then copies
 * that file into later slots already past. m_next holds the due time and m_frames the file number,
 * and after a successful capture the two advance together.
 */
#include "snapshots.h"

#include <shlobj.h>

#include <cstdint>
#include <cwchar>
#include <vector>

#include "png_writer.h"
#include "win_owners.h"

namespace velnor_host {

bool MakeFolder(const std::wstring& dir) {
    wchar_t full[MAX_PATH * 2];
    if (!GetFullPathNameW(dir.c_str(), MAX_PATH * 2, full, nullptr)) return false;
    const int r = SHCreateDirectoryExW(nullptr, full, nullptr);
    return r == ERROR_SUCCESS || r == ERROR_ALREADY_EXISTS || r == ERROR_FILE_EXISTS;
}

bool CaptureWindow(HWND hwnd, const std::wstring& file) {
    RECT rc;
    if (!hwnd || !GetClientRect(hwnd, &rc) || rc.right <= 0 || rc.bottom <= 0) return false;
    const int w = rc.right, h = rc.bottom;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    WindowDC screen(hwnd);
    MemoryDC mem(screen.Get());
    GdiObject<HBITMAP> dib(CreateDIBSection(screen.Get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!mem.Get() || !dib.Get()) return false;
    {
        Selected into(mem.Get(), dib.Get());
        if (!BitBlt(mem.Get(), 0, 0, w, h, screen.Get(), 0, 0, SRCCOPY)) return false;
        // GDI may batch drawing calls, so the copy has to be flushed before the bitmap's memory is
        // read directly.
        GdiFlush();
    }
    std::vector<uint8_t> bgr(size_t(w) * h * 3);
    const uint8_t* src = static_cast<const uint8_t*>(bits);
    // Pixels of 4 bytes leave no padding at the row ends, so one flat index covers the image; the
    // fourth byte is dropped.
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        bgr[i * 3 + 0] = src[i * 4 + 0];
        bgr[i * 3 + 1] = src[i * 4 + 1];
        bgr[i * 3 + 2] = src[i * 4 + 2];
    }
    return SUCCEEDED(WritePngBgr24(file.c_str(), w, h, bgr.data()));
}

void Snapshots::Take(HWND window, double now) {
    if (now < m_next) return;
    const std::wstring first = FrameFile(m_frames);
    // With a step of 0.5 s, m_next at 1.0, m_frames at 2 and now at 2.2, frame 2 is captured,
    // frames 3 and 4 are copies of it, and m_next ends at 2.5.
    if (window && (UpdateWindow(window), CaptureWindow(window, first))) {
        // A late wake-up fills the slots it missed with what the window
        // shows now, so that frame k always stands for k intervals.
        for (m_next += m_step, ++m_frames; m_next <= now; m_next += m_step, ++m_frames)
            if (!CopyFileW(first.c_str(), FrameFile(m_frames).c_str(), FALSE)) return;
    }
    while (m_next <= now) m_next += m_step;
}

std::wstring Snapshots::FrameFile(int k) const {
    wchar_t name[64];
    swprintf(name, 64, L"\\frame-%04d.png", k);
    return m_dir + name;
}

}  // namespace velnor_host
