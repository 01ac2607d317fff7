// The envelope kernel in AVX, for CPUs and systems that run it (envelope.cpp
// decides at run time). Built with -mavx, this file alone.
//
// Skewed: step k runs section 1 of frame k and section 2 of frame k - 3 in
// one register, section 1 in the low half, section 2 in the high half, each
// half both channels (mono: one lane each). Both sections are the same sum
//   y = (((p1 u1 + p0 u0) + p2 u2) + q1 w1) + q2 w2
// where section 1 reads its input x as u and its own output as w, and
// section 2 reads section 1's output as u and its own as w. So the register
// of step k - 1 is w1 of step k, that of step k - 2 is w2, and u0 is this
// frame's input beside the low half of step k - 3: section 1's output of the
// frame that section 2 now runs. Three frames apart, that output is ready
// long before it is needed, and the loop-carried chain is that of one
// section alone (one multiply and two adds a frame). The products and their
// order are those of the memory-ring form, so the results are its results bit
// for bit.
//
// The first three steps run section 2 of frames before the call, whose
// outputs the ring already holds: those are put in instead (the history that
// computing them would need is gone). Section 2 of the call's last three
// frames runs in three more steps on zero input, whose section 1 halves are
// dropped. The maximum is taken over the high half; an entry closes three
// steps after its tick frame.
//
// Mono runs its blocks a frame ahead (AheadBlocks): with one lane a section,
// a step's terms off the chain are most of its work, and issued after the
// chain they reached the scheduler late and the chain waited for them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "envelope_common.h"

#if !defined(__AVX__)
#error "envelope_avx.cpp is built with -mavx"
#endif

namespace envelope_detail {
namespace {

// Stereo: lanes section 1 channel 0, channel 1, section 2 channel 0, channel 1.
struct StereoAvx {
    using V = __m256d;
    using H = __m128d;  // one section (or the input), both channels
    static constexpr uint32_t kChannels = 2;

    static V Pair(double s1, double s2) { return _mm256_set_pd(s2, s2, s1, s1); }
    static V Join(H lo, H hi) { return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1); }
    static V Skew(H x, V y) { return Join(x, _mm256_castpd256_pd128(y)); }
    static V WithHigh(V v, H hi) { return _mm256_insertf128_pd(v, hi, 1); }
    static H High(V v) { return _mm256_extractf128_pd(v, 1); }
    static H ZeroHalf() { return _mm_setzero_pd(); }
    static V Zero() { return _mm256_setzero_pd(); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    // VMAXPD returns its second operand unless the first is greater: "take y
    // unless y < m", so a NaN envelope wins as in the loop form.
    static V Max(V m, V y) { return _mm256_max_pd(m, y); }

    static H Gather(const double* ring, int index) {
        return _mm_set_pd(ring[(index + kSlotsPerChannel) & kEnvelopeRingMask], ring[index & kEnvelopeRingMask]);
    }
    static H Load(const float* p) {
        const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        return _mm_and_pd(_mm_cvtps_pd(two), AbsMask());
    }
    static H Load(const int16_t* p) {
        int32_t bits;
        std::memcpy(&bits, p, sizeof bits);
        const __m128d v = _mm_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_cvtsi32_si128(bits)));
        return _mm_and_pd(_mm_mul_pd(v, _mm_set1_pd(kPcm16Scale)), AbsMask());
    }
    // |s| without the 2^-15, which the caller folds into the coefficients.
    static H LoadMagnitude(const int16_t* p) {
        int32_t bits;
        std::memcpy(&bits, p, sizeof bits);
        return _mm_cvtepi32_pd(_mm_abs_epi32(_mm_cvtepi16_epi32(_mm_cvtsi32_si128(bits))));
    }
    static bool Finite(H v) {
        return _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(v, AbsMask()), _mm_set1_pd(DBL_MAX))) == 3;
    }
    static void Store(double (&lanes)[2], H v) { _mm_storeu_pd(lanes, v); }
    static void StoreEntry(LevelSnapshotEntry* e, H m) {
        // (Narrowed: the minimum first. Entries are 4-byte aligned: MOVQ.)
        const __m128 two = _mm_cvtpd_ps(_mm_min_pd(m, _mm_set1_pd(kFloatMax)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(e), _mm_castps_si128(two));
    }

private:
    static H AbsMask() { return _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL)); }
};

// Mono: lanes section 1, section 2.
struct MonoAvx {
    using V = __m128d;
    using H = double;
    static constexpr uint32_t kChannels = 1;

    static V Pair(double s1, double s2) { return _mm_set_pd(s2, s1); }
    static V Join(H lo, H hi) { return _mm_set_pd(hi, lo); }
    // (set1: only lane 0 is read, so lane 1 need not be zeroed.)
    static V Skew(H x, V y) { return _mm_unpacklo_pd(_mm_set1_pd(x), y); }
    static V WithHigh(V v, H hi) { return _mm_unpacklo_pd(v, _mm_set1_pd(hi)); }
    static H High(V v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
    static H ZeroHalf() { return 0.0; }
    static V Zero() { return _mm_setzero_pd(); }
    static V Add(V a, V b) { return _mm_add_pd(a, b); }
    static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V Max(V m, V y) { return _mm_max_pd(m, y); }

    static H Gather(const double* ring, int index) { return ring[index & kEnvelopeRingMask]; }
    static H Load(const float* p) { return std::fabs(static_cast<double>(*p)); }
    static H Load(const int16_t* p) { return Rectified(*p); }
    static H LoadMagnitude(const int16_t* p) { return std::fabs(static_cast<double>(*p)); }
    // Load (float) or LoadMagnitude (16-bit) of two adjacent frames, converted at once.
    static void LoadPair(const float* p, H& a, H& b) {
        const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        Split(_mm_and_pd(_mm_cvtps_pd(two), _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL))), a, b);
    }
    static void LoadPair(const int16_t* p, H& a, H& b) {
        int32_t bits;
        std::memcpy(&bits, p, sizeof bits);
        Split(_mm_cvtepi32_pd(_mm_abs_epi32(_mm_cvtepi16_epi32(_mm_cvtsi32_si128(bits)))), a, b);
    }
    static bool Finite(H v) { return std::fabs(v) <= DBL_MAX; }
    static void Store(double (&lanes)[2], H v) { lanes[0] = v; }
    static void StoreEntry(LevelSnapshotEntry* e, H m) {
        e->left = Narrowed(m);
        e->right = 0.0f;  // channel 1 is not metered: its maximum stays 0.0
    }

private:
    static void Split(V v, H& a, H& b) { a = _mm_cvtsd_f64(v), b = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

// Four frames' channel 0 as the ring keeps it (RingValue<false>), frames
// packed kStride samples apart (one or two channels).
template <uint32_t kStride>
__m256d TrailValues(const int16_t* p) {
    static_assert(kStride == 1 || kStride == 2, "one or two channels");
    __m128i v;
    if constexpr (kStride == 1) {
        v = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    } else {
        v = _mm_srai_epi32(_mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 16), 16);
    }
    // |s| 2^-15 is |s 2^-15|: the scale is a power of two.
    return _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_abs_epi32(v)), _mm256_set1_pd(kPcm16Scale));
}
template <uint32_t kStride>
__m256d TrailValues(const float* p) {
    static_assert(kStride == 1 || kStride == 2, "one or two channels");
    __m128 v;
    if constexpr (kStride == 1) {
        v = _mm_loadu_ps(p);
    } else {
        v = _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
    }
    return _mm256_and_pd(_mm256_cvtps_pd(v), _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
}

// The trail of WriteBackRing four slots a conversion: where a call is short,
// its slot at a time was much of what the call spent beside the recurrence.
template <uint32_t kStride, class Sample>
void WriteTrail(double* ring, int pos, const Sample* samples, uint32_t frames, uint32_t metered) {
    constexpr uint32_t kGroup = 4;  // the doubles of one __m256d
    const uint32_t firstLag = TrailFirstLag(metered, frames);
    const uint32_t count = firstLag >= 3 ? firstLag - 2 : 0;  // lags firstLag..3
    const int first = pos + 2 - static_cast<int>(firstLag);
    const Sample* trail = samples + static_cast<size_t>(frames - 1 - firstLag) * kStride;
    uint32_t i = 0;
    for (; i + kGroup <= count; i += kGroup, trail += kGroup * kStride) {
        const __m256d v = TrailValues<kStride>(trail);
        const int slot = (first + static_cast<int>(i)) & kEnvelopeRingMask;
        if (static_cast<uint32_t>(slot) + kGroup <= kEnvelopeRingSize) {
            _mm256_storeu_pd(ring + slot, v);
        } else {
            double lanes[kGroup];
            _mm256_storeu_pd(lanes, v);
            for (uint32_t k = 0; k < kGroup; ++k) {
                Slot(ring, first + static_cast<int>(i + k)) = lanes[k];
            }
        }
    }
    for (; i < count; ++i, trail += kStride) {
        Slot(ring, first + static_cast<int>(i)) = RingValue<false>(*trail);
    }
}

// WriteBackRing, the trail four slots at a time where the frames are packed.
template <class Sample>
int WriteBack(double* ring, int pos0, const Sample* samples, uint32_t frames, uint32_t stride, uint32_t metered,
              const RingTail& tail) {
    const int pos = static_cast<int>((static_cast<uint32_t>(pos0) + frames) & kEnvelopeRingMask);
    if (stride == 1) {
        WriteTrail<1>(ring, pos, samples, frames, metered);
    } else if (stride == 2) {
        WriteTrail<2>(ring, pos, samples, frames, metered);
    } else {
        return WriteBackRing<false>(ring, pos0, samples, frames, stride, metered, tail);
    }
    return WriteBackRing<false, false>(ring, pos0, samples, frames, stride, metered, tail);
}

template <class L>
struct SkewedCoeffs {
    typename L::V p0, p1, p2, q1, q2;
};

// The steps of an unrolled block: the rotation below brings every role back.
constexpr uint64_t kBlockSteps = 6;
static_assert(kBlockSteps % 2 == 0 && kBlockSteps % 3 == 0, "u1, u2 swap every step and y1..y3 rotate over three");

// One step: u0 from this frame's input and y3; the output goes into y3's
// register and u0 into u2's, both dead after the step. So the caller rotates
// the registers' roles instead of moving values: u1 <-> u2 every step, and
// y1, y2, y3 over three, which meet again after six steps.
template <class L>
__attribute__((always_inline)) inline void SkewedStep(const SkewedCoeffs<L>& c, typename L::H x,
                                                      const typename L::V& u1, typename L::V& u2,
                                                      const typename L::V& y1, const typename L::V& y2,
                                                      typename L::V& y3) {
    using V = typename L::V;
    const V u0 = L::Skew(x, y3);
    V y = L::Add(L::Mul(c.p1, u1), L::Mul(c.p0, u0));
    y = L::Add(y, L::Mul(c.p2, u2));
    y = L::Add(y, L::Mul(c.q1, y1));
    y = L::Add(y, L::Mul(c.q2, y2));
    u2 = u0;
    y3 = y;
}

// SkewedStep in two parts, the same operations in the same order. Begin: the
// input terms, u0 into u2's register; off the chain.
template <class L>
__attribute__((always_inline)) inline typename L::V Begin(const SkewedCoeffs<L>& c, typename L::H x,
                                                          const typename L::V& u1, typename L::V& u2,
                                                          const typename L::V& y3) {
    using V = typename L::V;
    const V u0 = L::Skew(x, y3);
    V t = L::Add(L::Mul(c.p1, u1), L::Mul(c.p0, u0));
    t = L::Add(t, L::Mul(c.p2, u2));
    u2 = u0;
    return t;
}

// Finish: the feedback terms, the loop-carried chain.
template <class L>
__attribute__((always_inline)) inline typename L::V Finish(const SkewedCoeffs<L>& c, const typename L::V& t,
                                                           const typename L::V& y1, const typename L::V& y2) {
    return L::Add(L::Add(t, L::Mul(c.q1, y1)), L::Mul(c.q2, y2));
}

// A step a frame ahead: t holds this frame's Begin, and the next frame's
// Begin (input x; its y3 is this step's y2) is issued before this frame's
// Finish. The roles rotate as in SkewedStep, u1 holding this frame's u0.
template <class L>
__attribute__((always_inline)) inline void AheadStep(const SkewedCoeffs<L>& c, typename L::H x, typename L::V& t,
                                                     const typename L::V& u1, typename L::V& u2,
                                                     const typename L::V& y1, const typename L::V& y2,
                                                     typename L::V& y3) {
    const typename L::V next = Begin<L>(c, x, u1, u2, y2);
    y3 = Finish<L>(c, t, y1, y2);
    t = next;
}

// The steps of a stretch in whole blocks from `frame`, a frame ahead
// (AheadStep), the inputs read in pairs of frames in order (kPaired: with one
// conversion, LoadPair; else each with load), each two steps before its
// Begin: at the top of a block t holds the Begin of its frame 0 and x1..x3
// the inputs of frames 1..3. Frames of the next block are read only while
// one follows. Returns the steps left (fewer than a block), the state as
// SkewedStep leaves it.
template <class L, bool kPaired, class Sample, class Load>
__attribute__((always_inline)) inline uint64_t AheadBlocks(const SkewedCoeffs<L>& c, Load& load, const Sample*& frame,
                                                           uint64_t count, typename L::V& u1, typename L::V& u2,
                                                           typename L::V& y1, typename L::V& y2, typename L::V& y3,
                                                           typename L::V& peak) {
    using V = typename L::V;
    using H = typename L::H;
    static_assert(kBlockSteps == 6, "the block below is written out for six steps");
    if (count < kBlockSteps) {
        return count;
    }
    const Sample* next = frame;
    auto read = [&](H& a, H& b) __attribute__((always_inline)) {
        if constexpr (kPaired) {
            L::LoadPair(next, a, b);
        } else {
            a = load(next), b = load(next + L::kChannels);
        }
        next += 2 * L::kChannels;
    };
    V a = u1, b = u2, p = y1, q = y2, r = y3;
    H x1, x2, x3, x4, x5, x6, x7;
    read(x6, x1);
    V t = Begin<L>(c, x6, a, b, r);
    read(x2, x3);
    // more: another block follows, whose first frames are read ahead.
    auto block = [&](bool more) __attribute__((always_inline)) {
        AheadStep<L>(c, x1, t, b, a, p, q, r), peak = L::Max(peak, r);
        read(x4, x5);
        AheadStep<L>(c, x2, t, a, b, r, p, q), peak = L::Max(peak, q);
        AheadStep<L>(c, x3, t, b, a, q, r, p), peak = L::Max(peak, p);
        if (more) read(x6, x7);
        AheadStep<L>(c, x4, t, a, b, p, q, r), peak = L::Max(peak, r);
        AheadStep<L>(c, x5, t, b, a, r, p, q), peak = L::Max(peak, q);
        if (more) {
            read(x2, x3);
            AheadStep<L>(c, x6, t, a, b, q, r, p), peak = L::Max(peak, p);
            x1 = x7;
        } else {
            p = Finish<L>(c, t, q, r), peak = L::Max(peak, p);
        }
        frame += kBlockSteps * L::kChannels;
        count -= kBlockSteps;
    };
    while (count >= 2 * kBlockSteps) block(true);
    block(false);
    u1 = a, u2 = b, y1 = p, y2 = q, y3 = r;
    return count;
}

// kFolded (16-bit only): the 2^-15 of the input folded into section 1's input
// coefficients and the x history (envelope_common.h, FoldsScale). Mono reads
// its inputs in pairs (LoadPair) where they are read as a magnitude: float,
// and folded 16-bit.
template <class L, bool kFolded, class Sample>
bool RunSkewed(const EnvelopeJob& job, const Sample* samples, uint32_t& written) {
    using V = typename L::V;
    using H = typename L::H;
    const uint32_t frames = job.frames;
    written = 0;
    if (frames == 0 || job.channels == 0 || job.sampleRateHz == 0) {
        return true;
    }
    const BiquadCoeffs& s1 = *job.section1;
    const BiquadCoeffs& s2 = *job.section2;
    const double inScale = kFolded ? kPcm16Scale : 1.0, historyScale = kFolded ? 32768.0 : 1.0;
    const SkewedCoeffs<L> c = {L::Pair(s1.b0 * inScale, s2.b0), L::Pair(s1.b1 * inScale, s2.b1),
                               L::Pair(s1.b2 * inScale, s2.b2), L::Pair(s1.fb1, s2.fb1), L::Pair(s1.fb2, s2.fb2)};
    double* const ring = job.ring;
    const int pos0 = *job.ringPos;
    const size_t stride = job.channels;

    // Before step 0: u1, u2 hold x at lags 0, 1; y1..y3 section 1's output at
    // lags 0..2. Their high halves only reach the outputs put in below.
    V u1 = L::Mul(L::Join(L::Gather(ring, pos0 + 2), L::ZeroHalf()), L::Pair(historyScale, 1.0));
    V u2 = L::Mul(L::Join(L::Gather(ring, pos0 + 1), L::ZeroHalf()), L::Pair(historyScale, 1.0));
    auto load = [](const Sample* p) __attribute__((always_inline)) {
        if constexpr (kFolded) {
            return L::LoadMagnitude(p);
        } else {
            return L::Load(p);
        }
    };
    V y1 = L::Join(L::Gather(ring, pos0 + 5), L::ZeroHalf());
    V y2 = L::Join(L::Gather(ring, pos0 + 4), L::ZeroHalf());
    V y3 = L::Join(L::Gather(ring, pos0 + 3), L::ZeroHalf());
    // One step with the roles back in place (u1, u2, y1, y2, y3).
    auto step = [&](H x) __attribute__((always_inline)) {
        SkewedStep<L>(c, x, u1, u2, y1, y2, y3);
        std::swap(u1, u2);
        const V y = y3;
        y3 = y2, y2 = y1, y1 = y;
    };
    // Section 2 of the frames at lags 2, 1, 0 before the call: the ring's.
    const H before[3] = {L::Gather(ring, pos0 + 6), L::Gather(ring, pos0 + 7), L::Gather(ring, pos0 + 8)};
    for (uint32_t k = 0; k < 3; ++k) {
        step(k < frames ? load(samples + k * stride) : L::ZeroHalf());
        y1 = L::WithHigh(y1, before[k]);
    }

    V peak = L::Zero();
    const uint32_t inside = frames > 3 ? frames - 3 : 0;  // steps with a frame for section 1
    const Sample* frame = samples + (inside != 0 ? 3 * stride : 0);
    auto runInside = [&](uint64_t count) __attribute__((always_inline)) {
        if constexpr (L::kChannels == 1) {
            constexpr bool kPaired = kFolded || std::is_same<Sample, float>::value;  // read as a magnitude
            count = AheadBlocks<L, kPaired>(c, load, frame, count, u1, u2, y1, y2, y3, peak);
        } else {
            // Six steps with the roles rotated (see SkewedStep), no register moves.
            V a = u1, b = u2, p = y1, q = y2, r = y3;
            for (; count >= kBlockSteps; count -= kBlockSteps) {
                SkewedStep<L>(c, load(frame), a, b, p, q, r), peak = L::Max(peak, r), frame += stride;
                SkewedStep<L>(c, load(frame), b, a, r, p, q), peak = L::Max(peak, q), frame += stride;
                SkewedStep<L>(c, load(frame), a, b, q, r, p), peak = L::Max(peak, p), frame += stride;
                SkewedStep<L>(c, load(frame), b, a, p, q, r), peak = L::Max(peak, r), frame += stride;
                SkewedStep<L>(c, load(frame), a, b, r, p, q), peak = L::Max(peak, q), frame += stride;
                SkewedStep<L>(c, load(frame), b, a, q, r, p), peak = L::Max(peak, p), frame += stride;
            }
            u1 = a, u2 = b, y1 = p, y2 = q, y3 = r;
        }
        for (; count != 0; --count, frame += stride) {
            step(load(frame));
            peak = L::Max(peak, y1);
        }
    };
    RingTail tail;
    uint32_t lag = frames - inside;
    auto runLast = [&](uint64_t count) {
        for (; count != 0; --count) {
            step(L::ZeroHalf());
            peak = L::Max(peak, y1);
            --lag;
            L::Store(tail.y1[lag], L::High(u1));  // section 1 of the frame section 2 ran
            L::Store(tail.y2[lag], L::High(y1));
        }
    };
    auto close = [&] {
        if (written < job.entryCount) {
            L::StoreEntry(&job.entries[written], L::High(peak));
            ++written;
            peak = L::Zero();
        }
    };
    TickGrid grid(job.sampleRateHz);
    grid.Advance(inside, runInside, close);
    grid.Advance(frames - inside, runLast, close);
    if constexpr (std::is_same<Sample, float>::value) {
        if (!L::Finite(L::High(y1))) {
            return false;
        }
    }
    *job.ringPos = WriteBack(ring, pos0, samples, frames, static_cast<uint32_t>(stride), L::kChannels, tail);
    return true;
}

}  // namespace

bool RunAvxPcm16(const EnvelopeJob& job, const int16_t* samples, uint32_t& written) {
    if (FoldsScale(job, kPcm16Scale, 32768.0)) {
        return job.channels >= 2 ? RunSkewed<StereoAvx, true>(job, samples, written)
                                 : RunSkewed<MonoAvx, true>(job, samples, written);
    }
    return job.channels >= 2 ? RunSkewed<StereoAvx, false>(job, samples, written)
                             : RunSkewed<MonoAvx, false>(job, samples, written);
}

bool RunAvxFloat32(const EnvelopeJob& job, const float* samples, uint32_t& written) {
    return job.channels >= 2 ? RunSkewed<StereoAvx, false>(job, samples, written)
                             : RunSkewed<MonoAvx, false>(job, samples, written);
}

}  // namespace envelope_detail
