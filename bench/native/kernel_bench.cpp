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
#include "bench_signal.h"
#include "paired.h"  // bench/common
#include "peers.h"

namespace {

using bench::kRate;
using bench::kSignalFrames;

const uint32_t kBufferFrames[] = {64, 512, 4096, 65536};

using bench::Signal;
using bench::TheSignal;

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
    auto one = [&](uint32_t) {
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
    };
    for (auto _ : state) one(frames);
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    // After the timed loop, so it is not part of the throughput figure.
    bench::LimitRunner limit;
    state.counters["limit_ratio"] = bench::MeasurePaired(frames, 3, 0.01, one, limit).ratio;
    benchmark::DoNotOptimize(limit.st);
}

void BenchLimit(benchmark::State& state, uint32_t frames) {
    bench::LimitRunner limit;
    for (auto _ : state) {
        limit(frames);
        benchmark::DoNotOptimize(limit.st);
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
