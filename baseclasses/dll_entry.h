// The DLL entry function of a module built on these classes; the module's
// DllMain forwards to it.
#pragma once

#include <windows.h>

// The platform id GetVersionExA reported at process attach.
extern DWORD g_amPlatform;

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pReserved);
