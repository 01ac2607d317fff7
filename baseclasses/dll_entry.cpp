#include "dll_entry.h"

#include <commctrl.h>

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
        // Property pages put trackbars on their dialogs; a host that never
        // initialised the common controls would get a dialog that cannot be
        // created. This only registers window classes of comctl32, which is
        // loaded (and initialised) before us as an import, so it is safe here.
        INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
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
