// Lock order between the graph thread and the streaming thread. Stop holds
// the filter lock while it waits for the receive lock, so nothing that the
// streaming thread reaches while it holds the receive lock may take the
// filter lock. A renderer's end of stream is such a path: inside our
// DeliverEndOfStream it reads the stop position upstream through our output
// pin's seeking, which asks our input pin for its peer; so is a quality
// message it sends upstream from there.
#include "graph_support.h"
#include "test_filters.h"
#include "velnor_chain.h"
#include "watchdog.h"

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>

using namespace velnor_test;

namespace {

// Whether the thread owns the lock. A CCritSec is a CRITICAL_SECTION and
// nothing else; the owner field holds the owning thread's id.
bool OwnedBy(CCritSec* lock, DWORD threadId) {
    static_assert(std::is_standard_layout<CCritSec>::value && sizeof(CCritSec) == sizeof(CRITICAL_SECTION),
                  "CCritSec wraps one CRITICAL_SECTION");
    auto* cs = reinterpret_cast<volatile CRITICAL_SECTION*>(lock);
    return reinterpret_cast<ULONG_PTR>(cs->OwningThread) == threadId;
}

// Stops Velnor on a thread of its own, from inside the sink's end of stream
// (so while the streaming thread holds Velnor's receive lock), and returns
// once that thread holds Velnor's filter lock: from then on Stop waits for
// the receive lock, and whatever takes the filter lock on this thread hangs.
struct StopFromOtherThread {
    explicit StopFromOtherThread(Chain& chain) : c(chain) {}
    Chain& c;
    std::atomic<DWORD> stopper{0};
    HRESULT hrStop = E_PENDING;
    std::thread thread;

    void StartAndWaitForFilterLock() {
        thread = std::thread([this] {
            stopper = GetCurrentThreadId();
            hrStop = c.velnorFilter->Stop();
        });
        while (!stopper || !OwnedBy(c.velnor->FilterLock(), stopper)) Sleep(1);
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    // The source's end of stream, with `then` run on the streaming thread once
    // Stop holds the filter lock; both calls succeed.
    void EndOfStreamDuringStop(std::function<void()> then) {
        c.sink->m_pin.beforeEndOfStreamSeeking = [this, then] {
            StartAndWaitForFilterLock();
            then();
        };
        CHECK(c.source->EndOfStream() == S_OK);
        Join();
        CHECK(hrStop == S_OK);
    }
};

const char kHang[] = "Stop and the streaming thread deadlocked on the filter lock";

}  // namespace

TEST_CASE("a renderer's end of stream reads the positions upstream while Stop waits for the receive lock") {
    ComScope com;
    struct Row {
        const char* name;
        bool seekingAskedBeforeRun;  // the pass-through already exists; else made on the streaming thread
        bool data;                   // a sample first, so the tail goes out before the end of stream
    };
    const Row rows[] = {
        {"seeking first asked on the streaming thread, after data", false, true},
        {"seeking asked before the run, after data", true, true},
        {"seeking first asked on the streaming thread, no data", false, false},
    };
    for (const Row& row : rows) {
        INFO(row.name);
        Watchdog watchdog(20000, kHang);
        {
            Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096);
            IMediaSeeking* early = nullptr;
            if (row.seekingAskedBeforeRun)
                REQUIRE(c.velnorOut->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&early)) == S_OK);
            c.Run();
            if (row.data) {
                auto bytes = Noise(4096, 11);
                REQUIRE(c.source->Push(bytes.data(), 4096) == S_OK);
            }
            StopFromOtherThread stop(c);
            stop.EndOfStreamDuringStop([] {});
            CHECK(c.sink->m_pin.endOfStreams == 1);
            CHECK(c.sink->m_pin.eosSeekingQuery == S_OK);
            // The source has no seeking: the pass-through found it through our
            // input pin's peer and asked it, once for each position.
            CHECK(c.sink->m_pin.eosStopPosition == E_NOTIMPL);
            CHECK(c.sink->m_pin.eosCurrentPosition == E_NOTIMPL);
            CHECK(c.source->m_pin.seekingQueries == 2);
            FILTER_STATE state = State_Running;
            CHECK(c.velnorFilter->GetState(0, &state) == S_OK);
            CHECK(state == State_Stopped);
            if (early) early->Release();
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}

TEST_CASE("the pins are handed out on the streaming thread while Stop waits for the receive lock") {
    ComScope com;
    Watchdog watchdog(20000, kHang);
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096);
        c.Run();
        auto bytes = Noise(4096, 12);
        REQUIRE(c.source->Push(bytes.data(), 4096) == S_OK);
        StopFromOtherThread stop(c);
        CBasePin* pins[2] = {};
        IPin* found = nullptr;
        HRESULT hrFind = E_PENDING;
        stop.EndOfStreamDuringStop([&] {
            pins[0] = c.velnor->GetPin(0);
            pins[1] = c.velnor->GetPin(1);
            hrFind = c.velnorFilter->FindPin(L"Out", &found);
        });
        CHECK(static_cast<IPin*>(pins[0]) == c.velnorIn);
        CHECK(static_cast<IPin*>(pins[1]) == c.velnorOut);
        CHECK(hrFind == S_OK);
        CHECK(found == c.velnorOut);
        if (found) found->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a renderer's quality message on the streaming thread goes upstream while Stop waits for the receive lock") {
    ComScope com;
    Watchdog watchdog(20000, kHang);
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096);
        IQualityControl* qc = nullptr;
        REQUIRE(c.velnorOut->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&qc)) == S_OK);
        c.Run();
        auto bytes = Noise(4096, 13);
        REQUIRE(c.source->Push(bytes.data(), 4096) == S_OK);
        StopFromOtherThread stop(c);
        const Quality q = {Flood, 1200, 0, 0};
        HRESULT hrNotify = E_PENDING;
        stop.EndOfStreamDuringStop([&] { hrNotify = qc->Notify(c.sink->Filter(), q); });
        CHECK(hrNotify == S_OK);
        REQUIRE(c.source->m_pin.quality.senders.size() == 1);
        CHECK(c.source->m_pin.quality.senders[0] == c.velnorFilter);
        CHECK(c.source->m_pin.quality.qualities[0].Proportion == 1200);
        qc->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}
