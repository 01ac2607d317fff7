// What every form of the envelope kernel shares: how a sample is read, how
// an entry is narrowed, the history read from the ring at the start of a
// call and the ring written back at its end, exactly as the memory-ring
// recurrence leaves it. Included by the kernel sources only.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "envelope.h"

namespace envelope_detail {

// 2^-15: a 16-bit sample of -32768 reads as exactly 1.0 full scale.
constexpr double kPcm16Scale = 0.000030517578125;
constexpr double kFloatMax = FLT_MAX;

inline double Rectified(int16_t s) { return std::fabs(static_cast<double>(s) * kPcm16Scale); }
// A float that is not finite (NaN, an infinity) carries no level; it is read
// as full scale, what a renderer's clipping plays for an infinity, so a
// broken stream shows at the top of the scale instead of as silence, and no
// NaN or infinity ever enters the state. Every finite float is read as it is.
inline double Rectified(float s) {
    const double x = std::fabs(static_cast<double>(s));
    return x <= kFloatMax ? x : 1.0;
}

// An entry as a float: the envelope of the largest floats overshoots the
// float range (by the step response's 10.8 %), so it is held at FLT_MAX
// there. Written as MINPD (m, FLT_MAX) computes it, a NaN giving FLT_MAX.
inline float Narrowed(double m) { return static_cast<float>(m < kFloatMax ? m : kFloatMax); }

inline double& Slot(double* ring, int index) { return ring[index & kEnvelopeRingMask]; }

// The magnitude that the ring keeps for a sample of this run: a run that
// reads samples unchecked only writes the ring once they proved finite.
template <bool kChecked>
inline double RingValue(float s) { return kChecked ? Rectified(s) : std::fabs(static_cast<double>(s)); }
template <bool kChecked>
inline double RingValue(int16_t s) { return Rectified(s); }

// Slots that the memory-ring form leaves holding channel 0's input from
// frames further back than the nine-slot windows: one channel's windows
// cover 9 slots, so 55 slots keep x of lags 3..57; with both channels the
// windows cover 18 slots, so 46 slots keep x of lags 3..48.
constexpr uint32_t TrailLags(uint32_t meteredChannels) { return meteredChannels == 2 ? 48 : 57; }

// One channel's history as the ring holds it before the call's first frame:
// lag 0 is the frame before it.
struct ChannelHistory {
    double x[2];       // x at lags 0, 1
    double y1[3];      // section 1 output at lags 0, 1, 2
    double y2[3];      // section 2 output at lags 0, 1, 2
};

inline ChannelHistory ReadHistory(const double* ring, int pos, uint32_t ch) {
    const int b = pos + kSlotsPerChannel * static_cast<int>(ch);
    auto at = [&](int k) { return ring[(b + k) & kEnvelopeRingMask]; };
    return {{at(2), at(1)}, {at(5), at(4), at(3)}, {at(8), at(7), at(6)}};
}

// The section outputs of a call's last three frames, by lag (0: the last
// frame) and channel.
struct RingTail {
    double y1[3][2];
    double y2[3][2];
};

// The oldest lag of the trail (channel 0's input behind the windows, lags
// firstLag down to 3, in ascending slots) after a call of `frames` frames.
inline uint32_t TrailFirstLag(uint32_t metered, uint32_t frames) {
    return TrailLags(metered) < frames - 1 ? TrailLags(metered) : frames - 1;
}

// Writes back what the memory-ring form leaves in the ring after `frames`
// (at least 1) frames from position pos0: at the final base, each channel's
// nine-slot window (lags 0..2), and behind it channel 0's input of older
// frames (the trail; kTrail false: the caller writes it). Only frames of
// this call write. Returns the new position.
template <bool kChecked, bool kTrail = true, class Sample>
int WriteBackRing(double* ring, int pos0, const Sample* samples, uint32_t frames, uint32_t stride,
                  uint32_t metered, const RingTail& tail) {
    const int pos = static_cast<int>((static_cast<uint32_t>(pos0) + frames) & kEnvelopeRingMask);
    const uint32_t lastLag = frames - 1;
    if constexpr (kTrail) {
        // (Walking a pointer: an index times the stride costs a multiply a slot.)
        const uint32_t firstLag = TrailFirstLag(metered, frames);
        const Sample* trail = samples + static_cast<size_t>(frames - 1 - firstLag) * stride;
        for (uint32_t lag = firstLag; lag >= 3; --lag, trail += stride) {
            Slot(ring, pos + 2 - static_cast<int>(lag)) = RingValue<kChecked>(*trail);
        }
    }
    for (uint32_t lag = 0; lag <= 2 && lag <= lastLag; ++lag) {
        const Sample* f = samples + static_cast<size_t>(frames - 1 - lag) * stride;
        const int base = pos - static_cast<int>(lag);
        for (uint32_t ch = 0; ch < metered; ++ch) {
            const int b = base + kSlotsPerChannel * static_cast<int>(ch);
            Slot(ring, b + 2) = RingValue<kChecked>(f[ch]);
            Slot(ring, b + 5) = tail.y1[lag][ch];
            Slot(ring, b + 8) = tail.y2[lag][ch];
        }
    }
    return pos;
}

// For 16-bit input a power-of-two scale can move from every input value onto
// the three input coefficients of section 1: b * (|s| scale) and (b scale) *
// |s| are the same real number, so they round to the same double, as long as
// b scale and the x history read back from the ring (times 1 / scale) are
// exact. True when they are; it saves one multiply per frame.
inline bool ScalesExactly(double v, double scale, double unscale) { return (v * scale) * unscale == v; }

inline bool FoldsScale(const EnvelopeJob& job, double scale, double unscale) {
    const BiquadCoeffs& c = *job.section1;
    if (!ScalesExactly(c.b0, scale, unscale) || !ScalesExactly(c.b1, scale, unscale) ||
        !ScalesExactly(c.b2, scale, unscale)) {
        return false;
    }
    // The x history the first two frames read (NaN fails, and so falls back).
    const uint32_t metered = job.channels < 2 ? job.channels : 2;
    for (uint32_t ch = 0; ch < metered; ++ch) {
        for (int k = 1; k <= 2; ++k) {
            const double v = job.ring[(*job.ringPos + k + kSlotsPerChannel * static_cast<int>(ch)) & kEnvelopeRingMask];
            // |s| 2^-15 times the loop's unscale, exact and back.
            if (!ScalesExactly(v, unscale, scale)) {
                return false;
            }
        }
    }
    return true;
}

// The 60 Hz grid of one call: frames are run from tick to tick in stretches,
// and the accumulator ends where the per-frame form (+60, and -fs on
// reaching fs) leaves it. run(count) runs count frames; close() writes the
// entry of a tick and starts the next maximum.
struct TickGrid {
    int64_t fs;
    int64_t accumulator;
    explicit TickGrid(uint32_t rate) : fs(rate), accumulator(static_cast<int64_t>(rate) - 1) {}

    template <class Run, class Close>
    void Advance(uint64_t count, Run&& run, Close&& close) {
        while (count != 0) {
            const int64_t need = fs - accumulator;
            const uint64_t toTick = need <= 0 ? 1 : (static_cast<uint64_t>(need) + 59) / 60;
            if (toTick > count) {
                run(count);
                accumulator += 60 * static_cast<int64_t>(count);
                return;
            }
            run(toTick);
            count -= toTick;
            accumulator += 60 * static_cast<int64_t>(toTick) - fs;
            close();
        }
    }
};

// The forms' entry points (envelope.cpp, envelope_avx.cpp). An unchecked
// float run returns false, having written entries but neither the ring nor
// its position, when it met a sample that is not finite; the caller then
// runs the buffer checked.
bool RunAvxPcm16(const EnvelopeJob& job, const int16_t* samples, uint32_t& written);
bool RunAvxFloat32(const EnvelopeJob& job, const float* samples, uint32_t& written);

}  // namespace envelope_detail
