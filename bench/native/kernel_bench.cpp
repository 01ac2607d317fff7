// Native kernel benchmarks: each form of the engine's kernel (AVX where this
// machine runs it, SSE2), its memory-ring form and a textbook cascade on the
// benchmark signal; the kernel on digital silence, at rest after ten minutes
// of it and from a cleared state; whole ten-minute streams of silence after
// a second of audio against as long a stream of audio; and the instruction
// floor. Every benchmark reports frames per second (items_per_second); the
// kernels also their ratio to the floor, measured in pairs (paired.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ballistics.h"
#include "bench_signal.h"
#include "envelope.h"
#include "kernel_body.h"  // bench/common
#include "paired.h"
#include "peers.h"

namespace {

using bench::Impl;
using bench::kRate;

const uint32_t kBufferFrames[] = {64, 512, 4096, 65536};

enum class Input { Signal, Rest, Zero };  // the signal; silence at rest after ten minutes; from a cleared state

template <class Sample>
void BenchKernel(benchmark::State& state, Impl impl, Input input, uint32_t channels, uint32_t frames) {
    bench::KernelBody<Sample> body(impl, channels, frames, input != Input::Signal);
    if (input == Input::Rest) body.Stream(bench::kSilentStreamSeconds);
    auto one = [&](uint32_t n) {
        benchmark::DoNotOptimize(body(n));
        benchmark::ClobberMemory();
    };
    for (auto _ : state) one(frames);
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    // After the timed loop, so it is not part of the throughput figure.
    bench::LimitRunner limit;
    state.counters["limit_ratio"] = bench::MeasurePaired(frames, 3, 0.01, one, limit).ratio;
    benchmark::DoNotOptimize(limit.y);
}

template <class Sample>
void BenchTextbook(benchmark::State& state, uint32_t channels, uint32_t frames) {
    const std::vector<Sample>& signal = bench::Samples<Sample>(channels);
    TextbookMeter textbook(DesignBallistics(kRate), kRate);
    std::vector<LevelSnapshotEntry> entries(SnapshotEntryCount(frames, kRate));
    uint32_t at = 0;
    auto one = [&](uint32_t n) {
        if (at + n > bench::kSignalFrames) at = 0;
        benchmark::DoNotOptimize(textbook.Process(signal.data() + size_t(at) * channels, n, channels,
                                                  entries.data(), uint32_t(entries.size())));
        benchmark::ClobberMemory();
        at += n;
    };
    for (auto _ : state) one(frames);
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    bench::LimitRunner limit;
    state.counters["limit_ratio"] = bench::MeasurePaired(frames, 3, 0.01, one, limit).ratio;
}

// A ten-minute stream in 4096-frame buffers: a second of the signal and then
// silence, or the signal throughout.
template <class Sample>
void BenchStream(benchmark::State& state, Impl impl, bool silence, uint32_t channels) {
    bench::KernelBody<Sample> body(impl, channels, 4096, false);
    uint64_t frames = 0;
    for (auto _ : state) {
        if (silence) {
            frames += body.Stream(bench::kSilentStreamSeconds);
        } else {
            for (uint64_t end = frames + uint64_t((bench::kSilentStreamSeconds + 1) * kRate); frames < end;
                 frames += 4096) {
                body(4096);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(frames));
}

void BenchLimit(benchmark::State& state, uint32_t frames) {
    bench::LimitRunner limit;
    for (auto _ : state) {
        limit(frames);
        benchmark::DoNotOptimize(limit.y);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

template <class Sample>
void Register(const std::string& name, Impl impl, Input input, uint32_t ch, uint32_t frames) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { BenchKernel<Sample>(s, impl, input, ch, frames); });
}

}  // namespace

int main(int argc, char** argv) {
    bench::TheSignal();
    std::vector<Impl> impls = {Impl::Sse2, Impl::Ring};
    if (EnvelopeFormAvailable(EnvelopeForm::Avx)) impls.insert(impls.begin(), Impl::Avx);
    for (uint32_t frames : kBufferFrames) {
        benchmark::RegisterBenchmark(("limit/" + std::to_string(frames)).c_str(),
                                     [frames](benchmark::State& s) { BenchLimit(s, frames); });
        for (uint32_t ch = 1; ch <= 2; ++ch) {
            const std::string tail = "/" + std::to_string(ch) + "/" + std::to_string(frames);
            for (const Impl impl : impls) {
                const std::string name = bench::ImplName(impl);
                Register<float>(name + "/f32" + tail, impl, Input::Signal, ch, frames);
                Register<int16_t>(name + "/s16" + tail, impl, Input::Signal, ch, frames);
                if (impl != Impl::Ring && frames >= 512) {
                    Register<float>("rest-" + name + "/f32" + tail, impl, Input::Rest, ch, frames);
                    Register<int16_t>("rest-" + name + "/s16" + tail, impl, Input::Rest, ch, frames);
                    Register<float>("zero-" + name + "/f32" + tail, impl, Input::Zero, ch, frames);
                    Register<int16_t>("zero-" + name + "/s16" + tail, impl, Input::Zero, ch, frames);
                }
            }
            benchmark::RegisterBenchmark(("textbook/f32" + tail).c_str(),
                                         [=](benchmark::State& s) { BenchTextbook<float>(s, ch, frames); });
            benchmark::RegisterBenchmark(("textbook/s16" + tail).c_str(),
                                         [=](benchmark::State& s) { BenchTextbook<int16_t>(s, ch, frames); });
        }
    }
    for (uint32_t ch = 1; ch <= 2; ++ch) {
        for (const Impl impl : impls) {
            if (impl == Impl::Ring) continue;
            for (const bool silence : {true, false}) {
                const std::string name = std::string("stream-") + (silence ? "silence-" : "signal-") +
                                         bench::ImplName(impl) + "/";
                const std::string tail = "/" + std::to_string(ch) + "/4096";
                benchmark::RegisterBenchmark((name + "f32" + tail).c_str(), [=](benchmark::State& s) {
                    BenchStream<float>(s, impl, silence, ch);
                });
                benchmark::RegisterBenchmark((name + "s16" + tail).c_str(), [=](benchmark::State& s) {
                    BenchStream<int16_t>(s, impl, silence, ch);
                });
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
