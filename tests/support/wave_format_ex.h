// The wave formats the tests feed Velnor: 16-bit PCM or 32-bit float, with
// the block alignment and byte rate computed as a writer must.
#pragma once

#include <windows.h>
#include <mmreg.h>

namespace velnor_test {

inline WAVEFORMATEX MakeWaveFormat(WORD tag, WORD channels, DWORD rate) {
    WAVEFORMATEX w = {};
    w.wFormatTag = tag;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = tag == WAVE_FORMAT_PCM ? 16 : 32;
    w.nBlockAlign = WORD(channels * w.wBitsPerSample / 8);
    w.nAvgBytesPerSec = w.nBlockAlign * rate;
    w.cbSize = 0;
    return w;
}

}  // namespace velnor_test
