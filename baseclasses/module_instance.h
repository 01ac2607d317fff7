// The module handle: where resources are loaded from and whose path is
// registered. Set at process attach of the DLL; a test program that links
// the classes statically sets it to its own module.
#pragma once

#include <windows.h>

extern HINSTANCE g_hInst;
