// The whole engine path under Windows: ProcessFloat32/ProcessPcm16 through a
// real CAudioTransform (block allocation, lock, clock), each form of the bare
// kernel (on the signal, on silence at rest and from a cleared state, and in
// ten-minute streams of silence against the signal) and the instruction
// floor in the same process; GetLevels per call with and without a
// streaming thread; allocations per buffer and the heap over 100000 buffers.
// Prints one JSON object per figure, one per line.
#include <windows.h>
#include <intrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "audio_transform.h"
#include "ballistics.h"
#include "envelope.h"
#include "bench_signal.h"
#include "kernel_body.h"
#include "paired.h"
// The tests' own format builder: the bench meters the formats they feed.
#include "../../tests/support/wave_format_ex.h"

namespace {

using bench::kRate;
using bench::kSignalFrames;

const uint32_t kBufferFrames[] = {64, 512, 4096, 65536};

// The engine object with an IUnknown of its own and counting seams.
class BenchTransform : public CAudioTransform {
public:
    BenchTransform() : CAudioTransform(nullptr, &m_hr) {}
    ~BenchTransform() override { FreeSnapshotBlocks(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISfPlugInProp)) {
            *ppv = static_cast<ISfPlugInProp*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    LevelSnapshotBlock* AllocateSnapshotBlock(LONG entryCount) override {
        m_allocations.fetch_add(1, std::memory_order_relaxed);
        return CAudioTransform::AllocateSnapshotBlock(entryCount);
    }
    void FreeSnapshotBlock(LevelSnapshotBlock* p) override {
        if (p) m_frees.fetch_add(1, std::memory_order_relaxed);
        CAudioTransform::FreeSnapshotBlock(p);
    }

    void SetFormat(WORD tag, WORD channels) {
        m_wfx = velnor_test::MakeWaveFormat(tag, channels, kRate);
        DesignFilter(&m_wfx);
    }

    std::atomic<long> m_allocations{0}, m_frees{0};

private:
    HRESULT m_hr = S_OK;
    WAVEFORMATEX m_wfx = {};
};

// The same object with its clock read replaced by a count: the call without
// its counter read, to tell the read from the rest of the call.
class UnclockedTransform : public BenchTransform {
protected:
    LONGLONG ReadCounter() override { return ++m_ticks; }

private:
    LONGLONG m_ticks = 0;
};

using bench::Signal;
using bench::TheSignal;
using bench::Median;
using bench::MeasurePaired;
using bench::Paired;

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double Frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return double(f.QuadPart);
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// ProcessFloat32/ProcessPcm16 through the engine object, paired with the floor.
Paired MeasureEngine(bool pcm16, uint32_t channels, uint32_t frames, int reps, double minSeconds) {
    const Signal& sig = TheSignal();
    BenchTransform t;
    t.SetFormat(pcm16 ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT, WORD(channels));
    uint32_t at = 0;
    bench::LimitRunner limit;
    auto body = [&](uint32_t n) {
        if (at + n > kSignalFrames) at = 0;
        const size_t offset = size_t(at) * channels;
        at += n;
        int count = int(n);
        if (pcm16) t.ProcessPcm16(Continuous, sig.s16[channels].data() + offset, &count);
        else t.ProcessFloat32(Continuous, sig.f32[channels].data() + offset, &count);
    };
    return MeasurePaired(frames, reps, minSeconds, body, limit);
}

enum class Input { Signal, Rest, Zero };  // as in the native benchmark
const char* InputName(Input input) { return input == Input::Signal ? "signal" : input == Input::Rest ? "rest" : "zero"; }

template <class Sample>
Paired MeasureKernel(bench::Impl impl, Input input, uint32_t channels, uint32_t frames, int reps, double minSeconds) {
    bench::KernelBody<Sample> body(impl, channels, frames, input != Input::Signal);
    if (input == Input::Rest) body.Stream(bench::kSilentStreamSeconds);
    bench::LimitRunner limit;
    auto run = [&](uint32_t n) { body(n); };
    return MeasurePaired(frames, reps, minSeconds, run, limit);
}

const char* Arch() { return sizeof(void*) == 8 ? "x64" : "x86"; }

// Ten minutes of silence after a second of the signal, against as long a
// stretch of the signal, in 4096-frame buffers: seconds of each, medians.
template <class Sample>
void MeasureStream(bench::Impl impl, uint32_t channels, int reps) {
    const double f = Frequency();
    std::vector<double> silence, signal;
    for (int r = 0; r < reps; ++r) {
        bench::KernelBody<Sample> body(impl, channels, 4096, false);
        LONGLONG t0 = Now();
        const uint64_t frames = body.Stream(bench::kSilentStreamSeconds);
        silence.push_back(double(Now() - t0) / f);
        t0 = Now();
        for (uint64_t done = 0; done < frames; done += 4096) body(4096);
        signal.push_back(double(Now() - t0) / f);
    }
    const double s = Median(silence), g = Median(signal);
    std::printf("{\"kind\":\"stream\",\"arch\":\"%s\",\"impl\":\"%s\",\"format\":\"%s\",\"channels\":%u,"
                "\"silence_s\":%.4f,\"signal_s\":%.4f,\"ratio\":%.4f}\n",
                Arch(), bench::ImplName(impl), sizeof(Sample) == 2 ? "s16" : "f32", channels, s, g, s / g);
    std::fflush(stdout);
}

// The time-stamp counter in ns, calibrated against the performance counter
// (which Wine runs at 10 MHz: too coarse for one call).
double TscNanoseconds() {
    const double f = Frequency();
    const LONGLONG q0 = Now();
    const unsigned long long c0 = __rdtsc();
    LONGLONG q1;
    do {
        q1 = Now();
    } while (double(q1 - q0) / f < 0.05);
    const unsigned long long c1 = __rdtsc();
    return (double(q1 - q0) / f) * 1e9 / double(c1 - c0);
}

// What the platform calls of a buffer cost here, timed in batches: the
// performance counter read, a snapshot block's allocation and release (made
// only while the slots fill, then the blocks are reused), and an uncontended
// enter/leave of a critical section (a buffer takes the engine lock once, a
// discontinuity twice). The floor of the engine path's per-buffer overhead,
// beside the kernel.
void MeasurePlatformCalls() {
    const double f = Frequency();
    constexpr int kBatch = 100000;
    auto perCall = [&](auto body) {
        std::vector<double> ns;
        for (int r = 0; r < 9; ++r) {
            const LONGLONG t0 = Now();
            for (int i = 0; i < kBatch; ++i) body();
            ns.push_back(double(Now() - t0) / f * 1e9 / kBatch);
        }
        return Median(ns);
    };
    volatile LONGLONG sink = 0;
    const double qpc = perCall([&] { sink = Now(); });
    const HANDLE heap = GetProcessHeap();
    const double heapPair = perCall([&] {
        void* p = HeapAlloc(heap, HEAP_ZERO_MEMORY, 20);  // a block of one entry
        HeapFree(heap, 0, p);
    });
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    const double lockPair = perCall([&] {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    DeleteCriticalSection(&cs);
    std::printf("{\"kind\":\"platform\",\"arch\":\"%s\",\"qpc_ns\":%.1f,\"heap_pair_ns\":%.1f,"
                "\"lock_pair_ns\":%.1f}\n",
                Arch(), qpc, heapPair, lockPair);
}

// The clocks a call could stamp its block with, and what each costs here.
// The stamp and the readout need one monotonic counter of known frequency
// fine enough for the 60 Hz grid, and the tests and the readout read
// QueryPerformanceCounter's values, so a cheaper read serves only if it
// gives the same values: for each clock the cost per read (medians of
// batches, the clocks taken in turn so a change of load meets them all),
// its smallest step in its own units over 50 ms of reads (0: it did not
// move), reads that went backwards, and, for a
// clock in the counter's own units, whether it is the counter plus one
// constant over 1000 brackets of two counter reads (offset_fits, with the
// width of the offsets that fit: 0 to 2 counts when it is the same clock).
namespace clocks {

using U64Fn = VOID(WINAPI*)(PULONGLONG);
using BoolU64Fn = BOOL(WINAPI*)(PULONGLONG);
using FileTimeFn = VOID(WINAPI*)(LPFILETIME);
using RtlQpcFn = BOOLEAN(WINAPI*)(LARGE_INTEGER*);
using NtQpcFn = LONG(WINAPI*)(LARGE_INTEGER*, LARGE_INTEGER*);

RtlQpcFn rtlQpc;
NtQpcFn ntQpc;
FileTimeFn preciseSystemTime;
U64Fn interruptTime, interruptTimePrecise, unbiasedPrecise;
BoolU64Fn unbiased;

// Where Windows exports them: kernelbase first, then kernel32.
FARPROC Find(const char* name) {
    for (const char* module : {"kernelbase.dll", "kernel32.dll"}) {
        if (HMODULE h = GetModuleHandleA(module)) {
            if (FARPROC p = GetProcAddress(h, name)) return p;
        }
    }
    return nullptr;
}

void Resolve() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    rtlQpc = reinterpret_cast<RtlQpcFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlQueryPerformanceCounter")));
    ntQpc = reinterpret_cast<NtQpcFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryPerformanceCounter")));
    auto find = [](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(Find(name))); };
    find(preciseSystemTime, "GetSystemTimePreciseAsFileTime");
    find(interruptTime, "QueryInterruptTime");
    find(interruptTimePrecise, "QueryInterruptTimePrecise");
    find(unbiasedPrecise, "QueryUnbiasedInterruptTimePrecise");
    find(unbiased, "QueryUnbiasedInterruptTime");
}

uint64_t Qpc() { return uint64_t(Now()); }
uint64_t Rtl() { LARGE_INTEGER v; rtlQpc(&v); return uint64_t(v.QuadPart); }
uint64_t Nt() { LARGE_INTEGER v; ntQpc(&v, nullptr); return uint64_t(v.QuadPart); }
uint64_t SystemTime() { FILETIME f; preciseSystemTime(&f); return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
uint64_t Interrupt() { ULONGLONG v; interruptTime(&v); return v; }
uint64_t InterruptPrecise() { ULONGLONG v; interruptTimePrecise(&v); return v; }
uint64_t UnbiasedPrecise() { ULONGLONG v; unbiasedPrecise(&v); return v; }
uint64_t Unbiased() { ULONGLONG v; unbiased(&v); return v; }
uint64_t Ticks() { return GetTickCount64(); }
uint64_t Tsc() { return __rdtsc(); }

struct Clock {
    const char* name;
    uint64_t (*read)();
    bool available;
    double unitsPerSecond;  // 0: calibrated below (the time-stamp counter)
};

}  // namespace clocks

void MeasureClocks() {
    using namespace clocks;
    Resolve();
    const double qpcFrequency = Frequency();
    clocks::Clock table[] = {
        {"QueryPerformanceCounter", Qpc, true, qpcFrequency},
        {"RtlQueryPerformanceCounter", Rtl, rtlQpc != nullptr, qpcFrequency},
        {"NtQueryPerformanceCounter", Nt, ntQpc != nullptr, qpcFrequency},
        {"GetSystemTimePreciseAsFileTime", SystemTime, preciseSystemTime != nullptr, 1e7},
        {"QueryInterruptTimePrecise", InterruptPrecise, interruptTimePrecise != nullptr, 1e7},
        {"QueryUnbiasedInterruptTimePrecise", UnbiasedPrecise, unbiasedPrecise != nullptr, 1e7},
        {"QueryInterruptTime", Interrupt, interruptTime != nullptr, 1e7},
        {"QueryUnbiasedInterruptTime", Unbiased, unbiased != nullptr, 1e7},
        {"GetTickCount64", Ticks, true, 1e3},
        {"rdtsc", Tsc, true, 1e9 / TscNanoseconds()},
    };
    const size_t count = sizeof table / sizeof table[0];
    std::vector<std::vector<double>> ns(count);
    const double nsPerTick = TscNanoseconds();
    constexpr int kBatch = 2000;
    for (int round = 0; round < 41; ++round) {
        for (size_t i = 0; i < count; ++i) {
            const clocks::Clock& c = table[(i + size_t(round)) % count];
            if (!c.available) continue;
            volatile uint64_t sink = 0;
            const unsigned long long a = __rdtsc();
            for (int k = 0; k < kBatch; ++k) sink = c.read();
            const unsigned long long b = __rdtsc();
            (void)sink;
            ns[(i + size_t(round)) % count].push_back(double(b - a) * nsPerTick / kBatch);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const clocks::Clock& c = table[i];
        if (!c.available) {
            std::printf("{\"kind\":\"clock\",\"arch\":\"%s\",\"clock\":\"%s\",\"available\":0}\n", Arch(), c.name);
            continue;
        }
        // Reads back to back for 50 ms: the smallest step seen, and any step back.
        uint64_t previous = c.read(), step = 0;
        long backwards = 0, reads = 0;
        const unsigned long long end = __rdtsc() + (unsigned long long)(50e6 / nsPerTick);
        while (__rdtsc() < end) {
            const uint64_t v = c.read();
            ++reads;
            if (v < previous) ++backwards;
            else if (v > previous && (step == 0 || v - previous < step)) step = v - previous;
            previous = v;
        }
        // The offsets to the counter that every bracket allows: [lo, hi].
        const bool sameUnits = c.unitsPerSecond == qpcFrequency && c.read != Qpc;
        int64_t lo = INT64_MIN, hi = INT64_MAX;
        for (int k = 0; sameUnits && k < 1000; ++k) {
            const uint64_t before = Qpc(), v = c.read(), after = Qpc();
            lo = std::max(lo, int64_t(v - after));
            hi = std::min(hi, int64_t(v - before));
        }
        std::printf("{\"kind\":\"clock\",\"arch\":\"%s\",\"clock\":\"%s\",\"available\":1,\"ns\":%.1f,"
                    "\"units_per_s\":%.0f,\"step\":%llu,\"backwards\":%ld,\"reads\":%ld,\"compared\":%d,\"offset_fits\":%d,"
                    "\"offset_spread\":%lld}\n",
                    Arch(), c.name, Median(ns[i]), c.unitsPerSecond, (unsigned long long)step, backwards, reads,
                    sameUnits ? 1 : 0, sameUnits && lo <= hi ? 1 : 0, sameUnits ? (long long)(hi - lo) : 0LL);
        std::fflush(stdout);
    }
}

// ProcessFloat32 per call in ns, stereo, against the bare kernel on the same
// frames: the difference is what the call adds before and around the first
// frame (gain refresh, block, clock, lock, rotation). The same call on an
// object whose clock read is a count, in turn with them, tells the read from
// the rest. Single calls timed with the time-stamp counter, less the
// counter's own cost; medians.
void MeasureCallCost() {
    const Signal& sig = TheSignal();
    const double nsPerTick = TscNanoseconds();
    const int kCalls = 200000;
    std::vector<double> overhead;
    overhead.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        const unsigned long long a = __rdtsc();
        const unsigned long long b = __rdtsc();
        overhead.push_back(double(b - a) * nsPerTick);
    }
    const double clock = Median(overhead);
    for (const uint32_t frames : {1u, 64u, 512u}) {
        BenchTransform t;
        UnclockedTransform u;
        t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2);
        u.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2);
        const BallisticsDesign d = DesignBallistics(kRate);
        double ring[kEnvelopeRingSize] = {};
        int pos = 0;
        std::vector<LevelSnapshotEntry> entries(SnapshotEntryCount(frames, kRate));
        const EnvelopeJob job = {&d.section1, &d.section2, ring, &pos, frames, 2, kRate,
                                 entries.data(), uint32_t(entries.size())};
        for (int i = 0; i < 16; ++i) {  // the slots filled, as in a stream
            int n = int(frames);
            t.ProcessFloat32(Continuous, sig.f32[2].data(), &n);
            n = int(frames);
            u.ProcessFloat32(Continuous, sig.f32[2].data(), &n);
        }
        const long allocationsBefore = t.m_allocations.load();
        std::vector<double> engine, unclocked, kernel;
        engine.reserve(kCalls);
        unclocked.reserve(kCalls);
        kernel.reserve(kCalls);
        uint32_t at = 0;
        for (int i = 0; i < kCalls; ++i) {
            if (at + frames > kSignalFrames) at = 0;
            const float* p = sig.f32[2].data() + size_t(at) * 2;
            at += frames;
            int n = int(frames);
            unsigned long long a = __rdtsc();
            t.ProcessFloat32(Continuous, p, &n);
            unsigned long long b = __rdtsc();
            engine.push_back(std::max(0.0, double(b - a) * nsPerTick - clock));
            n = int(frames);
            a = __rdtsc();
            u.ProcessFloat32(Continuous, p, &n);
            b = __rdtsc();
            unclocked.push_back(std::max(0.0, double(b - a) * nsPerTick - clock));
            a = __rdtsc();
            RunEnvelopeFloat32(job, p);
            b = __rdtsc();
            kernel.push_back(std::max(0.0, double(b - a) * nsPerTick - clock));
        }
        // The same three in batches of 1000 calls on one buffer, taken in
        // turn: the counter's 10 ns steps no longer round each figure.
        std::vector<double> batches[3];
        constexpr int kBatchCalls = 1000;
        const float* p = sig.f32[2].data();
        for (int r = 0; r < 200; ++r) {
            for (int which = 0; which < 3; ++which) {
                const unsigned long long a = __rdtsc();
                for (int i = 0; i < kBatchCalls; ++i) {
                    int n = int(frames);
                    if (which == 0) t.ProcessFloat32(Continuous, p, &n);
                    else if (which == 1) u.ProcessFloat32(Continuous, p, &n);
                    else RunEnvelopeFloat32(job, p);
                }
                const unsigned long long b = __rdtsc();
                batches[which].push_back(double(b - a) * nsPerTick / kBatchCalls);
            }
        }
        const double e = Median(engine), w = Median(unclocked), k = Median(kernel);
        const double be = Median(batches[0]), bw = Median(batches[1]), bk = Median(batches[2]);
        std::printf("{\"kind\":\"call\",\"arch\":\"%s\",\"frames\":%u,\"engine_ns\":%.1f,\"kernel_ns\":%.1f,"
                    "\"overhead_ns\":%.1f,\"unclocked_ns\":%.1f,\"unclocked_overhead_ns\":%.1f,"
                    "\"batch_engine_ns\":%.1f,\"batch_unclocked_ns\":%.1f,\"batch_kernel_ns\":%.1f,"
                    "\"batch_overhead_ns\":%.1f,\"batch_unclocked_overhead_ns\":%.1f,"
                    "\"engine_p99_ns\":%.1f,\"calls\":%d,\"allocations\":%ld}\n",
                    Arch(), frames, e, k, e - k, w, w - k, be, bw, bk, be - bk, bw - bk, Percentile(engine, 0.99),
                    kCalls, t.m_allocations.load() - allocationsBefore);
        std::fflush(stdout);
    }
}

// GetLevels per call in ns: the median and 99th percentile of single calls,
// each timed with the time-stamp counter, less the counter's own median cost.
void MeasureGetLevels(bool streaming) {
    BenchTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2);
    const Signal& sig = TheSignal();
    int count = 512;
    for (int i = 0; i < 3; ++i) t.ProcessFloat32(Continuous, sig.f32[2].data(), &count);  // an oldest block
    std::atomic<bool> stop{false};
    std::atomic<long> buffers{0};
    std::thread streamer;
    if (streaming) {
        streamer = std::thread([&] {
            uint32_t at = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                int n = 512;
                if (at + 512 > kSignalFrames) at = 0;
                t.ProcessFloat32(Continuous, sig.f32[2].data() + size_t(at) * 2, &n);
                at += 512;
                buffers.fetch_add(1, std::memory_order_relaxed);
            }
        });
        while (buffers.load() < 10) Sleep(0);
    }
    const double nsPerTick = TscNanoseconds();
    const int kCalls = 200000;
    std::vector<double> overhead, calls;
    overhead.reserve(kCalls);
    calls.reserve(kCalls);
    double left = 0, right = 0, sum = 0;
    for (int i = 0; i < kCalls; ++i) {
        const unsigned long long a = __rdtsc();
        const unsigned long long b = __rdtsc();
        overhead.push_back(double(b - a) * nsPerTick);
    }
    const double clock = Median(overhead);
    // What the call's own counter read costs here, for the breakdown.
    std::vector<double> qpc;
    qpc.reserve(kCalls / 4);
    for (int i = 0; i < kCalls / 4; ++i) {
        const unsigned long long a = __rdtsc();
        Now();
        const unsigned long long b = __rdtsc();
        qpc.push_back(std::max(0.0, double(b - a) * nsPerTick - clock));
    }
    const long buffersBefore = buffers.load();
    for (int i = 0; i < kCalls; ++i) {
        const unsigned long long a = __rdtsc();
        t.GetLevels(&left, &right);
        const unsigned long long b = __rdtsc();
        sum += left + right;
        calls.push_back(std::max(0.0, double(b - a) * nsPerTick - clock));
    }
    const long buffersDuring = buffers.load() - buffersBefore;
    stop = true;
    if (streamer.joinable()) streamer.join();
    std::printf("{\"kind\":\"getlevels\",\"arch\":\"%s\",\"streaming\":%d,\"median_ns\":%.1f,\"p99_ns\":%.1f,"
                "\"clock_ns\":%.1f,\"qpc_ns\":%.1f,\"calls\":%d,\"buffers_meanwhile\":%ld,\"checksum\":%g}\n",
                Arch(), streaming ? 1 : 0, Median(calls), Percentile(calls, 0.99), clock, Median(qpc), kCalls,
                buffersDuring, sum);
}

struct HeapFigures {
    size_t busyBlocks = 0, busyBytes = 0;
    bool ok = false;
};

HeapFigures WalkHeap() {
    HeapFigures h;
    HANDLE heap = GetProcessHeap();
    if (!HeapLock(heap)) return h;
    PROCESS_HEAP_ENTRY e = {};
    while (HeapWalk(heap, &e)) {
        if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
            ++h.busyBlocks;
            h.busyBytes += e.cbData;
        }
    }
    h.ok = GetLastError() == ERROR_NO_MORE_ITEMS;
    HeapUnlock(heap);
    return h;
}

// Allocations per buffer for each buffer size (those of the first buffers
// only, whatever the size: none per sample, none per buffer once the slots
// have filled), and the process heap before and after 100000 buffers.
void MeasureMemory() {
    const Signal& sig = TheSignal();
    for (uint32_t frames : kBufferFrames) {
        BenchTransform t;
        t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2);
        const long buffers = frames >= 65536 ? 200 : 2000;
        for (long i = 0; i < buffers; ++i) {
            int n = int(frames);
            t.ProcessFloat32(Continuous, sig.f32[2].data(), &n);
        }
        std::printf("{\"kind\":\"alloc\",\"arch\":\"%s\",\"frames\":%u,\"buffers\":%ld,\"allocations\":%ld,"
                    "\"frees\":%ld}\n",
                    Arch(), frames, buffers, t.m_allocations.load(), t.m_frees.load());
    }
    BenchTransform t;
    t.SetFormat(WAVE_FORMAT_PCM, 2);
    const long kBuffers = 100000;
    uint32_t at = 0;
    HeapFigures before;
    for (long i = 0; i < kBuffers; ++i) {
        if (i == 1000) before = WalkHeap();  // after the slots have filled
        int n = 512;
        if (at + 512 > kSignalFrames) at = 0;
        t.ProcessPcm16(Continuous, sig.s16[2].data() + size_t(at) * 2, &n);
        at += 512;
    }
    const HeapFigures after = WalkHeap();
    std::printf("{\"kind\":\"heap\",\"arch\":\"%s\",\"buffers\":%ld,\"walk_ok\":%d,\"blocks_before\":%zu,"
                "\"blocks_after\":%zu,\"bytes_before\":%zu,\"bytes_after\":%zu,\"allocations\":%ld,"
                "\"frees\":%ld}\n",
                Arch(), kBuffers, (before.ok && after.ok) ? 1 : 0, before.busyBlocks, after.busyBlocks,
                before.busyBytes, after.busyBytes, t.m_allocations.load(), t.m_frees.load());
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 9;
    double minSeconds = 0.05;
    bool getLevelsOnly = false;  // a quick look at the readout alone
    bool callsOnly = false;      // the per-call figures and allocations alone
    bool kernelOnly = false;     // the throughput figures on the signal alone (no silence, streams or calls)
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--getlevels-only")) getLevelsOnly = true;
        if (!std::strcmp(argv[i], "--calls-only")) callsOnly = true;
        if (!std::strcmp(argv[i], "--kernel-only")) kernelOnly = true;
        if (!std::strcmp(argv[i], "--repetitions") && i + 1 < argc) reps = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) minSeconds = std::atof(argv[++i]);
    }
    TheSignal();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    // The throughput figures on one CPU (moving between CPUs showed as noise
    // of tens of per cent here); the readout with a streaming thread below
    // runs on all of them again.
    DWORD_PTR processMask = 0, systemMask = 0;
    DWORD_PTR previousMask = 0;
    if (!getLevelsOnly && GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask) {
        DWORD_PTR last = processMask;
        while (last & (last - 1)) last &= last - 1;  // the highest CPU left
        previousMask = SetThreadAffinityMask(GetCurrentThread(), last);
    }
    std::vector<bench::Impl> impls = {bench::Impl::Sse2, bench::Impl::Ring};
    if (EnvelopeFormAvailable(EnvelopeForm::Avx)) impls.insert(impls.begin(), bench::Impl::Avx);
    for (uint32_t frames : kBufferFrames) {
        if (getLevelsOnly || callsOnly) break;
        std::vector<double> limits;
        auto print = [&](const char* kind, const char* impl, const char* input, bool pcm, uint32_t ch,
                         const Paired& m) {
            limits.push_back(m.limitFps);
            std::printf("{\"kind\":\"%s\",\"impl\":\"%s\",\"input\":\"%s\",\"arch\":\"%s\",\"format\":\"%s\","
                        "\"channels\":%u,\"frames\":%u,\"fps\":%.0f,\"limit_fps\":%.0f,\"ratio\":%.4f}\n",
                        kind, impl, input, Arch(), pcm ? "s16" : "f32", ch, frames, m.fps, m.limitFps, m.ratio);
            std::fflush(stdout);
        };
        for (int pcm = 0; pcm <= 1; ++pcm) {
            for (uint32_t ch = 1; ch <= 2; ++ch) {
                print("engine", "fastest", "signal", pcm, ch, MeasureEngine(pcm != 0, ch, frames, reps, minSeconds));
                for (const bench::Impl impl : impls) {
                    for (const Input input : {Input::Signal, Input::Rest, Input::Zero}) {
                        if (input != Input::Signal && (impl == bench::Impl::Ring || frames < 512 || kernelOnly)) {
                            continue;
                        }
                        const Paired m = pcm ? MeasureKernel<int16_t>(impl, input, ch, frames, reps, minSeconds)
                                             : MeasureKernel<float>(impl, input, ch, frames, reps, minSeconds);
                        print("kernel", bench::ImplName(impl), InputName(input), pcm, ch, m);
                    }
                }
            }
        }
        std::printf("{\"kind\":\"limit\",\"arch\":\"%s\",\"frames\":%u,\"fps\":%.0f}\n", Arch(), frames,
                    Median(limits));
    }
    for (const bench::Impl impl : impls) {
        if (getLevelsOnly || callsOnly || kernelOnly || impl == bench::Impl::Ring) continue;
        for (uint32_t ch = 1; ch <= 2; ++ch) {
            MeasureStream<float>(impl, ch, 3);
            MeasureStream<int16_t>(impl, ch, 3);
        }
    }
    if (kernelOnly) return 0;
    if (!getLevelsOnly) MeasurePlatformCalls();
    if (!getLevelsOnly) MeasureClocks();
    if (!getLevelsOnly) MeasureCallCost();
    if (previousMask) SetThreadAffinityMask(GetCurrentThread(), previousMask);
    if (!callsOnly) {
        MeasureGetLevels(false);
        MeasureGetLevels(true);
    }
    if (!getLevelsOnly) MeasureMemory();
    return 0;
}
