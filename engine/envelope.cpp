#include "envelope.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#if !defined(__SSE2__)
#error "the kernel needs SSE2 (i686 builds with -msse2 -mfpmath=sse)"
#endif
#include <cpuid.h>
#include <emmintrin.h>

#include "envelope_common.h"
#include "envelope_rest.h"
#include "envelope_sse2_loop.h"

uint32_t SnapshotEntryCount(uint32_t frames, uint32_t sampleRateHz) {
    if (sampleRateHz == 0) {
        return 0;
    }
    // Wraps for buffers of more than 2^32/60 frames; the kernel never writes
    // more than this count, so a wrapped count only loses snapshots.
    return (sampleRateHz - 1u + 60u * frames) / sampleRateHz;
}

// ---------------------------------------------------------------------------
// The kernel itself, with each channel's history in registers. Both metered
// channels share one SSE2 register of two doubles, so a stereo frame costs the
// loop-carried chain of one channel (section 1 feeding itself, then section
// 2), and the ring is written back once per call. The results are those of
// the memory-ring form (tests/engine/envelope_ring_form.h) bit for bit: the same
// products, summed in the same order, and the ring left exactly as that form
// leaves it.
//
// Float samples are read as they are, without the finiteness check of
// Rectified: a NaN or an infinity in a metered channel makes every later
// envelope value non-finite (no sum or product turns one finite again), so
// the last one shows it. Such a buffer is then run once more with every
// sample checked, from the history in the ring, which the first run has not
// written yet. A clean buffer pays one test per call, nothing per frame.

namespace {

using namespace envelope_detail;

// Channel 0 in the low lane, channel 1 in the high lane.
struct StereoLanes {
    using V = __m128d;
    static constexpr uint32_t kChannels = 2;

    static V Splat(double c) { return _mm_set1_pd(c); }
    static V Zero() { return _mm_setzero_pd(); }
    static V Add(V a, V b) { return _mm_add_pd(a, b); }
    static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    // MAXPD returns its second operand unless the first is greater: exactly
    // "take y unless y < m", so a NaN envelope wins as it does in the loop form.
    static V Max(V m, V y) { return _mm_max_pd(m, y); }

    static V Load(const float* p) {
        const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        return _mm_and_pd(_mm_cvtps_pd(two), AbsMask());
    }
    // Rectified: CMPLEPD is false for NaN and for infinities.
    static V LoadChecked(const float* p) {
        const V x = Load(p);
        const V finite = _mm_cmple_pd(x, _mm_set1_pd(kFloatMax));
        return _mm_or_pd(_mm_and_pd(finite, x), _mm_andnot_pd(finite, _mm_set1_pd(1.0)));
    }
    static bool Finite(V v) {
        return _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(v, AbsMask()), _mm_set1_pd(DBL_MAX))) == 3;
    }
    static V Load(const int16_t* p) {
        int32_t bits;
        std::memcpy(&bits, p, sizeof bits);
        __m128i v = _mm_cvtsi32_si128(bits);
        v = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);  // sign-extend both samples
        // The scale is a power of two, so scaling before or after the
        // rectification gives the same bits.
        return _mm_and_pd(_mm_mul_pd(_mm_cvtepi32_pd(v), _mm_set1_pd(kPcm16Scale)), AbsMask());
    }
    // |sample| 2^16 without the 2^-15: each sample moved into the high half
    // of a 32-bit lane (one shuffle, where sign extension takes two), and the
    // kernel folds 2^-31 into the section 1 input coefficients instead (see
    // RunFast).
    static constexpr double kFoldScale = 0.0000000004656612873077392578125;  // 2^-31
    static constexpr double kFoldUnscale = 2147483648.0;
    static V LoadMagnitude(const int16_t* p) {
        int32_t bits;
        std::memcpy(&bits, p, sizeof bits);
        // Words (s0, s1, 0, 0) to (0, s0, 0, s1): lanes s0 2^16, s1 2^16.
        const __m128i v = _mm_shufflelo_epi16(_mm_cvtsi32_si128(bits), 0x72);
        return _mm_and_pd(_mm_cvtepi32_pd(v), AbsMask());
    }
    static V Gather(const double* ring, int index) {
        return _mm_set_pd(ring[(index + kSlotsPerChannel) & kEnvelopeRingMask],
                          ring[index & kEnvelopeRingMask]);
    }
    static void Store(double (&lanes)[2], V v) { _mm_storeu_pd(lanes, v); }
    static void StoreEntry(LevelSnapshotEntry* e, V m) {
        // Entries follow a 12-byte block header: 4-byte aligned, so MOVQ.
        // (Narrowed: the minimum first.)
        const __m128 two = _mm_cvtpd_ps(_mm_min_pd(m, _mm_set1_pd(kFloatMax)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(e), _mm_castps_si128(two));
    }

private:
    static V AbsMask() { return _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL)); }
};

struct MonoLanes {
    using V = double;
    static constexpr uint32_t kChannels = 1;

    static V Splat(double c) { return c; }
    static V Zero() { return 0.0; }
    static V Add(V a, V b) { return a + b; }
    static V Mul(V a, V b) { return a * b; }
    // The compiler turns this into MAXSD (m, y): the same rule as above.
    static V Max(V m, V y) { return (y < m) ? m : y; }
    static V Load(const int16_t* p) { return Rectified(*p); }
    static V Load(const float* p) { return std::fabs(static_cast<double>(*p)); }
    static V LoadChecked(const float* p) { return Rectified(*p); }
    static bool Finite(V v) { return std::fabs(v) <= DBL_MAX; }
    // |sample| without the 2^-15, folded into the coefficients (see RunFast).
    static constexpr double kFoldScale = 0.000030517578125;  // 2^-15
    static constexpr double kFoldUnscale = 32768.0;
    static V LoadMagnitude(const int16_t* p) { return std::fabs(static_cast<double>(*p)); }
    static V Gather(const double* ring, int index) { return ring[index & kEnvelopeRingMask]; }
    static void Store(double (&lanes)[2], V v) { lanes[0] = v; }
    static void StoreEntry(LevelSnapshotEntry* e, V m) {
        e->left = Narrowed(m);
        e->right = 0.0f;  // channel 1 is not metered: its maximum stays 0.0
    }
};

// For 16-bit input the 2^-15 can move from every input value onto the three
// input coefficients of section 1: b * (|s| 2^-15) and (b 2^-15) * |s| are
// the same real number, so they round to the same double, as long as b 2^-15
// and the history read back from the ring (times 2^15) are exact. The caller
// checks that (FoldsPcm16Scale); it saves one multiply per frame. The stereo
// loop reads |s| 2^16 and folds 2^-31 by the same argument.

#if defined(VELNOR_ENVELOPE_SSE2_LOOP)
// Lanes to and from the hand-scheduled loop's 16-byte slots.
inline void PutLanes(double (&slot)[2], __m128d v) { _mm_store_pd(slot, v); }
inline void PutLanes(double (&slot)[2], double v) { slot[0] = v, slot[1] = v; }
inline void GetLanes(const double (&slot)[2], __m128d& v) { v = _mm_load_pd(slot); }
inline void GetLanes(const double (&slot)[2], double& v) { v = slot[0]; }
#endif

// Returns false, having written entries but neither the ring nor its
// position, when an unchecked run (kChecked false, float samples) met a
// sample that is not finite; the caller then runs the buffer checked.
template <class L, bool kFolded, bool kChecked, class Sample>
bool RunFast(const EnvelopeJob& job, const Sample* samples, uint32_t& written) {
    using V = typename L::V;
    const uint32_t frames = job.frames;
    const uint32_t channels = job.channels;
    written = 0;
    if (frames == 0 || channels == 0 || job.sampleRateHz == 0) {
        return true;
    }
    const double inScale = kFolded ? L::kFoldScale : 1.0;
    const V B0 = L::Splat(job.section1->b0 * inScale), B1 = L::Splat(job.section1->b1 * inScale),
            B2 = L::Splat(job.section1->b2 * inScale), F1 = L::Splat(job.section1->fb1),
            F2 = L::Splat(job.section1->fb2);
    const V C0 = L::Splat(job.section2->b0), C1 = L::Splat(job.section2->b1),
            C2 = L::Splat(job.section2->b2), G1 = L::Splat(job.section2->fb1),
            G2 = L::Splat(job.section2->fb2);
    double* const ring = job.ring;
    const int pos0 = *job.ringPos;

    // The history the first frame reads: its base is pos0 + 1.
    V X1 = L::Gather(ring, pos0 + 2), X2 = L::Gather(ring, pos0 + 1);
    if (kFolded) {
        X1 = L::Mul(X1, L::Splat(L::kFoldUnscale));
        X2 = L::Mul(X2, L::Splat(L::kFoldUnscale));
    }
    V A1 = L::Gather(ring, pos0 + 5), A2 = L::Gather(ring, pos0 + 4);
    V E1 = L::Gather(ring, pos0 + 8), E2 = L::Gather(ring, pos0 + 7);
    V Peak = L::Zero();

    const size_t stride = channels;
    const Sample* Frame = samples;

#if defined(VELNOR_ENVELOPE_SSE2_LOOP)
    // i686: the hand-scheduled loop, for float and for 16-bit with the scale
    // folded (the unfolded 16-bit fallback keeps the loop below). On x64 it
    // was within a few per cent of the compiler's loop, which has sixteen
    // registers to work with.
    // (The checked rerun of a buffer with non-finite samples keeps the C++ loop.)
    constexpr bool kSse2Loop = std::is_same<Sample, float>::value != kFolded && !kChecked;
    [[maybe_unused]] constexpr envelope_sse2::Kind kKind =
        L::kChannels == 2 ? (kFolded ? envelope_sse2::Kind::StereoPcm16 : envelope_sse2::Kind::StereoFloat)
                          : (kFolded ? envelope_sse2::Kind::MonoPcm16 : envelope_sse2::Kind::MonoFloat);
    [[maybe_unused]] envelope_sse2::LoopState loop;
    if constexpr (kSse2Loop) {
        PutLanes(loop.b0, B0), PutLanes(loop.b1, B1), PutLanes(loop.b2, B2), PutLanes(loop.f1, F1),
            PutLanes(loop.f2, F2);
        PutLanes(loop.c0, C0), PutLanes(loop.c1, C1), PutLanes(loop.c2, C2), PutLanes(loop.g1, G1),
            PutLanes(loop.g2, G2);
        const uint64_t absBits = 0x7fffffffffffffffULL;
        std::memcpy(&loop.absMask[0], &absBits, sizeof absBits);
        std::memcpy(&loop.absMask[1], &absBits, sizeof absBits);
    }
#endif

    // The sums in the order of the loop form, left to right, and no other.
    auto run = [&](uint64_t count) {
#if defined(VELNOR_ENVELOPE_SSE2_LOOP)
        if constexpr (kSse2Loop) {
            // The loop enters its three-frame body where `count` frames end
            // on the body's last frame. (count < 2^32: a 32-bit remainder,
            // not a library call.)
            const uint32_t n = static_cast<uint32_t>(count);
            const unsigned entry = (3 - n % 3) % 3;
            PutLanes(loop.a1, A1), PutLanes(loop.a2, A2), PutLanes(loop.e1, E1), PutLanes(loop.e2, E2);
            PutLanes(loop.x[(entry + 2) % 3], X1), PutLanes(loop.x[(entry + 1) % 3], X2);
            PutLanes(loop.peak, Peak);
            envelope_sse2::RunLoop<kKind>(loop, Frame, stride * sizeof(Sample), n, entry);
            GetLanes(loop.a1, A1), GetLanes(loop.a2, A2), GetLanes(loop.e1, E1), GetLanes(loop.e2, E2);
            GetLanes(loop.x[2], X1), GetLanes(loop.x[1], X2);
            GetLanes(loop.peak, Peak);
            Frame += n * stride;
            return;
        }
#endif
#if defined(__i386__)
        // i686 only (eight XMM registers; x64 and native keep the captured
        // values, which their compilers already hold in registers): copies
        // of the loop's own, since where this is not inlined every captured
        // value is reached through a pointer and the history would go
        // through memory on the chain; and the loop ends on the frame
        // pointer, since a 64-bit count costs five instructions a frame
        // there, where the front end is the limit.
        const V b0 = B0, b1 = B1, b2 = B2, f1 = F1, f2 = F2;
        const V c0 = C0, c1 = C1, c2 = C2, g1 = G1, g2 = G2;
        V x1 = X1, x2 = X2, a1 = A1, a2 = A2, e1 = E1, e2 = E2, peak = Peak;
        const Sample* frame = Frame;
        const Sample* const end = frame + count * stride;
#pragma GCC unroll 2
        for (; frame != end; frame += stride) {
#else
        const V &b0 = B0, &b1 = B1, &b2 = B2, &f1 = F1, &f2 = F2;
        const V &c0 = C0, &c1 = C1, &c2 = C2, &g1 = G1, &g2 = G2;
        V &x1 = X1, &x2 = X2, &a1 = A1, &a2 = A2, &e1 = E1, &e2 = E2, &peak = Peak;
        const Sample*& frame = Frame;
#pragma GCC unroll 2
        for (; count != 0; --count, frame += stride) {
#endif
            V x;
            if constexpr (kFolded) {
                x = L::LoadMagnitude(frame);
            } else if constexpr (kChecked) {
                x = L::LoadChecked(frame);
            } else {
                x = L::Load(frame);
            }
            V y1 = L::Add(L::Mul(b1, x1), L::Mul(b0, x));
            y1 = L::Add(y1, L::Mul(b2, x2));
            y1 = L::Add(y1, L::Mul(f1, a1));
            y1 = L::Add(y1, L::Mul(f2, a2));
            V y2 = L::Add(L::Mul(c1, a1), L::Mul(c0, y1));
            y2 = L::Add(y2, L::Mul(c2, a2));
            y2 = L::Add(y2, L::Mul(g1, e1));
            y2 = L::Add(y2, L::Mul(g2, e2));
            x2 = x1;
            x1 = x;
            a2 = a1;
            a1 = y1;
            e2 = e1;
            e1 = y2;
            peak = L::Max(peak, y2);
        }
#if defined(__i386__)
        X1 = x1, X2 = x2, A1 = a1, A2 = a2, E1 = e1, E2 = e2, Peak = peak;
        Frame = frame;
#endif
    };
    TickGrid grid(job.sampleRateHz);
    auto close = [&] {
        if (written < job.entryCount) {
            L::StoreEntry(&job.entries[written], Peak);
            ++written;
            Peak = L::Zero();
        }
    };
    grid.Advance(frames - 1, run, close);
    // y1 and y2 of frame N-2, which the ring keeps at B+3 and B+6.
    const V a3 = A2, e3 = E2;
    grid.Advance(1, run, close);
    if constexpr (!kChecked && std::is_same<Sample, float>::value) {
        if (!L::Finite(E1)) {
            return false;
        }
    }
    RingTail tail;
    L::Store(tail.y1[0], A1), L::Store(tail.y1[1], A2), L::Store(tail.y1[2], a3);
    L::Store(tail.y2[0], E1), L::Store(tail.y2[1], E2), L::Store(tail.y2[2], e3);
    const int pos = WriteBackRing<kChecked>(ring, pos0, samples, frames, channels, L::kChannels, tail);
    *job.ringPos = pos;
    return true;
}

template <class L>
bool FoldsPcm16Scale(const EnvelopeJob& job) {
    return FoldsScale(job, L::kFoldScale, L::kFoldUnscale);
}

template <class L, class Sample>
uint32_t RunUnfolded(const EnvelopeJob& job, const Sample* samples) {
    uint32_t written;
    if (!RunFast<L, false, false>(job, samples, written)) {
        if constexpr (std::is_same<Sample, float>::value) {
            RunFast<L, false, true>(job, samples, written);
        }
    }
    return written;
}

template <class Sample>
uint32_t RunSse2(const EnvelopeJob& job, const Sample* samples) {
    if constexpr (sizeof(Sample) == 2) {
        if (job.channels >= 2 ? FoldsPcm16Scale<StereoLanes>(job) : FoldsPcm16Scale<MonoLanes>(job)) {
            uint32_t written;
            if (job.channels >= 2) {
                RunFast<StereoLanes, true, false>(job, samples, written);
            } else {
                RunFast<MonoLanes, true, false>(job, samples, written);
            }
            return written;
        }
    }
    if (job.channels >= 2) {
        return RunUnfolded<StereoLanes>(job, samples);
    }
    return RunUnfolded<MonoLanes>(job, samples);
}

inline bool RunAvx(const EnvelopeJob& job, const int16_t* samples, uint32_t& written) {
    return RunAvxPcm16(job, samples, written);
}
inline bool RunAvx(const EnvelopeJob& job, const float* samples, uint32_t& written) {
    return RunAvxFloat32(job, samples, written);
}

// CPUID says the CPU has AVX and that the OS saves the YMM registers on a
// context switch (OSXSAVE, and XCR0 with the SSE and AVX state bits).
bool CpuRunsAvx() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return false;
    }
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u;
}

bool AvxRuns() {
    static const bool runs = CpuRunsAvx();
    return runs;
}

template <class Sample>
uint32_t Dispatch(EnvelopeForm form, const EnvelopeJob& job, const Sample* samples) {
    uint32_t written;
    if (RunAtRest(job, samples, written)) {
        return written;
    }
    if (form != EnvelopeForm::Avx || !AvxRuns()) {
        return RunSse2(job, samples);
    }
    if (!RunAvx(job, samples, written)) {
        // A float buffer with a sample that is not finite: once more, checked.
        if constexpr (std::is_same<Sample, float>::value) {
            if (job.channels >= 2) {
                RunFast<StereoLanes, false, true>(job, samples, written);
            } else {
                RunFast<MonoLanes, false, true>(job, samples, written);
            }
        }
    }
    return written;
}

}  // namespace

bool EnvelopeFormAvailable(EnvelopeForm form) { return form == EnvelopeForm::Sse2 || AvxRuns(); }

EnvelopeForm FastestEnvelopeForm() { return AvxRuns() ? EnvelopeForm::Avx : EnvelopeForm::Sse2; }

uint32_t RunEnvelopePcm16With(EnvelopeForm form, const EnvelopeJob& job, const int16_t* samples) {
    return Dispatch(form, job, samples);
}

uint32_t RunEnvelopeFloat32With(EnvelopeForm form, const EnvelopeJob& job, const float* samples) {
    return Dispatch(form, job, samples);
}

uint32_t RunEnvelopePcm16(const EnvelopeJob& job, const int16_t* samples) {
    return Dispatch(FastestEnvelopeForm(), job, samples);
}

uint32_t RunEnvelopeFloat32(const EnvelopeJob& job, const float* samples) {
    return Dispatch(FastestEnvelopeForm(), job, samples);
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
    if (elapsedCounts > kMax) {
        return last;
    }
    if (elapsedCounts <= 0) {
        return 0;  // q is 0 or negative
    }
    const int64_t scaled = elapsedCounts * kSnapshotsPerSecond;
    // Past the last snapshot, decided without dividing; last * countsPerSecond
    // cannot overflow while last < 2^31 and the frequency < 2^32.
    if (countsPerSecond <= std::numeric_limits<uint32_t>::max() && scaled >= int64_t(last) * countsPerSecond) {
        return last;
    }
    // Both operands fit in 32 bits at every real counter rate: the same
    // quotient, without a 64-bit division (a library call on 32-bit x86).
    if (scaled <= std::numeric_limits<uint32_t>::max() && countsPerSecond <= std::numeric_limits<uint32_t>::max()) {
        return static_cast<int32_t>(static_cast<uint32_t>(scaled) / static_cast<uint32_t>(countsPerSecond));
    }
    const int64_t q = scaled / countsPerSecond;
    return q >= last ? last : static_cast<int32_t>(q);
}
