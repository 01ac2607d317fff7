// The DMO's entry in the audio-effect category, for 16-bit PCM and 32-bit
// float in and out; self-registration adds and removes it.
#pragma once

#include <windows.h>

HRESULT RegisterVelnorDmo(BOOL bRegister);
