// The DLL: its class table, entry function and exports.
#include <windows.h>

#include <velnor/velnor.h>

#include "dll_entry.h"
#include "sf_plugin.h"
#include "sf_plugin_prop_page.h"
#include "velnor_setup.h"

CFactoryTemplate g_Templates[] = {
    {L"Velnor", &CLSID_Velnor, CSfPlugIn::CreateInstance, nullptr, &g_VelnorSetupFilter},
    {L"Velnor Property Page", &CLSID_VelnorPropertyPage, CSfPlugInPropPage::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DEFINE_COM_SERVER_EXPORTS
