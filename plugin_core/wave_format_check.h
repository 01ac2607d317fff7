// Which audio formats every form of the plug-in takes (the filter's pins, the
// DMO's and the transform's stream types), decided on the raw media type
// fields so it builds and is fuzzed natively. Pure, no platform headers.
#pragma once

#include <cstddef>

// True when a media type describes a stream the meter can take: audio, not
// temporally compressed, a format block of at least 16 bytes (the
// WAVEFORMATEX fields up to wBitsPerSample; cbSize is not needed), one or two
// channels, 16-bit PCM (tag 1) or 32-bit IEEE float (tag 3), and a sample
// rate other than 0. The block is read byte by byte, little-endian, and never
// beyond its first 16 bytes; nothing else (subtype, format type, block align,
// byte rate, cbSize) is looked at.
bool WaveFormatAcceptable(bool majorTypeIsAudio, bool temporalCompression, const unsigned char* format,
                          size_t formatLength);
