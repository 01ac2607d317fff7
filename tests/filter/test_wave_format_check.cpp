// The media type acceptance rules on raw format blocks: every block sits in a
// heap array of exactly its length (ASan sees a read past it natively), and
// at an odd address, since a media type's format block need not be aligned.
#include <doctest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wave_format_check.h"

namespace {

std::vector<unsigned char> Block(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t length) {
    std::vector<unsigned char> b(length < 18 ? 18 : length, 0xCD);
    auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
    put16(0, tag);
    put16(2, channels);
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(rate >> (8 * i));
    // nAvgBytesPerSec, nBlockAlign and cbSize stay 0xCD..: never looked at.
    put16(14, bits);
    b.resize(length);
    return b;
}

bool Accepts(const std::vector<unsigned char>& block, bool audio = true, bool temporal = false) {
    // One spare byte in front puts the block at an odd address.
    std::unique_ptr<unsigned char[]> mem(new unsigned char[block.size() + 1]);
    if (!block.empty()) std::memcpy(mem.get() + 1, block.data(), block.size());
    return WaveFormatAcceptable(audio, temporal, mem.get() + 1, block.size());
}

}  // namespace

TEST_CASE("16-bit PCM and 32-bit float, mono or stereo, at any rate but 0; nothing else") {
    struct Case {
        const char* what;
        uint16_t tag, channels;
        uint32_t rate;
        uint16_t bits;
        size_t length;
        bool want;
    };
    const Case cases[] = {
        {"pcm16 mono", 1, 1, 44100, 16, 18, true},
        {"pcm16 stereo, 16-byte block", 1, 2, 8000, 16, 16, true},
        {"float32 stereo", 3, 2, 96000, 32, 18, true},
        {"float32 mono, rate 1", 3, 1, 1, 32, 16, true},
        {"rate 2^32-1", 1, 2, 0xFFFFFFFFu, 16, 18, true},
        {"extensible block length, pcm16", 1, 2, 48000, 16, 40, true},
        {"pcm8", 1, 2, 44100, 8, 18, false},
        {"pcm24", 1, 2, 44100, 24, 18, false},
        {"pcm32", 1, 2, 44100, 32, 18, false},
        {"float64", 3, 2, 44100, 64, 18, false},
        {"float16", 3, 2, 44100, 16, 18, false},
        {"3 channels", 1, 3, 44100, 16, 18, false},
        {"0 channels", 1, 0, 44100, 16, 18, false},
        {"channels 0x0101 (a byte-order slip reads 1)", 1, 0x0101, 44100, 16, 18, false},
        {"tag 0x0101", 0x0101, 2, 44100, 16, 18, false},
        {"bits 0x1010", 1, 2, 44100, 0x1010, 18, false},
        {"extensible", 0xFFFE, 2, 44100, 16, 40, false},
        {"15-byte block", 1, 2, 44100, 16, 15, false},
        {"empty block", 1, 2, 44100, 16, 0, false},
        {"rate 0", 1, 2, 0, 16, 18, false},
        {"rate 256 only in its second byte", 1, 2, 256, 16, 18, true},
        {"rate 2^24 only in its top byte", 1, 2, 1u << 24, 16, 16, true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(Accepts(Block(c.tag, c.channels, c.rate, c.bits, c.length)) == c.want);
    }
}

TEST_CASE("a good block is refused for any other major type, with temporal compression, or absent") {
    const auto good = Block(1, 2, 44100, 16, 18);
    CHECK(Accepts(good));
    CHECK_FALSE(Accepts(good, false, false));
    CHECK_FALSE(Accepts(good, true, true));
    CHECK_FALSE(WaveFormatAcceptable(true, false, nullptr, 18));
}
