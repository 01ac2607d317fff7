#include "dll_entry.h"

#include "factory_template.h"
#include "module_instance.h"

DWORD g_amPlatform = 0;

namespace {
void CallInitRoutines(BOOL bLoading) {
    for (int i = 0; i < g_cTemplates; ++i) {
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(bLoading, g_Templates[i].m_ClsID);
    }
}
}  // namespace

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID /*pReserved*/) {
    switch (ulReason) {
    case DLL_PROCESS_ATTACH: {
        DisableThreadLibraryCalls(hInstance);
        OSVERSIONINFOA osvi = {};
        osvi.dwOSVersionInfoSize = sizeof(osvi);
        if (GetVersionExA(&osvi)) g_amPlatform = osvi.dwPlatformId;
        g_hInst = hInstance;
        // The common controls are set up where the property page makes its
        // windows, not here under the loader lock.
        CallInitRoutines(TRUE);
        break;
    }
    case DLL_PROCESS_DETACH:
        CallInitRoutines(FALSE);
        break;
    default:
        break;
    }
    return TRUE;
}
