// Bounded stress in a real graph of Wine's components around the DLL's
// filter: File Source -> WAVE Parser -> Velnor -> Sample Grabber -> Null
// Renderer, run without a clock, stopped, sought and restarted at random,
// while other threads read levels, set and save the adjustment, load
// records, apply the preset and register notify windows. A watchdog ends the
// process with a message if any thread stops making progress.
#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "filter_graph.h"
#include "reliability_support.h"
#include "wav_writer.h"

using namespace reliability;
using namespace velnor_test;

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = kRate * 3 + 17;  // more than 65536 frames

// Every frame says where it is: left holds the index times an odd number
// modulo 2^16, right the high part, so any run of bytes can be checked for
// being an exact slice of the file.
int16_t LeftOf(uint32_t i) { return int16_t(uint16_t(i * 7919u)); }
int16_t RightOf(uint32_t i) { return int16_t((i >> 16 ? 12000 : -12000) + int(i % 1000)); }
uint16_t InverseOf7919() {
    uint16_t x = 1;
    for (int k = 0; k < 5; ++k) x = uint16_t(x * (2 - 7919u * x));  // Newton step modulo 2^16
    return x;
}

std::vector<uint8_t> MakeAudio() {
    std::vector<uint8_t> d(size_t(kFrames) * 4);
    for (uint32_t i = 0; i < uint32_t(kFrames); ++i) {
        const int16_t l = LeftOf(i), r = RightOf(i);
        std::memcpy(&d[i * 4], &l, 2);
        std::memcpy(&d[i * 4 + 2], &r, 2);
    }
    return d;
}

// Checks every sample on the streaming thread: a slice of the file, or an
// all-zero tail. Keeps where the slices of the current run began and ended.
class SliceChecker : public GrabberCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* s) override {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        const LONG n = s->GetActualDataLength();
        ++samples;
        if (n % 4) {
            ++bad;
            return S_OK;
        }
        bool zero = true;
        for (LONG i = 0; i < n && zero; ++i) zero = p[i] == 0;
        if (zero) {
            ++tails;
            return S_OK;
        }
        int16_t l, r;
        std::memcpy(&l, p, 2);
        std::memcpy(&r, p + 2, 2);
        // The left sample gives the index modulo 2^16, the right one which
        // multiple of 2^16 (the file is longer than two of them).
        uint32_t first = uint16_t(uint16_t(l) * m_inverse);
        while (first < uint32_t(kFrames) && RightOf(first) != r) first += 65536;
        const uint32_t frames = uint32_t(n / 4);
        bool ok = first + frames <= uint32_t(kFrames);
        for (uint32_t k = 0; ok && k < frames; ++k) {
            std::memcpy(&l, p + 4 * k, 2);
            std::memcpy(&r, p + 4 * k + 2, 2);
            ok = l == LeftOf(first + k) && r == RightOf(first + k);
        }
        if (!ok) {
            ++bad;
            return S_OK;
        }
        EnterCriticalSection(&m_cs);
        if (m_next != first) m_contiguous = false;
        if (m_begin < 0) m_begin = int64_t(first);
        m_next = first + frames;
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }
    SliceChecker() { InitializeCriticalSection(&m_cs); }
    ~SliceChecker() { DeleteCriticalSection(&m_cs); }
    void NewRun() {
        EnterCriticalSection(&m_cs);
        m_begin = -1;
        m_next = 0;
        m_contiguous = true;
        LeaveCriticalSection(&m_cs);
    }
    // The run delivered every frame of the file, in order.
    bool WholeFile() {
        EnterCriticalSection(&m_cs);
        const bool whole = m_begin == 0 && m_next == uint32_t(kFrames) && m_contiguous;
        LeaveCriticalSection(&m_cs);
        return whole;
    }
    std::atomic<long> samples{0}, tails{0}, bad{0};

private:
    CRITICAL_SECTION m_cs;
    uint16_t m_inverse = InverseOf7919();
    int64_t m_begin = -1;
    uint32_t m_next = 0;
    bool m_contiguous = true;
};

// Progress marks for the watchdog, one per thread.
std::atomic<DWORD> g_beat[5];
const char* const kBeatName[5] = {"graph control", "level readout", "adjustment and persistence",
                                  "notify windows", "seeking"};
std::atomic<bool> g_watching{true};
std::atomic<const char*> g_step{"start"};  // what the graph control thread is doing

void Watchdog() {
    while (g_watching) {
        Sleep(250);
        const DWORD now = GetTickCount();
        for (int i = 0; i < 5; ++i) {
            const DWORD last = g_beat[i];
            if (last && LONG(now - last) > 20000) {  // a beat after `now` is negative
                std::fprintf(stderr, "stress: no progress for 20 s in the %s thread (graph control: %s): deadlock\n",
                             kBeatName[i], g_step.load());
                std::fflush(stderr);
                ExitProcess(3);
            }
        }
    }
}
void Beat(int i) { g_beat[i] = GetTickCount() | 1; }

uint32_t g_seed = 2024;
uint32_t Rand(uint32_t n) {
    static std::atomic<uint32_t> s{g_seed};
    uint32_t x = s.fetch_add(0x9E3779B9u) * 2654435761u;
    return (x >> 8) % n;
}

// Drops the graph's queued events. Wine's graph completes a Run from stopped
// asynchronously and resets its completion state only then, so right after
// Run a WaitForCompletion can still see the end of an earlier run (a short run
// may have reached the end before it was stopped).
void DrainEvents(IMediaEvent* events) {
    long code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) events->FreeEventParams(code, p1, p2);
}

// Waits for an EC_COMPLETE queued after the last DrainEvents.
bool WaitForComplete(IMediaEvent* events, DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    for (;;) {
        const LONG left = LONG(end - GetTickCount());
        if (left <= 0) return false;
        long code;
        LONG_PTR p1, p2;
        if (events->GetEvent(&code, &p1, &p2, left) != S_OK) return false;
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE) return true;
    }
}

// Change notices that reached the windows: the loads of the adjustment
// thread post one to every window registered at that moment. A notice must
// carry the id the window registered under and a code the filter sends.
std::atomic<long> g_notices{0}, g_badNotices{0};
LRESULT CALLBACK CountNotices(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_COMMAND) {
        const WORD code = HIWORD(w);
        const bool known = code == VELNOR_NOTIFY_INPUT_TYPE || code == VELNOR_NOTIFY_OUTPUT_TYPE ||
                           code == VELNOR_NOTIFY_LOADED;
        if (LOWORD(w) == IDC_FILTER_NOTIFY && known && l == 0) {
            ++g_notices;
        } else {
            ++g_badNotices;
        }
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

TEST_CASE("stress: streaming, stop, seek and restart against readout, adjustment, persistence and notices") {
    ComScope com;
    DeleteUserDefault();
    const std::vector<uint8_t> audio = MakeAudio();
    const std::wstring path = WriteWav(L"stress.wav", FmtChunk(WAVE_FORMAT_PCM, 2, kRate, 16), audio);
    std::thread watchdog(Watchdog);
    double lastSet = 0;
    DWORD elapsedMs = 0;
    std::atomic<long> badLevels{0};  // counted by the readout and the adjustment threads
    long levelReads = 0, adjustOps = 0, windowOps = 0, wholeRuns = 0, runs = 0, seeks = 0;
    SliceChecker checker;
    {
        VelnorDll dll;
        {
            ComPtr<IGraphBuilder> graph;
            REQUIRE(CreateGraphWithoutClock(&graph) == S_OK);
            ComPtr<IBaseFilter> source, parser, grabberFilter, renderer;
            REQUIRE(graph->AddSourceFilter(path.c_str(), L"Source", &source) == S_OK);
            REQUIRE(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     parser.Out()) == S_OK);
            REQUIRE(graph->AddFilter(parser, L"Parser") == S_OK);
            REQUIRE(ConnectByDir(graph, source, parser) == S_OK);
            VelnorObject object(dll, IID_IBaseFilter);
            auto& velnor = object.filter;
            REQUIRE(graph->AddFilter(velnor, L"Velnor") == S_OK);
            REQUIRE(CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     grabberFilter.Out()) == S_OK);
            ComPtr<ISampleGrabber> grabber;
            REQUIRE(grabberFilter->QueryInterface(__uuidof(ISampleGrabber), grabber.Out()) == S_OK);
            REQUIRE(grabber->SetCallback(&checker, 0) == S_OK);
            REQUIRE(graph->AddFilter(grabberFilter, L"Grabber") == S_OK);
            REQUIRE(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     renderer.Out()) == S_OK);
            REQUIRE(graph->AddFilter(renderer, L"Renderer") == S_OK);
            REQUIRE(ConnectByDir(graph, parser, velnor) == S_OK);
            REQUIRE(ConnectByDir(graph, velnor, grabberFilter) == S_OK);
            REQUIRE(ConnectByDir(graph, grabberFilter, renderer) == S_OK);
            ComPtr<IMediaControl> control;
            ComPtr<IMediaEvent> events;
            ComPtr<IMediaSeeking> seeking;
            REQUIRE(graph->QueryInterface(IID_IMediaControl, control.Out()) == S_OK);
            REQUIRE(graph->QueryInterface(IID_IMediaEvent, events.Out()) == S_OK);
            REQUIRE(graph->QueryInterface(IID_IMediaSeeking, seeking.Out()) == S_OK);
            auto& prop = object.prop;
            auto& persist = object.persist;
            auto& presets = object.presets;

            std::atomic<bool> stop{false};
            std::thread levels([&] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                while (!stop) {
                    double l = -1, r = -1;
                    if (prop->GetLevels(&l, &r) != S_OK || !std::isfinite(l) || !std::isfinite(r)) ++badLevels;
                    WAVEFORMATEX w;
                    prop->GetInputFormat(&w);
                    ++levelReads;
                    Beat(1);
                    if (levelReads % 64 == 0) Sleep(1);
                }
                CoUninitialize();
            });
            std::thread adjust([&] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                while (!stop) {
                    const double v = (int(Rand(241)) - 120) / 10.0;
                    prop->SetAdjust(v);
                    double got = 0;
                    prop->GetAdjust(&got);
                    if (!(got >= -12.0 && got <= 12.0)) ++badLevels;
                    ComPtr<IStream> s;
                    if (CreateStreamOnHGlobal(nullptr, TRUE, &s) == S_OK) {
                        persist->Save(s, Rand(2));
                        LARGE_INTEGER zero = {};
                        s->Seek(zero, STREAM_SEEK_SET, nullptr);
                        if (persist->Load(s) != S_OK) ++badLevels;
                    }
                    if (Rand(8) == 0) presets->ApplyPreset(0);
                    ++adjustOps;
                    Beat(2);
                    Sleep(Rand(3));
                }
                CoUninitialize();
            });
            std::thread windows([&] {
                WNDCLASSW wc = {};
                wc.lpfnWndProc = CountNotices;
                wc.hInstance = GetModuleHandleW(nullptr);
                wc.lpszClassName = L"VelnorStressWindow";
                RegisterClassW(&wc);
                std::vector<HWND> live;
                while (!stop) {
                    HWND h = CreateWindowW(L"VelnorStressWindow", L"", WS_OVERLAPPED, 0, 0, 8, 8, nullptr, nullptr,
                                           wc.hInstance, nullptr);
                    if (h) {
                        prop->SetNotifyWindow(h, IDC_FILTER_NOTIFY);
                        live.push_back(h);
                    }
                    if (live.size() > 2) {
                        HWND gone = live.front();
                        live.erase(live.begin());
                        // Half of them leave without unregistering.
                        if (Rand(2)) prop->SetNotifyWindow(gone, 0);
                        DestroyWindow(gone);
                    }
                    MSG msg;
                    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                    ++windowOps;
                    Beat(3);
                    Sleep(Rand(5));
                }
                for (HWND h : live) {
                    prop->SetNotifyWindow(h, 0);
                    DestroyWindow(h);
                }
            });

            const DWORD started = GetTickCount();
            const DWORD budget = started + 25000;
            for (int i = 0; i < 60 && GetTickCount() < budget; ++i) {
                Beat(0);
                const uint32_t action = Rand(4);
                LONGLONG pos = 0;
                if (action == 0) {
                    // From the start to the end: every frame, in order, then the tail.
                    REQUIRE(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr,
                                                  AM_SEEKING_NoPositioning) == S_OK);
                    checker.NewRun();
                    const long tailsBefore = checker.tails;
                    DrainEvents(events);
                    g_step = "Run from the start";
                    REQUIRE(SUCCEEDED(control->Run()));
                    g_step = "waiting for EC_COMPLETE";
                    CHECK(WaitForComplete(events, 15000));
                    g_step = "Stop after completion";
                    REQUIRE(SUCCEEDED(control->Stop()));
                    CHECK(checker.WholeFile());
                    CHECK(checker.tails - tailsBefore == 1);
                    ++wholeRuns;
                } else {
                    // Start somewhere, run a moment, then stop, pause or seek while streaming.
                    pos = LONGLONG(Rand(30)) * 1000000;
                    g_step = "seek while stopped";
                    seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
                    checker.NewRun();
                    g_step = "Run";
                    REQUIRE(SUCCEEDED(control->Run()));
                    Sleep(Rand(40));
                    if (action == 2) {
                        g_step = "Pause while running";
                        control->Pause();
                        Sleep(Rand(10));
                    } else if (action == 3) {
                        Beat(4);
                        pos = LONGLONG(Rand(30)) * 1000000;
                        g_step = "seek while running";
                        seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
                        ++seeks;
                        Sleep(Rand(20));
                    }
                    g_step = action == 2 ? "Stop after pause" : action == 3 ? "Stop after seek" : "Stop while running";
                    REQUIRE(SUCCEEDED(control->Stop()));
                }
                ++runs;
            }
            elapsedMs = GetTickCount() - started;
            stop = true;
            levels.join();
            adjust.join();
            windows.join();
            lastSet = 5.3;
            REQUIRE(prop->SetAdjust(lastSet) == S_OK);
            control->Stop();
        }
    }
    g_watching = false;
    watchdog.join();
    DeleteFileW(path.c_str());

    MESSAGE("graph runs " << runs << " (whole-file " << wholeRuns << ", seeks while running " << seeks << ") in "
                          << elapsedMs << " ms, samples " << checker.samples.load() << ", tails "
                          << checker.tails.load() << ", level reads " << levelReads
                          << ", adjustment/persistence rounds " << adjustOps << ", window rounds " << windowOps
                          << ", notices " << g_notices.load());
    CHECK(runs > 0);
    CHECK(wholeRuns > 0);
    CHECK(checker.bad == 0);
    CHECK(badLevels.load() == 0);
    CHECK(levelReads > 1000);
    CHECK(g_notices.load() > 0);
    CHECK(g_badNotices.load() == 0);
    // The adjustment last set is the one saved as the per-user default.
    double saved = -99;
    CHECK(ReadUserDefault(&saved));
    CHECK(saved == lastSet);
}
