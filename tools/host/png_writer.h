// PNG files through the Windows Imaging Component.
#pragma once

#include <windows.h>

#include <cstdint>

// Writes a 24-bit PNG from top-down rows of blue, green, red bytes, tightly packed.
// COM must be initialised on the calling thread.
HRESULT WritePngBgr24(const wchar_t* path, int width, int height, const uint8_t* bgr);
