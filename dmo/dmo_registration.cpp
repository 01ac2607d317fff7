#include "dmo_registration.h"

#include <velnor/velnor.h>

#include "dmo_headers.h"

HRESULT RegisterVelnorDmo(BOOL bRegister) {
    if (!bRegister) return DMOUnregister(CLSID_VelnorDmo, DMOCATEGORY_AUDIO_EFFECT);
    // DMOEnum matches on these, so both subtypes the meter takes are listed.
    DMO_PARTIAL_MEDIATYPE types[] = {
        {MEDIATYPE_Audio, MEDIASUBTYPE_PCM},
        {MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT},
    };
    const DWORD count = sizeof types / sizeof types[0];
    return DMORegister(L"Velnor", CLSID_VelnorDmo, DMOCATEGORY_AUDIO_EFFECT, 0, count, types, count, types);
}
