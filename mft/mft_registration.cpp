#include "mft_registration.h"

#include <mfapi.h>

#include <velnor/velnor.h>

HRESULT RegisterVelnorTransform(BOOL bRegister) {
    if (!bRegister) return MFTUnregister(CLSID_VelnorTransform);
    // MFTEnumEx matches on these, so both subtypes the meter takes are listed.
    MFT_REGISTER_TYPE_INFO types[] = {
        {MFMediaType_Audio, MFAudioFormat_PCM},
        {MFMediaType_Audio, MFAudioFormat_Float},
    };
    const UINT32 count = sizeof types / sizeof types[0];
    wchar_t name[] = L"Velnor";
    return MFTRegister(CLSID_VelnorTransform, MFT_CATEGORY_AUDIO_EFFECT, name, 0, count, types, count, types,
                       nullptr);
}
