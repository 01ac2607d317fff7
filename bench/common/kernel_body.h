// One kernel measured buffer by buffer, the same natively and under Wine: a
// form of the product's kernel or the memory-ring form, on the benchmark
// signal (walking through it) or on digital silence, from a state after
// audio and a long silence (the envelope at rest) or a cleared one.
#pragma once

#include <cstdint>
#include <vector>

#include "ballistics.h"
#include "bench_signal.h"
#include "envelope.h"
#include "envelope_ring_form.h"  // tests/engine

namespace bench {

enum class Impl { Avx, Sse2, Ring };

inline const char* ImplName(Impl impl) { return impl == Impl::Avx ? "avx" : impl == Impl::Sse2 ? "sse2" : "ring"; }

template <class Sample>
const std::vector<Sample>& Samples(uint32_t channels) {
    if constexpr (sizeof(Sample) == 2) {
        return TheSignal().s16[channels];
    } else {
        return TheSignal().f32[channels];
    }
}

constexpr uint32_t kStreamFrames = 4096;

template <class Sample>
struct KernelBody {
    Impl impl;
    uint32_t channels;
    bool silent;
    BallisticsDesign d = DesignBallistics(kRate);
    double ring[kEnvelopeRingSize] = {};
    int pos = 0;
    uint32_t at = 0;
    std::vector<Sample> zeros;
    std::vector<LevelSnapshotEntry> entries;

    // Room for buffers of up to maxFrames, and for the streams' buffers.
    KernelBody(Impl i, uint32_t ch, uint32_t maxFrames, bool silence)
        : impl(i), channels(ch), silent(silence),
          zeros(size_t(maxFrames > kStreamFrames ? maxFrames : kStreamFrames) * ch, Sample(0)),
          entries(SnapshotEntryCount(maxFrames > kStreamFrames ? maxFrames : kStreamFrames, kRate)) {}

    uint32_t Run(const Sample* p, uint32_t n) {
        const EnvelopeJob job = {&d.section1, &d.section2, ring, &pos, n, channels, kRate,
                                 entries.data(), SnapshotEntryCount(n, kRate)};
        const EnvelopeForm form = impl == Impl::Avx ? EnvelopeForm::Avx : EnvelopeForm::Sse2;
        if constexpr (sizeof(Sample) == 2) {
            return impl == Impl::Ring ? RunEnvelopeReferencePcm16(job, p) : RunEnvelopePcm16With(form, job, p);
        } else {
            return impl == Impl::Ring ? RunEnvelopeReferenceFloat32(job, p) : RunEnvelopeFloat32With(form, job, p);
        }
    }
    // The next n frames of the signal, or of silence.
    uint32_t operator()(uint32_t n) {
        if (silent) return Run(zeros.data(), n);
        if (at + n > kSignalFrames) at = 0;
        const Sample* p = Samples<Sample>(channels).data() + size_t(at) * channels;
        at += n;
        return Run(p, n);
    }
    // A stream: one second of the signal, then `seconds` of silence, in
    // buffers of kStreamFrames, from a cleared state. Returns the frames run.
    uint64_t Stream(double seconds) {
        constexpr uint32_t frames = kStreamFrames;
        for (double& s : ring) s = 0.0;
        pos = 0;
        const bool wasSilent = silent;
        uint64_t done = 0;
        silent = false;
        for (; done < kRate; done += frames) (*this)(frames);
        silent = true;
        for (const uint64_t end = done + uint64_t(seconds * kRate); done < end; done += frames) (*this)(frames);
        silent = wasSilent;
        return done;
    }
};

// A stream's length in seconds of silence: ten minutes.
constexpr double kSilentStreamSeconds = 600.0;

}  // namespace bench
