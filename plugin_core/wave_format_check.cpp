/*
 * Decides from a media type's raw fields whether the meter can take the stream. The length is
 * checked before a field is read, and fields are assembled from single bytes, so neither the
 * block's alignment nor the host's byte order matters.
 */
#include "wave_format_check.h"

#include <cstdint>

namespace {

// WAVEFORMATEX field offsets.
constexpr size_t kTagOffset = 0;
constexpr size_t kChannelsOffset = 2;
constexpr size_t kRateOffset = 4;
constexpr size_t kBitsOffset = 14;
// The last field read, two bytes at offset 14, ends exactly here.
constexpr size_t kMinimumBlock = 16;  // PCMWAVEFORMAT, no cbSize

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
    // Widened first, since a top byte of 128 or more would overflow int when shifted by 24.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool WaveFormatAcceptable(bool majorTypeIsAudio, bool temporalCompression, const unsigned char* format,
                          size_t formatLength) {
    if (!majorTypeIsAudio || temporalCompression) return false;
    if (!format || formatLength < kMinimumBlock) return false;
    const uint16_t channels = Le16(format + kChannelsOffset);
    if (channels != 1 && channels != 2) return false;
    const uint16_t tag = Le16(format + kTagOffset);
    const uint16_t bits = Le16(format + kBitsOffset);
    const bool pcm16 = tag == 1 && bits == 16;
    const bool float32 = tag == 3 && bits == 32;
    if (!pcm16 && !float32) return false;
    // A rate of 0 describes no stream; the engine could not time its snapshots.
    return Le32(format + kRateOffset) != 0;
}
