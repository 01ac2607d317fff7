#include "envelope_rest.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <emmintrin.h>

#include "envelope_common.h"

namespace envelope_detail {
namespace {

inline uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline bool IsZero(int16_t s) { return s == 0; }
inline bool IsZero(float s) {
    uint32_t b;
    std::memcpy(&b, &s, sizeof b);
    return (b & 0x7fffffffu) == 0;  // +0.0 or -0.0: both read as +0.0
}

// Whether any of `blocks` 64-byte blocks has one of the bits of `mask` set.
inline bool AnyBits(const unsigned char* p, size_t blocks, __m128i mask) {
    for (size_t b = 0; b < blocks;) {
        const size_t end = blocks - b > 32 ? b + 32 : blocks;  // 2 KiB, then a test
        __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
        for (; b < end; ++b, p += 64) {
            a0 = _mm_or_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            a1 = _mm_or_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
            a2 = _mm_or_si128(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
            a3 = _mm_or_si128(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
        }
        const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3)), mask);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff) {
            return true;
        }
    }
    return false;
}

// The bits that make a sample not zero: a float's but its sign (-0.0 reads
// as +0.0), all of a 16-bit sample's.
inline __m128i NonZeroBits(float) { return _mm_set1_epi32(0x7fffffff); }
inline __m128i NonZeroBits(int16_t) { return _mm_set1_epi32(-1); }

// Every metered sample zero; a buffer of audio leaves at its first block.
template <class Sample>
bool MeteredSilent(const Sample* s, uint32_t frames, uint32_t channels) {
    if (channels <= 2) {
        // Whole samples in 16-byte lanes (each block starts on a sample).
        const size_t count = static_cast<size_t>(frames) * channels;
        const size_t blocks = count * sizeof(Sample) / 64;
        if (AnyBits(reinterpret_cast<const unsigned char*>(s), blocks, NonZeroBits(Sample()))) {
            return false;
        }
        for (size_t i = blocks * 64 / sizeof(Sample); i < count; ++i) {
            if (!IsZero(s[i])) {
                return false;
            }
        }
        return true;
    }
    for (uint32_t n = 0; n < frames; ++n, s += channels) {
        if (!IsZero(s[0]) || !IsZero(s[1])) {
            return false;
        }
    }
    return true;
}

// One frame of zero input from the history, summed as the recurrence sums.
struct NextOutputs {
    double y1, y2;
};
inline NextOutputs Step(const BiquadCoeffs& c1, const BiquadCoeffs& c2, const ChannelHistory& h) {
    const double x = 0.0;
    const double y1 = c1.b1 * h.x[0] + c1.b0 * x + c1.b2 * h.x[1] + c1.fb1 * h.y1[0] + c1.fb2 * h.y1[1];
    const double y2 = c2.b1 * h.y1[0] + c2.b0 * y1 + c2.b2 * h.y1[1] + c2.fb1 * h.y2[0] + c2.fb2 * h.y2[1];
    return {y1, y2};
}

// A state that zero input maps to itself: x at lags 0, 1 zero, and y1, y2
// at lags 0, 1 equal to what the next frame computes.
inline bool FixedPoint(const BiquadCoeffs& c1, const BiquadCoeffs& c2, const ChannelHistory& h) {
    const NextOutputs next = Step(c1, c2, h);
    // (Finite only: which NaN a sum of two NaNs gives is the compiler's choice.)
    return std::fabs(next.y1) <= DBL_MAX && std::fabs(next.y2) <= DBL_MAX && Bits(h.x[0]) == 0 && Bits(h.x[1]) == 0 && Bits(next.y1) == Bits(h.y1[0]) &&
           Bits(h.y1[1]) == Bits(h.y1[0]) && Bits(next.y2) == Bits(h.y2[0]) && Bits(h.y2[1]) == Bits(h.y2[0]);
}

inline bool Tiny(const ChannelHistory& h) {
    const double v[] = {h.x[0], h.x[1], h.y1[0], h.y1[1], h.y2[0], h.y2[1]};
    for (const double d : v) {
        if (!(std::fabs(d) < kRestThreshold)) {
            return false;
        }
    }
    return true;
}

// The designs for which the argument of kRestThreshold holds: input
// coefficients and the first feedback coefficient positive, none above 2 in
// magnitude, b0 not below 2^-64.
inline bool SettlesToZero(const BiquadCoeffs& c) {
    const double all[] = {c.b0, c.b1, c.b2, c.fb1, c.fb2};
    for (const double d : all) {
        if (!(std::fabs(d) <= 2.0)) {
            return false;
        }
    }
    return c.b0 >= 5.421010862427522e-20 && c.b1 > 0 && c.b2 > 0 && c.fb1 > 0;
}

// The state each metered channel rests in, if it rests.
bool RestingState(const EnvelopeJob& job, uint32_t metered, ChannelHistory (&rest)[2]) {
    const BiquadCoeffs& c1 = *job.section1;
    const BiquadCoeffs& c2 = *job.section2;
    for (uint32_t ch = 0; ch < metered; ++ch) {
        rest[ch] = ReadHistory(job.ring, *job.ringPos, ch);
        if (FixedPoint(c1, c2, rest[ch])) {
            continue;
        }
        if (!Tiny(rest[ch]) || !SettlesToZero(c1) || !SettlesToZero(c2)) {
            return false;
        }
        rest[ch] = ChannelHistory{};
        if (!FixedPoint(c1, c2, rest[ch])) {
            return false;
        }
    }
    return true;
}

template <class Sample>
bool Rest(const EnvelopeJob& job, const Sample* samples, uint32_t& written) {
    const uint32_t frames = job.frames;
    const uint32_t channels = job.channels;
    // (Below 60 Hz every frame ticks once, whatever the count says: left to the kernel.)
    if (frames == 0 || channels == 0 || job.sampleRateHz < kSnapshotsPerSecond) {
        return false;
    }
    const uint32_t metered = channels < 2 ? channels : 2;
    ChannelHistory rest[2] = {};
    if (!IsZero(samples[0]) || !IsZero(samples[metered - 1]) || !RestingState(job, metered, rest) ||
        !MeteredSilent(samples, frames, channels)) {
        return false;
    }
    // Every frame gives the resting envelope e, so each tick's maximum is
    // "e unless e < 0.0", the first value of the fold being 0.0.
    LevelSnapshotEntry entry = {0.0f, 0.0f};
    entry.left = Narrowed(rest[0].y2[0] < 0.0 ? 0.0 : rest[0].y2[0]);
    if (metered == 2) {
        entry.right = Narrowed(rest[1].y2[0] < 0.0 ? 0.0 : rest[1].y2[0]);
    }
    const uint64_t fs = job.sampleRateHz;
    const uint64_t ticks = (fs - 1 + 60 * static_cast<uint64_t>(frames)) / fs;
    written = ticks < job.entryCount ? static_cast<uint32_t>(ticks) : job.entryCount;
    for (uint32_t i = 0; i < written; ++i) {
        job.entries[i] = entry;
    }
    RingTail tail;
    for (uint32_t lag = 0; lag < 3; ++lag) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            tail.y1[lag][ch] = rest[ch].y1[0];
            tail.y2[lag][ch] = rest[ch].y2[0];
        }
    }
    *job.ringPos = WriteBackRing<false>(job.ring, *job.ringPos, samples, frames, channels, metered, tail);
    return true;
}

}  // namespace

bool RunAtRest(const EnvelopeJob& job, const int16_t* samples, uint32_t& written) {
    return Rest(job, samples, written);
}

bool RunAtRest(const EnvelopeJob& job, const float* samples, uint32_t& written) {
    return Rest(job, samples, written);
}

}  // namespace envelope_detail
