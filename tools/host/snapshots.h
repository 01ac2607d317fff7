// PNG frames of the meter window at a steady interval, for the demo's
// animation: frame-0000.png, frame-0001.png, ... in the folder given;
// frame k shows the window k intervals into the run (or just after).
#pragma once

#include <windows.h>

#include <string>

namespace velnor_host {

// Creates the folder (and its parents); false when it cannot.
bool MakeFolder(const std::wstring& dir);

// What the window's client area shows on screen, controls and all, as a PNG.
bool CaptureWindow(HWND hwnd, const std::wstring& file);

class Snapshots {
public:
    Snapshots(const std::wstring& dir, int intervalMs) : m_dir(dir), m_step(intervalMs / 1000.0) {}
    double Next() const { return m_next; }
    // Captures the window once `now` has reached the next frame's time.
    void Take(HWND window, double now);
    int Frames() const { return m_frames; }

private:
    std::wstring FrameFile(int k) const;

    std::wstring m_dir;
    double m_step;
    double m_next = 0.0;
    int m_frames = 0;
};

}  // namespace velnor_host
