// Native kernel benchmarks: the engine's kernel (history in registers), its
// memory-ring form, the bare recurrence (the limit) and a textbook cascade, on the same signal and
// buffer sizes. Every benchmark reports frames per second (items_per_second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ballistics.h"
#include "envelope.h"
#include "peers.h"  // bench/common

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSignalFrames = 1u << 18;  // buffers walk through this, wrapping
const uint32_t kBufferFrames[] = {64, 512, 4096, 65536};

// Programme-like material: a few partials under a moving loudness plus
// noise, never silent for long, so no denormals creep into the state.
struct Signal {
    std::vector<float> f32[3];    // by channel count 1, 2 (index 1, 2)
    std::vector<int16_t> s16[3];
    std::vector<double> rectified;  // channel 0, for the limit loop
};

const Signal& TheSignal() {
    static const Signal s = [] {
        Signal out;
        uint64_t r = 12345;
        for (uint32_t ch = 1; ch <= 2; ++ch) {
            out.f32[ch].resize(size_t(kSignalFrames) * ch);
            out.s16[ch].resize(size_t(kSignalFrames) * ch);
        }
        out.rectified.resize(kSignalFrames);
        for (uint32_t n = 0; n < kSignalFrames; ++n) {
            for (uint32_t c = 0; c < 2; ++c) {
                r = r * 6364136223846793005ull + 1442695040888963407ull;
                const double noise = double(int64_t(r >> 11) - (int64_t(1) << 52)) / double(int64_t(1) << 52);
                const double t = double(n) / kRate;
                const double loud = 0.3 + 0.25 * std::sin(2 * M_PI * 0.7 * t + c);
                const double v = loud * (0.6 * std::sin(2 * M_PI * 220 * t + c) +
                                         0.3 * std::sin(2 * M_PI * 1375 * t) + 0.1 * noise);
                const float fv = float(v);
                const int16_t iv = int16_t(std::lrint(v * 32767.0));
                out.f32[2][size_t(n) * 2 + c] = fv;
                out.s16[2][size_t(n) * 2 + c] = iv;
                if (c == 0) {
                    out.f32[1][n] = fv;
                    out.s16[1][n] = iv;
                    out.rectified[n] = std::fabs(double(fv));
                }
            }
        }
        return out;
    }();
    return s;
}

enum class Impl { Engine, Ring, Textbook };

template <class Sample>
const std::vector<Sample>& Samples(uint32_t channels) {
    if constexpr (sizeof(Sample) == 2) {
        return TheSignal().s16[channels];
    } else {
        return TheSignal().f32[channels];
    }
}

template <class Sample>
void BenchKernel(benchmark::State& state, Impl impl, uint32_t channels, uint32_t frames) {
    const std::vector<Sample>& signal = Samples<Sample>(channels);
    const BallisticsDesign d = DesignBallistics(kRate);
    double ring[kEnvelopeRingSize] = {};
    int pos = 0;
    TextbookMeter textbook(d, kRate);
    const uint32_t count = SnapshotEntryCount(frames, kRate);
    std::vector<LevelSnapshotEntry> entries(count);
    uint32_t at = 0;
    for (auto _ : state) {
        if (at + frames > kSignalFrames) at = 0;
        const Sample* p = signal.data() + size_t(at) * channels;
        const EnvelopeJob job = {&d.section1, &d.section2, ring, &pos, frames, channels, kRate,
                                 entries.data(), count};
        uint32_t written = 0;
        switch (impl) {
        case Impl::Ring:
            if constexpr (sizeof(Sample) == 2) written = RunEnvelopeReferencePcm16(job, p);
            else written = RunEnvelopeReferenceFloat32(job, p);
            break;
        case Impl::Engine:
            if constexpr (sizeof(Sample) == 2) written = RunEnvelopePcm16(job, p);
            else written = RunEnvelopeFloat32(job, p);
            break;
        case Impl::Textbook:
            written = textbook.Process(p, frames, channels, entries.data(), count);
            break;
        }
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
        at += frames;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

void BenchLimit(benchmark::State& state, uint32_t frames) {
    const std::vector<double>& x = TheSignal().rectified;
    const BallisticsDesign d = DesignBallistics(kRate);
    LimitState st;
    uint32_t at = 0;
    for (auto _ : state) {
        if (at + frames > kSignalFrames) at = 0;
        RunLimit(d.section1, d.section2, x.data() + at, frames, st);
        benchmark::DoNotOptimize(st);
        at += frames;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

}  // namespace

int main(int argc, char** argv) {
    TheSignal();
    struct Named {
        Impl impl;
        const char* name;
    };
    const Named impls[] = {{Impl::Engine, "engine"}, {Impl::Ring, "ring"}, {Impl::Textbook, "textbook"}};
    for (uint32_t frames : kBufferFrames) {
        benchmark::RegisterBenchmark(("limit/" + std::to_string(frames)).c_str(),
                                     [frames](benchmark::State& s) { BenchLimit(s, frames); });
        for (const Named& impl : impls) {
            for (uint32_t ch = 1; ch <= 2; ++ch) {
                const std::string tail = "/" + std::to_string(ch) + "/" + std::to_string(frames);
                const Impl which = impl.impl;
                benchmark::RegisterBenchmark((std::string(impl.name) + "/f32" + tail).c_str(),
                                             [=](benchmark::State& s) { BenchKernel<float>(s, which, ch, frames); });
                benchmark::RegisterBenchmark((std::string(impl.name) + "/s16" + tail).c_str(),
                                             [=](benchmark::State& s) { BenchKernel<int16_t>(s, which, ch, frames); });
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
