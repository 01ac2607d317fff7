// The transform's entry in Media Foundation's audio-effect category, for
// 16-bit PCM and 32-bit float in and out; self-registration adds and removes it.
#pragma once

#include <windows.h>

HRESULT RegisterVelnorTransform(BOOL bRegister);
