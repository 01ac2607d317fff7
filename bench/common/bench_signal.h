// The benchmarks' input: programme-like material (a few partials under a
// moving loudness plus noise, never silent for long, so no denormals creep
// into the state), the same for the native and the Windows benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSignalFrames = 1u << 18;  // buffers walk through this, wrapping

struct Signal {
    std::vector<float> f32[3];    // by channel count 1, 2 (index 1, 2)
    std::vector<int16_t> s16[3];
};

inline const Signal& TheSignal() {
    static const Signal s = [] {
        constexpr double kPi = 3.14159265358979323846;
        Signal out;
        uint64_t r = 12345;
        for (uint32_t ch = 1; ch <= 2; ++ch) {
            out.f32[ch].resize(size_t(kSignalFrames) * ch);
            out.s16[ch].resize(size_t(kSignalFrames) * ch);
        }
        for (uint32_t n = 0; n < kSignalFrames; ++n) {
            for (uint32_t c = 0; c < 2; ++c) {
                r = r * 6364136223846793005ull + 1442695040888963407ull;
                const double noise = double(int64_t(r >> 11) - (int64_t(1) << 52)) / double(int64_t(1) << 52);
                const double t = double(n) / kRate;
                const double loud = 0.3 + 0.25 * std::sin(2 * kPi * 0.7 * t + c);
                const double v = loud * (0.6 * std::sin(2 * kPi * 220 * t + c) +
                                         0.3 * std::sin(2 * kPi * 1375 * t) + 0.1 * noise);
                const float fv = float(v);
                const int16_t iv = int16_t(std::lrint(v * 32767.0));
                out.f32[2][size_t(n) * 2 + c] = fv;
                out.s16[2][size_t(n) * 2 + c] = iv;
                if (c == 0) {
                    out.f32[1][n] = fv;
                    out.s16[1][n] = iv;
                }
            }
        }
        return out;
    }();
    return s;
}

}  // namespace bench
