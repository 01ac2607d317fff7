/*
 * Runs rectified samples through two second-order filter sections in series and writes the peak of
 * the second one's output for each snapshot interval. Both entry points share one template that
 * differs only in sample type. Filter history lives in the caller's ring and position, so
 * consecutive calls continue one stream, while the snapshot grid and the peaks start afresh with
 * each call.
 */
#include "envelope_ring_form.h"

#include "envelope_common.h"

namespace {

using envelope_detail::Narrowed;
using envelope_detail::Rectified;

// Returns the number of entries written. With no frames, channels or rate it returns 0 and leaves
// the ring and its position untouched.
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
    // Starting at fs - 1 makes the first frame close an entry. At 48000 Hz and 60 snapshots a
    // second, entries close at frames 0, 800 and 1600.
    int64_t tickAccumulator = fs - 1;
    double runningMax[2] = {0.0, 0.0};
    int pos = *job.ringPos;
    const Sample* frame = samples;
    for (uint32_t n = 0; n < frames; ++n, frame += channels) {
        // Moving the base by one ages the history without copying: x written at B + 2 is read as B
        // + 1 in the next frame and B + 0 in the one after.
        pos = (pos + 1) & kEnvelopeRingMask;
        for (uint32_t ch = 0; ch < metered; ++ch) {
            const double x = Rectified(frame[ch]);
            const int B = pos + kSlotsPerChannel * static_cast<int>(ch);
            s[(B + 2) & kEnvelopeRingMask] = x;
            // Keep the order of the terms: floating-point sums round differently when reordered,
            // and the results are compared bit for bit.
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
            // When the entries run out, filtering goes on so that the ring stays right for the
            // next call.
            if (written < job.entryCount) {
                job.entries[written].left = Narrowed(runningMax[0]);
                job.entries[written].right = Narrowed(runningMax[1]);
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

uint32_t RunEnvelopeReferencePcm16(const EnvelopeJob& job, const int16_t* samples) {
    return RunEnvelope(job, samples);
}

uint32_t RunEnvelopeReferenceFloat32(const EnvelopeJob& job, const float* samples) {
    return RunEnvelope(job, samples);
}
