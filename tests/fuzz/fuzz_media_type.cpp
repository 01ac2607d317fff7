// libFuzzer target: the filter's media type acceptance on arbitrary format
// blocks. The first byte carries the media type's flags (bit 0 major type
// audio, bit 1 temporal compression, bit 2 no format block); the rest is the
// format block, handed over as a heap copy of exactly its length so
// AddressSanitizer sees any read past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "wave_format_check.h"

namespace {

// The format block as the platform lays it out (packed, little-endian).
#pragma pack(push, 1)
struct PcmFormat {
    uint16_t tag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};
#pragma pack(pop)
static_assert(sizeof(PcmFormat) == 16, "PCMWAVEFORMAT is 16 bytes");

// Written apart from the product: the block copied into the platform's
// structure, and the accepted formats as a table.
bool Oracle(bool audio, bool temporal, const uint8_t* block, size_t length) {
    if (!audio || temporal || block == nullptr || length < sizeof(PcmFormat)) return false;
    PcmFormat f;
    std::memcpy(&f, block, sizeof f);
    struct Accepted {
        uint16_t tag, bits;
    };
    static const Accepted accepted[] = {{1, 16}, {3, 32}};
    bool known = false;
    for (const Accepted& a : accepted) known = known || (f.tag == a.tag && f.bitsPerSample == a.bits);
    return known && (f.channels == 1 || f.channels == 2) && f.samplesPerSec > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool littleEndian = [] {
        const uint16_t one = 1;
        uint8_t first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }();
    Check(littleEndian);  // the oracle's memcpy assumes the platform's byte order
    if (size == 0) return 0;
    const bool audio = data[0] & 1;
    const bool temporal = data[0] & 2;
    const bool absent = data[0] & 4;
    const size_t length = size - 1;
    auto block = Exact(data + 1, length);
    const uint8_t* format = absent ? nullptr : block.get();

    const bool accepted = WaveFormatAcceptable(audio, temporal, format, length);
    Check(accepted == Oracle(audio, temporal, format, length));

    if (format && length >= 16) {
        // Only the first 16 bytes count: the same block cut to 16 bytes, in a
        // buffer of exactly that size, gets the same answer.
        auto head = Exact(format, 16);
        Check(WaveFormatAcceptable(audio, temporal, head.get(), 16) == accepted);
        // And one byte short of the minimum is always refused.
        Check(!WaveFormatAcceptable(audio, temporal, head.get(), 15));
    }
    // Nothing is ever accepted without audio, with compression or without a block.
    Check(!WaveFormatAcceptable(false, temporal, format, length));
    Check(!WaveFormatAcceptable(audio, true, format, length));
    Check(!WaveFormatAcceptable(audio, temporal, nullptr, length));
    return 0;
}
