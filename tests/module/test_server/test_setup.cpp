#include "test_setup.h"

#include <uuids.h>

namespace {
WCHAR g_wszIn[] = L"In Pin";
WCHAR g_wszOut[] = L"Out Pin";

const AMOVIESETUP_MEDIATYPE g_testTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL},
};
// The input takes two types so that the check of per-pin type lists sees
// more than the one-type case.
const AMOVIESETUP_MEDIATYPE g_testInTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL},
};
const AMOVIESETUP_PIN g_testPins[] = {
    {g_wszIn, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Out Pin", 2, g_testInTypes},
    {g_wszOut, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"In Pin", 1, g_testTypes},
};
}  // namespace

const AMOVIESETUP_FILTER g_TestSetupFilter = {&CLSID_TestFilter, kTestFilterName, kTestFilterMerit, 2, g_testPins};
