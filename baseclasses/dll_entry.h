// The DLL entry function of a module built on these classes; the module's
// DllMain forwards to it.
#pragma once

#include <windows.h>

#include "class_factory.h"
#include "registration.h"

// The platform id GetVersionExA reported at process attach.
extern DWORD g_amPlatform;

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pReserved);

// The module's DllMain and the four exports of a self-registering COM
// server, forwarded to the base classes; the module supplies g_Templates and
// the function that registers (TRUE) or unregisters (FALSE) it.
#define DEFINE_COM_SERVER_EXPORTS_REGISTERED_BY(registerServer)                                   \
    extern "C" {                                                                                    \
    BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {                    \
        return DllEntryPoint(hInstance, dwReason, pReserved);                                       \
    }                                                                                               \
    STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {                            \
        return BaseDllGetClassObject(rclsid, riid, ppv);                                            \
    }                                                                                               \
    STDAPI DllCanUnloadNow() { return BaseDllCanUnloadNow(); }                                      \
    STDAPI DllRegisterServer() { return registerServer(TRUE); }                                     \
    STDAPI DllUnregisterServer() { return registerServer(FALSE); }                                  \
    }

// A server whose classes are all in g_Templates.
#define DEFINE_COM_SERVER_EXPORTS DEFINE_COM_SERVER_EXPORTS_REGISTERED_BY(AMovieDllRegisterServer2)
