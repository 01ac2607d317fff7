#include "velnor_setup.h"

#include <uuids.h>

#include <velnor/velnor.h>

namespace {
// Writable arrays: the mapper's pin record takes a non-const name.
WCHAR g_wszInput[] = L"Input";
WCHAR g_wszOutput[] = L"Output";

// Any audio subtype: what a pin accepts on connection is narrower, the
// registration only lets graph building consider the filter for audio.
const AMOVIESETUP_MEDIATYPE g_velnorMediaType = {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL};

const AMOVIESETUP_PIN g_velnorPins[] = {
    {g_wszInput, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 1, &g_velnorMediaType},
    {g_wszOutput, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1, &g_velnorMediaType},
};
}  // namespace

// MERIT_DO_NOT_USE: intelligent connect never inserts a meter on its own;
// hosts add it explicitly.
const AMOVIESETUP_FILTER g_VelnorSetupFilter = {&CLSID_Velnor, L"Velnor", 0x00200000, 2, g_velnorPins};
