// The DLL: its class table, entry function and exports.
#include <windows.h>

#include <velnor/velnor.h>

#include "dll_entry.h"
#include "dmo_registration.h"
#include "mft_registration.h"
#include "sf_media_object.h"
#include "sf_plugin.h"
#include "sf_plugin_prop_page.h"
#include "sf_transform.h"
#include "velnor_setup.h"

CFactoryTemplate g_Templates[] = {
    {L"Velnor", &CLSID_Velnor, CSfPlugIn::CreateInstance, nullptr, &g_VelnorSetupFilter},
    {L"Velnor Property Page", &CLSID_VelnorPropertyPage, CSfPlugInPropPage::CreateInstance, nullptr, nullptr},
    {L"Velnor DMO", &CLSID_VelnorDmo, CreateMeterObject<CSfMediaObject>, nullptr, nullptr},
    {L"Velnor Transform", &CLSID_VelnorTransform, CreateMeterObject<CSfTransform>, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

// The class keys first, so every category entry names a class that exists;
// on the way out the category entries go first.
HRESULT RegisterVelnor(BOOL bRegister) {
    if (!bRegister) {
        const HRESULT hrDmo = RegisterVelnorDmo(FALSE);
        const HRESULT hrMft = RegisterVelnorTransform(FALSE);
        const HRESULT hr = AMovieDllRegisterServer2(FALSE);
        if (FAILED(hr)) return hr;
        return FAILED(hrDmo) ? hrDmo : FAILED(hrMft) ? hrMft : S_OK;
    }
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    if (SUCCEEDED(hr)) hr = RegisterVelnorDmo(TRUE);
    if (SUCCEEDED(hr)) hr = RegisterVelnorTransform(TRUE);
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace

DEFINE_COM_SERVER_EXPORTS_REGISTERED_BY(RegisterVelnor)
