#include "envelope.h"

#include <cmath>
#include <cstddef>
#include <limits>

uint32_t SnapshotEntryCount(uint32_t frames, uint32_t sampleRateHz) {
    if (sampleRateHz == 0) {
        return 0;
    }
    // Wraps for buffers of more than 2^32/60 frames; the kernel never writes
    // more than this count, so a wrapped count only loses snapshots.
    return (sampleRateHz - 1u + 60u * frames) / sampleRateHz;
}

namespace {

// 2^-15: a 16-bit sample of -32768 reads as exactly 1.0 full scale.
constexpr double kPcm16Scale = 0.000030517578125;

inline double Rectified(int16_t s) { return std::fabs(static_cast<double>(s) * kPcm16Scale); }
inline double Rectified(float s) { return std::fabs(static_cast<double>(s)); }

template <class Sample>
uint32_t RunEnvelope(const EnvelopeJob& job, const Sample* samples) {
    const uint32_t frames = job.frames;
    const uint32_t channels = job.channels;
    uint32_t written = 0;
    if (frames == 0 || channels == 0 || job.sampleRateHz == 0) {
        return written;
    }
    // Coefficients loaded once per call; the loop below touches only locals,
    // the ring and the entries.
    const BiquadCoeffs c1 = *job.section1;
    const BiquadCoeffs c2 = *job.section2;
    double* const s = job.ring;
    const uint32_t metered = channels < 2 ? channels : 2;
    // Signed 64-bit so that no rate up to 2^32 - 1 can overflow the grid.
    const int64_t fs = job.sampleRateHz;
    int64_t tickAccumulator = fs - 1;
    double runningMax[2] = {0.0, 0.0};
    int pos = *job.ringPos;
    const Sample* frame = samples;
    for (uint32_t n = 0; n < frames; ++n, frame += channels) {
        pos = (pos + 1) & kEnvelopeRingMask;
        for (uint32_t ch = 0; ch < metered; ++ch) {
            const double x = Rectified(frame[ch]);
            const int B = pos + kSlotsPerChannel * static_cast<int>(ch);
            s[(B + 2) & kEnvelopeRingMask] = x;
            const double y1 = c1.b1 * s[(B + 1) & kEnvelopeRingMask] + c1.b0 * x +
                              c1.b2 * s[(B + 0) & kEnvelopeRingMask] +
                              c1.fb1 * s[(B + 4) & kEnvelopeRingMask] +
                              c1.fb2 * s[(B + 3) & kEnvelopeRingMask];
            s[(B + 5) & kEnvelopeRingMask] = y1;
            const double y2 = c2.b1 * s[(B + 4) & kEnvelopeRingMask] + c2.b0 * y1 +
                              c2.b2 * s[(B + 3) & kEnvelopeRingMask] +
                              c2.fb1 * s[(B + 7) & kEnvelopeRingMask] +
                              c2.fb2 * s[(B + 6) & kEnvelopeRingMask];
            s[(B + 8) & kEnvelopeRingMask] = y2;
            // "Not less than" rather than a plain max: a NaN envelope wins and
            // shows, where std::max would drop it.
            if (!(y2 < runningMax[ch])) {
                runningMax[ch] = y2;
            }
        }
        tickAccumulator += kSnapshotsPerSecond;
        if (tickAccumulator >= fs) {
            tickAccumulator -= fs;
            if (written < job.entryCount) {
                job.entries[written].left = static_cast<float>(runningMax[0]);
                job.entries[written].right = static_cast<float>(runningMax[1]);
                ++written;
                runningMax[0] = 0.0;
                runningMax[1] = 0.0;
            }
        }
    }
    *job.ringPos = pos;
    return written;
}

}  // namespace

uint32_t RunEnvelopePcm16(const EnvelopeJob& job, const int16_t* samples) {
    return RunEnvelope(job, samples);
}

uint32_t RunEnvelopeFloat32(const EnvelopeJob& job, const float* samples) {
    return RunEnvelope(job, samples);
}

int32_t ReadoutIndex(int64_t elapsedCounts, int64_t countsPerSecond, int32_t entryCount) {
    if (entryCount <= 0) {
        return -1;
    }
    const int32_t last = entryCount - 1;
    if (countsPerSecond <= 0) {
        return 0;  // no usable clock: the first snapshot
    }
    // elapsed * 60 would overflow beyond these bounds; the clamp decides there.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kSnapshotsPerSecond;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / kSnapshotsPerSecond;
    if (elapsedCounts > kMax) {
        return last;
    }
    if (elapsedCounts < kMin) {
        return 0;
    }
    const int64_t q = elapsedCounts * kSnapshotsPerSecond / countsPerSecond;
    if (q < 0) {
        return 0;
    }
    if (q >= last) {
        return last;
    }
    return static_cast<int32_t>(q);
}
