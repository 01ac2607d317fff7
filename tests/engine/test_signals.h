// Deterministic test signals and buffer splits (a fixed-seed generator, so
// every platform sees the same samples).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

class TestRandom {
public:
    explicit TestRandom(uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {  // splitmix64
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
    double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)

private:
    uint64_t m_state;
};

// Noise with a slowly moving loudness and stretches of silence, so the
// envelope rises, falls and holds, in every channel differently.
inline std::vector<float> MakeFloatSignal(uint32_t frames, uint32_t channels, uint64_t seed) {
    TestRandom rng(seed);
    std::vector<float> out(size_t(frames) * channels);
    for (uint32_t n = 0; n < frames; ++n) {
        const double loud = 0.5 + 0.5 * std::sin(n * 0.0007 + seed);
        const bool silent = (n / 7000) % 5 == 3;
        for (uint32_t ch = 0; ch < channels; ++ch) {
            const double v = (rng.Unit() * 2.0 - 1.0) * loud * (1.0 + 0.3 * ch);
            out[size_t(n) * channels + ch] = silent ? 0.0f : float(v);
        }
    }
    return out;
}

inline std::vector<int16_t> MakePcm16Signal(uint32_t frames, uint32_t channels, uint64_t seed) {
    TestRandom rng(seed);
    std::vector<int16_t> out(size_t(frames) * channels);
    for (uint32_t n = 0; n < frames; ++n) {
        const bool silent = (n / 9000) % 4 == 2;
        for (uint32_t ch = 0; ch < channels; ++ch) {
            int v = int(rng.Below(65536)) - 32768;
            if ((n / 3000) % 3 == 1) v /= 16;  // quieter stretches
            out[size_t(n) * channels + ch] = silent ? int16_t(0) : int16_t(v);
        }
    }
    return out;
}

enum class SplitKind { OneBuffer, OneFramePerCall, Random };

// Buffer lengths covering `frames`, including empty buffers in random splits.
inline std::vector<uint32_t> MakeSplits(uint32_t frames, SplitKind kind, uint64_t seed) {
    std::vector<uint32_t> sizes;
    if (kind == SplitKind::OneBuffer) {
        sizes.push_back(frames);
    } else if (kind == SplitKind::OneFramePerCall) {
        sizes.assign(frames, 1u);
    } else {
        TestRandom rng(seed);
        uint32_t left = frames;
        while (left > 0) {
            uint32_t n;
            switch (rng.Below(4)) {
            case 0: n = rng.Below(4); break;           // 0 .. 3 frames
            case 1: n = rng.Below(2000); break;
            default: n = rng.Below(100001); break;     // up to 100000
            }
            if (n > left) n = left;
            sizes.push_back(n);
            left -= n;
        }
    }
    return sizes;
}
