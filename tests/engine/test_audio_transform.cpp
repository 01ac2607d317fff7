#include <doctest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "ballistics.h"
#include "envelope.h"
#include "envelope_reference.h"
#include "notice_windows.h"
#include "test_signals.h"
#include "test_transform.h"

namespace {

int Process(TestTransform& t, ProcessMode mode, const std::vector<float>& buf, HRESULT* phr = nullptr) {
    int frames = int(buf.size() / (t.m_wfx.nChannels ? t.m_wfx.nChannels : 1));
    const HRESULT hr = t.ProcessFloat32(mode, buf.data(), &frames);
    if (phr) *phr = hr;
    return frames;
}

std::vector<double> CopyState(const TestTransform& t) { return std::vector<double>(t.State(), t.State() + 64); }

bool StateIsClear(const TestTransform& t) {
    for (int i = 0; i < 64; ++i) {
        if (t.State()[i] != 0.0) return false;
    }
    return t.StatePos() == 0;
}

}  // namespace

TEST_CASE("TakeParams: one flag, raised at construction, re-entrant under the lock") {
    TestTransform t;
    MeterParams p = {99.0};
    CHECK(t.TakeParams(&p) != 0);
    CHECK(p.adjust == 0.0);
    CHECK(t.TakeParams(&p) == 0);
    CHECK(t.SetAdjust(3.5) == S_OK);
    CHECK(t.TakeParams(&p) != 0);  // the first taker sees it ...
    CHECK(t.TakeParams(&p) == 0);  // ... the second does not, but gets the value
    CHECK(p.adjust == 3.5);
    EnterCriticalSection(t.Lock());
    CHECK(t.TakeParams(&p) == 0);  // would hang if the lock were not recursive
    LeaveCriticalSection(t.Lock());
}

TEST_CASE("DesignFilter: coefficients for the rate, cleared state, gain, flag taken") {
    TestTransform t;
    t.SetAdjust(12.0);
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000);
    const BallisticsDesign d = DesignBallistics(48000);
    CHECK(SameBits(&t.Section1(), &d.section1, sizeof d.section1));
    CHECK(SameBits(&t.Section2(), &d.section2, sizeof d.section2));
    CHECK(t.GainValid() == 1);
    CHECK(t.Gain() == AdjustmentGain(12.0));
    CHECK(t.ParamsChanged() == 0);
    CHECK(StateIsClear(t));
    // Whatever ran before, a new design starts from rest.
    Process(t, Continuous, MakeFloatSignal(3000, 2, 1));
    CHECK_FALSE(StateIsClear(t));
    CHECK(t.DesignFilter(&t.m_wfx) == S_OK);
    CHECK(StateIsClear(t));
    CHECK(t.DesignFilter(nullptr) == E_POINTER);
}

TEST_CASE("gain refresh and ApplyParams") {
    TestTransform t;
    CHECK(t.GainValid() == 0);
    t.RefreshGain(false);  // flag set at construction, no gain yet: computes
    CHECK(t.GainValid() == 1);
    CHECK(t.Gain() == 1.0);
    t.SetAdjust(12.0);
    t.RefreshGain(false);
    CHECK(t.Gain() == doctest::Approx(3.981071706).epsilon(1e-9));
    t.MutableState()[5] = 0.5;
    t.SetStatePos(7);
    t.RefreshGain(true);  // nothing changed: not even mayReset clears
    CHECK(t.State()[5] == 0.5);
    CHECK(t.StatePos() == 7);

    MeterParams p = {-12.0};
    CHECK(t.ApplyParams(&p, 1) == S_OK);
    CHECK(t.Gain() == doctest::Approx(0.2511886432).epsilon(1e-9));
    CHECK(t.State()[5] == 0.5);
    CHECK(t.StatePos() == 7);
    p.adjust = 0.1;
    CHECK(t.ApplyParams(&p, 0) == S_OK);
    CHECK(t.Gain() == doctest::Approx(1.011579454).epsilon(1e-9));
    CHECK(StateIsClear(t));
    p.adjust = std::numeric_limits<double>::quiet_NaN();
    CHECK(t.ApplyParams(&p, 1) == E_INVALIDARG);
    CHECK(t.Gain() == doctest::Approx(1.011579454).epsilon(1e-9));
    CHECK(t.ApplyParams(nullptr, 1) == E_POINTER);
}

TEST_CASE("Discontinuity clears the state only when the adjustment changed") {
    const auto a = MakeFloatSignal(5000, 2, 11);
    const auto b = MakeFloatSignal(5000, 2, 12);
    TestTransform fresh;
    fresh.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    Process(fresh, Continuous, b);
    TestTransform both;
    both.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    Process(both, Continuous, a);
    Process(both, Continuous, b);

    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    Process(t, Continuous, a);
    Process(t, Discontinuity, b);  // no change since DesignFilter took the flag
    CHECK(CopyState(t) == CopyState(both));

    TestTransform u;
    u.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    Process(u, Continuous, a);
    u.SetAdjust(1.0);
    Process(u, Discontinuity, b);  // flag set: state cleared before b
    CHECK(CopyState(u) == CopyState(fresh));
    CHECK(u.StatePos() == fresh.StatePos());

    TestTransform v;
    v.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    Process(v, Continuous, a);
    v.SetAdjust(0.0);  // the stored value: no flag
    Process(v, Discontinuity, b);
    CHECK(CopyState(v) == CopyState(both));
}

TEST_CASE("processing results, frame count and samples untouched") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_PCM, 2, 44100);
    std::vector<int16_t> pcm = MakePcm16Signal(4411, 2, 3);
    const std::vector<int16_t> copy = pcm;
    // Both entry points; the float signal carries a NaN and an infinity,
    // which are metered but must come back as they went in.
    std::vector<float> fl = MakeFloatSignal(4411, 2, 4);
    fl[100] = std::numeric_limits<float>::quiet_NaN();
    fl[201] = -std::numeric_limits<float>::infinity();
    std::vector<uint8_t> flBytes(fl.size() * sizeof(float));
    std::memcpy(flBytes.data(), fl.data(), flBytes.size());
    const struct { ProcessMode mode; HRESULT want; } rows[] = {
        {Discontinuity, S_OK}, {Continuous, S_OK}, {Tail, S_FALSE}};
    for (const bool pcm16 : {true, false}) {
        for (const auto& r : rows) {
            CAPTURE(pcm16);
            CAPTURE(int(r.mode));
            int frames = 4411;
            const HRESULT hr = pcm16 ? t.ProcessPcm16(r.mode, pcm.data(), &frames)
                                     : t.ProcessFloat32(r.mode, fl.data(), &frames);
            CHECK(hr == r.want);
            CHECK(frames == 4411);
            CHECK(pcm == copy);
            CHECK(std::memcmp(fl.data(), flBytes.data(), flBytes.size()) == 0);
            REQUIRE(t.Newest());
            CHECK(t.Newest()->entryCount == 7);
        }
    }
    int frames = 0;
    CHECK(t.ProcessPcm16(Continuous, pcm.data(), &frames) == S_OK);
    CHECK(t.Newest()->entryCount == 0);  // no frames: a block without entries
    CHECK(t.ProcessPcm16(Continuous, pcm.data(), nullptr) == E_POINTER);
    frames = 10;
    const int before = t.m_allocations;
    CHECK(t.ProcessPcm16(Continuous, nullptr, &frames) == E_POINTER);
    CHECK(t.m_allocations == before);
}

TEST_CASE("before any format, processing touches nothing") {
    TestTransform t;
    t.MutableState()[3] = 0.25;
    const std::vector<float> buf(200, 0.5f);
    for (const ProcessMode mode : {Continuous, Tail}) {
        int frames = 100;
        CHECK(t.ProcessFloat32(mode, buf.data(), &frames) == (mode == Tail ? S_FALSE : S_OK));
        CHECK(frames == 100);
    }
    CHECK(t.m_allocations == 0);
    CHECK(t.Newest() == nullptr);
    CHECK(t.State()[3] == 0.25);
    CHECK(t.StatePos() == 0);
    CHECK(buf == std::vector<float>(200, 0.5f));
    CHECK(t.ParamsChanged() == 1);  // not even the flag was taken
}

TEST_CASE("block rotation: the third call publishes the first block, stamped with its own start") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000);
    std::vector<LevelSnapshotBlock*> made;
    for (int call = 0; call < 6; ++call) {
        CAPTURE(call);
        t.m_now = 1000 + 100 * call;
        Process(t, Continuous, std::vector<float>(800 * (call + 1), 0.1f * (call + 1)));
        made.push_back(t.Newest());
        CHECK(t.Newest()->entryCount == call + 1);
        CHECK(t.Newest()->stamp == 0);
        if (call < 2) {
            CHECK(t.Oldest() == nullptr);
        } else {
            CHECK(t.Oldest() == made[call - 2]);
            CHECK(t.Oldest()->stamp == 1000 + 100 * call);
            CHECK(t.Middle() == made[call - 1]);
            CHECK(t.Middle()->stamp == 0);
        }
        CHECK(t.m_frees == (call < 3 ? 0 : call - 2));  // at most three blocks
        for (LONG j = 0; j < t.Newest()->entryCount; ++j) {
            CHECK(t.Newest()->entries[j].right == 0.0f);  // mono
        }
    }
    CHECK(t.FreeSnapshotBlocks() == S_OK);
    CHECK(t.Oldest() == nullptr);
    CHECK(t.Middle() == nullptr);
    CHECK(t.Newest() == nullptr);
    CHECK(t.m_frees == 6);
    Process(t, Continuous, std::vector<float>(800, 0.5f));
    Process(t, Continuous, std::vector<float>(800, 0.5f));
    CHECK(t.Oldest() == nullptr);  // again two calls before a readout block
}

TEST_CASE("a block that cannot be allocated: audio untouched, slots kept, envelope goes on") {
    const auto sig = MakeFloatSignal(12000, 2, 5);
    TestTransform ref;
    ref.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    std::vector<float> part(sig.begin(), sig.begin() + 8000);
    for (int i = 0; i < 3; ++i) {
        Process(ref, Continuous, part);
        Process(t, Continuous, part);
    }
    LevelSnapshotBlock* const oldest = t.Oldest();
    LevelSnapshotBlock* const middle = t.Middle();
    LevelSnapshotBlock* const newest = t.Newest();
    const LONGLONG stamp = oldest->stamp;
    const int frees = t.m_frees;
    t.m_failAllocations = true;
    std::vector<float> more(sig.begin() + 8000, sig.end());
    const std::vector<float> copy = more;
    HRESULT hr = E_FAIL;
    CHECK(Process(t, Tail, more, &hr) == 8000);
    CHECK(hr == S_FALSE);
    CHECK(more == copy);
    CHECK(t.Oldest() == oldest);
    CHECK(t.Oldest()->stamp == stamp);
    CHECK(t.Middle() == middle);
    CHECK(t.Newest() == newest);
    CHECK(t.m_frees == frees);  // nothing freed, nothing pushed out
    Process(ref, Tail, more);
    CHECK(CopyState(t) == CopyState(ref));
    CHECK(t.StatePos() == ref.StatePos());
    double l = -1, r = -1;
    t.m_now = stamp;  // entry 0 of the oldest block, which stays readable
    CHECK(t.GetLevels(&l, &r) == S_OK);
    CHECK(l == double(oldest->entries[0].left) * t.Gain());
    CHECK(r == double(oldest->entries[0].right) * t.Gain());
}

// Blocks that drop out of the oldest slot are reused: after the slots have
// filled, a stream of usual buffers makes no heap call at all, and every
// block a reader can reach holds what a freshly zeroed one would: the
// reference's entries, unwritten entries 0.0, stamp 0 until it is oldest.
TEST_CASE("steady state reuses the blocks: no allocation, and each reads as a fresh one") {
    // A step: the format (re-designed when it changes) and one buffer.
    struct Step { WORD channels; DWORD rate; uint32_t frames; };
    const struct {
        const char* name;
        std::vector<Step> steps;
        int allocationsAfterWarmUp;
    } rows[] = {
        {"512-frame buffers", {{2, 44100, 512}}, 0},
        {"sizes that come and go, empty and one-frame buffers among them",
         {{2, 44100, 4410}, {2, 44100, 1}, {2, 44100, 0}, {2, 44100, 44100}, {2, 44100, 735}, {2, 44100, 3000}},
         0},
        {"mono after stereo: right reads 0.0 in reused blocks", {{2, 48000, 48000}, {1, 48000, 48000}}, 0},
        {"no channels after stereo: every entry reads 0.0", {{2, 44100, 44100}, {0, 44100, 44100}}, 0},
        // Blocks of more than a few seconds are made to measure each time;
        // the usual ones between them still come from the spare.
        {"a 5 s buffer now and then", {{2, 44100, 512}, {2, 44100, 220500}, {2, 44100, 512}, {2, 44100, 512}}, 1},
    };
    for (const auto& row : rows) {
        CAPTURE(row.name);
        TestTransform t;
        t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, row.steps[0].channels, row.steps[0].rate);
        ReferenceEnvelope ref(t.Section1(), t.Section2());
        const auto sig = MakeFloatSignal(220500, 2, 31);
        bool same = true;
        int allocationsAtWarmUp = 0;
        int rounds = 0;
        const int kRounds = 12;
        for (; rounds < kRounds; ++rounds) {
            if (rounds == 4) allocationsAtWarmUp = t.m_allocations;
            for (const Step& step : row.steps) {
                if (step.channels != t.m_wfx.nChannels || step.rate != t.m_wfx.nSamplesPerSec) {
                    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, step.channels, step.rate);
                    ref.Clear();
                }
                int frames = int(step.frames);
                t.m_now = 1000 * (rounds + 1);
                t.ProcessFloat32(Continuous, sig.data(), &frames);
                const auto want = ref.Process(sig.data(), step.frames, step.channels, step.rate);
                const LevelSnapshotBlock* b = t.Newest();
                same = same && b && size_t(b->entryCount) == want.size() && b->stamp == 0 &&
                       SameBits(b->entries, want.data(), want.size() * sizeof want[0]);
                same = same && (!t.Middle() || t.Middle()->stamp == 0) && (!t.Oldest() || t.Oldest()->stamp == t.m_now);
            }
        }
        CHECK(same);
        const int perRound = row.allocationsAfterWarmUp;
        CHECK(t.m_allocations - allocationsAtWarmUp == perRound * (kRounds - 4));
        CHECK(t.m_allocations - t.m_frees <= 4);  // three slots and one spare
        CHECK(t.FreeSnapshotBlocks() == S_OK);
        CHECK(t.m_allocations == t.m_frees);  // the spare goes with the slots
    }
}

// Below 60 Hz a buffer has more entries than ticks: the entries past the last
// tick are never written and must read 0.0 in a reused block too.
TEST_CASE("a reused block reads 0.0 where the buffer writes no entry") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    const std::vector<float> loud(size_t(44100) * 2, 0.9f);
    for (int i = 0; i < 4; ++i) Process(t, Continuous, loud);  // 60 entries each, all nonzero
    REQUIRE(t.Newest());
    CHECK(t.Newest()->entries[59].left > 0.5f);
    const int allocations = t.m_allocations;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 30);
    const std::vector<float> buf(20, 0.9f);  // 10 frames: 20 entries, 10 ticks
    Process(t, Continuous, buf);
    CHECK(t.m_allocations == allocations);  // the spare of the stream above
    const LevelSnapshotBlock* b = t.Newest();
    REQUIRE(b);
    REQUIRE(b->entryCount == 20);
    for (LONG j = 0; j < 20; ++j) {
        CAPTURE(j);
        CHECK((j < 10) == (b->entries[j].left > 0.0f));
        CHECK((j < 10) == (b->entries[j].right > 0.0f));
    }
}

TEST_CASE("one counter read per processed buffer and per readout") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_PCM, 2, 44100);
    const auto pcm = MakePcm16Signal(4410, 2, 32);
    const auto fl = MakeFloatSignal(4410, 2, 33);
    for (const ProcessMode mode : {Discontinuity, Continuous, Tail}) {
        for (int i = 0; i < 5; ++i) {
            CAPTURE(int(mode));
            CAPTURE(i);
            const int before = t.m_counterReads;
            int frames = 4410;
            t.ProcessPcm16(mode, pcm.data(), &frames);
            t.ProcessFloat32(mode, fl.data(), &frames);
            CHECK(t.m_counterReads - before == 2);
            double l = 0, r = 0;
            t.GetLevels(&l, &r);
            CHECK(t.m_counterReads - before == 3);
        }
    }
}

// A failed allocation with the spare still there: the spare is kept for the
// next usual buffer, the slots and the envelope go on as without it.
TEST_CASE("a large block that cannot be allocated keeps the slots and the spare") {
    const auto sig = MakeFloatSignal(220500, 2, 34);
    TestTransform t, ref;
    for (TestTransform* p : {&t, &ref}) p->SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    const std::vector<float> small(sig.begin(), sig.begin() + 2 * 4410);
    for (int i = 0; i < 5; ++i) {
        Process(t, Continuous, small);
        Process(ref, Continuous, small);
    }
    LevelSnapshotBlock* const oldest = t.Oldest();
    LevelSnapshotBlock* const middle = t.Middle();
    LevelSnapshotBlock* const newest = t.Newest();
    const int allocations = t.m_allocations;
    const int frees = t.m_frees;
    t.m_failAllocations = true;
    const std::vector<float> copy = sig;
    CHECK(Process(t, Continuous, sig) == 220500);  // 300 entries: past the spare's room
    Process(ref, Continuous, sig);
    CHECK(sig == copy);
    CHECK(t.m_allocations == allocations + 1);
    CHECK(t.m_frees == frees);
    CHECK(t.Oldest() == oldest);
    CHECK(t.Middle() == middle);
    CHECK(t.Newest() == newest);
    CHECK(CopyState(t) == CopyState(ref));
    Process(t, Continuous, small);  // the spare serves, though allocation still fails
    CHECK(t.m_allocations == allocations + 1);
    REQUIRE(t.Newest());
    CHECK(t.Newest() != newest);
    CHECK(t.Middle() == newest);
    CHECK(t.Newest()->entryCount == 6);
}

TEST_CASE("a zero sample rate meters nothing and divides by nothing") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 0);
    CHECK(StateIsClear(t));
    const std::vector<float> buf(2000, 0.75f);
    for (int i = 0; i < 3; ++i) {
        HRESULT hr = E_FAIL;
        CHECK(Process(t, Continuous, buf, &hr) == 1000);
        CHECK(hr == S_OK);
        REQUIRE(t.Newest());
        CHECK(t.Newest()->entryCount == 0);
    }
    CHECK(StateIsClear(t));
    double l = -1, r = -1;
    t.m_now = 123456;
    CHECK(t.GetLevels(&l, &r) == S_OK);
    CHECK(l == 0.0);
    CHECK(r == 0.0);
}

TEST_CASE("readout: entry by the clock, clamped, times the gain") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000);
    for (int i = 0; i < 3; ++i) {
        t.m_now = 5000;
        Process(t, Continuous, std::vector<float>(2 * 4000, 0.0f));  // 5 entries
    }
    LevelSnapshotBlock* b = t.Oldest();
    REQUIRE(b);
    REQUIRE(b->entryCount == 5);
    CHECK(b->stamp == 5000);
    for (int j = 0; j < 5; ++j) {
        b->entries[j].left = 0.125f * float(j + 1);
        b->entries[j].right = 0.0625f * float(j + 1);
    }
    t.SetFrequency(600);  // ten counts per 1/60 s
    const struct { LONGLONG now; int entry; } rows[] = {
        {5000, 0}, {5009, 0}, {5010, 1}, {5020, 2}, {5049, 4}, {5050, 4},
        {5000 + 600 * 3600, 4}, {4999, 0}, {-5000, 0},
        {std::numeric_limits<LONGLONG>::max(), 4}, {5000 - 1000000000000LL, 0},
    };
    for (const double adjust : {0.0, 12.0, -12.0}) {
        t.SetAdjust(adjust);
        const double gain = AdjustmentGain(adjust);
        for (const auto& r : rows) {
            CAPTURE(adjust);
            CAPTURE(r.now);
            t.m_now = r.now;
            double l = -1, rr = -1;
            CHECK(t.GetLevels(&l, &rr) == S_OK);
            CHECK(l == double(b->entries[r.entry].left) * gain);
            CHECK(rr == double(b->entries[r.entry].right) * gain);
        }
    }
    // At 0 dB the entries come out exactly.
    t.SetAdjust(0.0);
    t.m_now = 5020;
    double l = 0, r = 0;
    t.GetLevels(&l, &r);
    CHECK(l == 0.375);
    CHECK(r == 0.1875);
    CHECK(t.GetLevels(nullptr, &r) == E_POINTER);
    CHECK(t.GetLevels(&l, nullptr) == E_POINTER);
}

TEST_CASE("readout: no block, a block without entries, and what it leaves alone") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 44100);
    t.SetAdjust(6.0);
    double l = -1, r = -1;
    CHECK(t.GetLevels(&l, &r) == S_OK);
    CHECK(l == 0.0);
    CHECK(r == 0.0);
    CHECK(t.ParamsChanged() == 1);  // no block: the gain is not refreshed

    const std::vector<float> empty;
    for (int i = 0; i < 3; ++i) Process(t, Continuous, empty);
    REQUIRE(t.Oldest());
    CHECK(t.Oldest()->entryCount == 0);
    l = r = -1;
    CHECK(t.GetLevels(&l, &r) == S_OK);
    CHECK(l == 0.0);
    CHECK(r == 0.0);

    // Levels follow a new adjustment without a buffer; the flag is then
    // taken, so a Discontinuity buffer keeps the state.
    for (int i = 0; i < 3; ++i) Process(t, Continuous, std::vector<float>(4410, 0.5f));
    const auto state = CopyState(t);
    const int pos = t.StatePos();
    LevelSnapshotBlock* const oldest = t.Oldest();
    t.m_now = oldest->stamp + t.Frequency();  // a second later: the last entry
    double before = 0, after = 0;
    t.GetLevels(&before, &r);
    t.SetAdjust(-6.0);
    t.GetLevels(&after, &r);
    CHECK(after == doctest::Approx(before * AdjustmentGain(-12.0)).epsilon(1e-12));
    CHECK(r == 0.0);  // mono
    CHECK(t.ParamsChanged() == 0);
    CHECK(CopyState(t) == state);
    CHECK(t.StatePos() == pos);
    CHECK(t.Oldest() == oldest);
    TestTransform twin;
    twin.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 44100);
    for (int i = 0; i < 4; ++i) Process(twin, Continuous, std::vector<float>(4410, 0.5f));
    Process(t, Discontinuity, std::vector<float>(4410, 0.5f));
    CHECK(CopyState(t) == CopyState(twin));
}

namespace {

bool StateIsFinite(const TestTransform& t) {
    for (int i = 0; i < 64; ++i) {
        if (!std::isfinite(t.State()[i])) return false;
    }
    return true;
}

bool BlockIsFinite(const LevelSnapshotBlock* b) {
    for (LONG j = 0; b && j < b->entryCount; ++j) {
        if (!std::isfinite(b->entries[j].left) || !std::isfinite(b->entries[j].right)) return false;
    }
    return true;
}

// Every stored level finite, and the readout at each entry's moment finite
// and equal to the entry times the gain. Needs SetFrequency(600): ten
// counts per 1/60 s.
void CheckStoredAndReadout(TestTransform& t, int line) {
    CAPTURE(line);
    CHECK(StateIsFinite(t));
    CHECK(BlockIsFinite(t.Oldest()));
    CHECK(BlockIsFinite(t.Middle()));
    CHECK(BlockIsFinite(t.Newest()));
    const LevelSnapshotBlock* b = t.Oldest();
    if (!b) return;
    const LONGLONG now = t.m_now;
    for (LONG j = 0; j < b->entryCount; ++j) {
        t.m_now = b->stamp + 10 * j;
        double l = -1, r = -1;
        REQUIRE(t.GetLevels(&l, &r) == S_OK);
        CHECK(std::isfinite(l));
        CHECK(std::isfinite(r));
        CHECK(l == double(b->entries[j].left) * t.Gain());
        CHECK(r == double(b->entries[j].right) * t.Gain());
    }
    t.m_now = now;
}

}  // namespace

// The envelope of the largest floats overshoots the float range (by the
// step response's 10.8 %): three seconds of them must still read as finite
// levels, at the largest adjustment too, and the level of the input once
// settled.
TEST_CASE("the largest finite float samples give finite levels, at +12 dB too") {
    const float top = std::numeric_limits<float>::max();
    for (const float v : {top, -top, 3.2e38f}) {
        for (const WORD channels : {WORD(1), WORD(2)}) {
            CAPTURE(v);
            CAPTURE(channels);
            TestTransform t;
            t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, channels, 44100);
            t.SetAdjust(12.0);
            t.SetFrequency(600);
            const std::vector<float> buf(size_t(4410) * channels, v);
            for (int i = 0; i < 30; ++i) {
                t.m_now = 100000 * (i + 1);
                Process(t, Continuous, buf);
                CheckStoredAndReadout(t, __LINE__);
            }
            t.m_now = t.Oldest()->stamp + t.Frequency();  // the last entry
            double l = 0, r = 0;
            t.GetLevels(&l, &r);
            CHECK(l == doctest::Approx(std::fabs(double(v)) * AdjustmentGain(12.0)).epsilon(1e-6));
            CHECK(r == (channels == 2 ? l : 0.0));
        }
    }
}

// What upstream may hand the float path: a stray NaN or infinity, a buffer
// of them, or 16-bit samples read as floats after a type change the meter
// missed (NaN, infinity and huge values among them). None may stay in the
// state or reach a level; afterwards the meter reads the audio as a meter
// that never saw them does.
TEST_CASE("non-finite float samples leave nothing non-finite behind, and the meter recovers") {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const uint32_t kFrames = 4410;
    enum class Bad { OneSample, WholeBuffer, Pcm16AsFloat };
    const struct { const char* name; Bad kind; float value; double recoverySeconds; } rows[] = {
        {"one NaN", Bad::OneSample, nan, 3},
        {"one -NaN", Bad::OneSample, -nan, 3},
        {"one +inf", Bad::OneSample, inf, 3},
        {"one -inf", Bad::OneSample, -inf, 3},
        {"a buffer of NaN", Bad::WholeBuffer, nan, 3},
        {"a buffer of +inf", Bad::WholeBuffer, inf, 3},
        // Finite values up to 3.4e38 among them: the envelope falls from
        // around 1e37 at the filter's own pace, about 9.6 nepers a second.
        {"16-bit samples read as float", Bad::Pcm16AsFloat, 0.0f, 15},
    };
    for (const auto& row : rows) {
        for (const WORD channels : {WORD(1), WORD(2)}) {
            CAPTURE(row.name);
            CAPTURE(channels);
            const std::vector<float> clean = MakeFloatSignal(kFrames, channels, 21);
            std::vector<float> bad = clean;
            switch (row.kind) {
            case Bad::OneSample: bad[size_t(1234) * channels + channels - 1] = row.value; break;
            case Bad::WholeBuffer: bad.assign(bad.size(), row.value); break;
            case Bad::Pcm16AsFloat: {
                const std::vector<int16_t> pcm = MakePcm16Signal(kFrames * 2, channels, 22);
                std::memcpy(bad.data(), pcm.data(), bad.size() * sizeof(float));
                break;
            }
            }
            TestTransform t, twin;
            for (TestTransform* p : {&t, &twin}) {
                p->SetFormat(WAVE_FORMAT_IEEE_FLOAT, channels, 44100);
                p->SetAdjust(12.0);
                p->SetFrequency(600);
            }
            const auto music = MakeFloatSignal(44100 * 20, channels, 23);
            auto feed = [&](TestTransform& x, const float* p) {
                int frames = int(kFrames);
                x.ProcessFloat32(Continuous, p, &frames);
            };
            int calls = 0;
            for (; calls < 10; ++calls) {  // one second of audio first
                feed(t, music.data() + size_t(calls) * kFrames * channels);
                feed(twin, music.data() + size_t(calls) * kFrames * channels);
            }
            feed(t, bad.data());
            feed(twin, clean.data());
            for (int k = 0; k < 3; ++k) {  // the bad buffer through all three slots
                CheckStoredAndReadout(t, __LINE__);
                feed(t, music.data() + size_t(calls + k) * kFrames * channels);
                feed(twin, music.data() + size_t(calls + k) * kFrames * channels);
            }
            CheckStoredAndReadout(t, __LINE__);
            const int recovery = int(row.recoverySeconds * 10);
            for (int k = 3; k < recovery; ++k) {
                feed(t, music.data() + size_t(calls + k) * kFrames * channels);
                feed(twin, music.data() + size_t(calls + k) * kFrames * channels);
            }
            CheckStoredAndReadout(t, __LINE__);
            t.m_now = twin.m_now = t.Oldest()->stamp + 30;
            double l = -1, r = -1, twinL = -2, twinR = -2;
            t.GetLevels(&l, &r);
            twin.GetLevels(&twinL, &twinR);
            CHECK(twinL > 0.01);  // the music is there to be read
            CHECK(l == doctest::Approx(twinL).epsilon(1e-6));
            CHECK(r == doctest::Approx(twinR).epsilon(1e-6));
        }
    }
}

// Out-of-range adjustments are clamped at every way in; the host path's
// ApplyParams too, so the gain stays within +-12 dB and no level overflows.
TEST_CASE("ApplyParams clamps the adjustment to -12..+12 dB") {
    const struct { double adjust, gainDb; } rows[] = {
        {6000.0, 12.0}, {20.0, 12.0}, {12.0001, 12.0}, {std::numeric_limits<double>::infinity(), 12.0},
        {-1e308, -12.0}, {-12.5, -12.0}, {-std::numeric_limits<double>::infinity(), -12.0},
        {12.0, 12.0}, {-3.5, -3.5},
    };
    for (const auto& row : rows) {
        CAPTURE(row.adjust);
        TestTransform t;
        t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
        const MeterParams p = {row.adjust};
        CHECK(t.ApplyParams(&p, 1) == S_OK);
        CHECK(t.Gain() == AdjustmentGain(row.gainDb));
        t.SetFrequency(600);
        const std::vector<float> loud(size_t(4410) * 2, std::numeric_limits<float>::max());
        for (int i = 0; i < 3; ++i) {
            t.m_now = 1000 * (i + 1);
            int frames = 4410;
            t.ProcessFloat32(Continuous, loud.data(), &frames);
        }
        CheckStoredAndReadout(t, __LINE__);
    }
}

TEST_CASE("through the engine object, entries and state equal the reference bit for bit") {
    const struct { WORD channels; DWORD fs; bool pcm16; } formats[] = {
        {1, 44100, false}, {2, 48000, false}, {4, 96000, false},
        {1, 22050, true}, {2, 44100, true}, {2, 8000, true},
    };
    for (const auto& fmt : formats) {
        for (const SplitKind kind : {SplitKind::OneBuffer, SplitKind::OneFramePerCall, SplitKind::Random}) {
            CAPTURE(fmt.channels);
            CAPTURE(fmt.fs);
            CAPTURE(fmt.pcm16);
            CAPTURE(int(kind));
            TestTransform t;
            t.SetFormat(fmt.pcm16 ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT, fmt.channels, fmt.fs);
            ReferenceEnvelope ref(t.Section1(), t.Section2());
            const uint32_t total = kind == SplitKind::OneFramePerCall ? 8000 : 220000;
            const auto fl = MakeFloatSignal(fmt.pcm16 ? 0 : total, fmt.channels, fmt.fs + 1);
            const auto pc = MakePcm16Signal(fmt.pcm16 ? total : 0, fmt.channels, fmt.fs + 2);
            size_t offset = 0;
            bool same = true;
            for (const uint32_t n : MakeSplits(total, kind, fmt.fs)) {
                const size_t at = offset * fmt.channels;
                int frames = int(n);
                std::vector<ReferenceEntry> want;
                if (fmt.pcm16) {
                    t.ProcessPcm16(Continuous, pc.data() + at, &frames);
                    want = ref.Process(pc.data() + at, n, fmt.channels, fmt.fs);
                } else {
                    t.ProcessFloat32(Continuous, fl.data() + at, &frames);
                    want = ref.Process(fl.data() + at, n, fmt.channels, fmt.fs);
                }
                const LevelSnapshotBlock* b = t.Newest();
                same = same && b && size_t(b->entryCount) == want.size() &&
                       SameBits(b->entries, want.data(), want.size() * sizeof want[0]);
                offset += n;
            }
            CHECK(same);
            CHECK(t.StatePos() == ref.Pos());
            CHECK(SameBits(t.State(), ref.Ring(), 64 * sizeof(double)));
        }
    }
}

namespace {

struct Race {
    TestTransform* t;
    std::atomic<bool> stop{false};
    std::atomic<long> buffers{0};
    long readerErrors = 0;
    long reads = 0;
};

DWORD WINAPI Streamer(void* p) {
    Race& race = *static_cast<Race*>(p);
    const auto sig = MakeFloatSignal(44100, 2, 9);  // |sample| <= 1.3
    std::vector<float> quiet(sig.size());
    for (size_t i = 0; i < sig.size(); ++i) quiet[i] = sig[i] * 0.5f;  // |x| <= 0.65
    size_t at = 0;
    for (long i = 0; i < 2000000 && !race.stop.load(); ++i) {
        const int n = 64 + int(i % 1500);
        if (at + size_t(n) * 2 > quiet.size()) at = 0;
        int frames = n;
        race.t->ProcessFloat32(i % 7 == 0 ? Discontinuity : Continuous, quiet.data() + at, &frames);
        at += size_t(n) * 2;
        race.buffers.fetch_add(1);
    }
    return 0;
}

DWORD WINAPI Reader(void* p) {
    Race& race = *static_cast<Race*>(p);
    // The envelope of a signal bounded by 0.65 stays below 0.65 times the
    // step overshoot (1.108), so 0.75 at the largest gain bounds every level.
    const double bound = 0.75 * AdjustmentGain(12.0);
    for (long i = 0; i < 60000; ++i) {
        double l = -1, r = -1;
        race.t->GetLevels(&l, &r);
        if (!std::isfinite(l) || !std::isfinite(r) || l < 0 || r < 0 || l > bound || r > bound) {
            ++race.readerErrors;
        }
        race.t->SetAdjust((i & 1) ? 12.0 : -7.3);
        double a = 0;
        race.t->GetAdjust(&a);
        if (a != 12.0 && a != -7.3) ++race.readerErrors;  // a torn double
        ++race.reads;
    }
    race.stop.store(true);
    return 0;
}

}  // namespace

TEST_CASE("concurrency: streaming against readout and adjustment") {
    TestTransform t;
    t.m_useRealClock = true;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    Race race;
    race.t = &t;
    HANDLE threads[2] = {CreateThread(nullptr, 0, Streamer, &race, 0, nullptr),
                         CreateThread(nullptr, 0, Reader, &race, 0, nullptr)};
    REQUIRE(threads[0]);
    REQUIRE(threads[1]);
    const DWORD wait = WaitForMultipleObjects(2, threads, TRUE, 120000);
    if (wait == WAIT_TIMEOUT) {
        // A deadlock: fail now rather than hang in the object's destructor.
        std::fputs("concurrency test timed out (deadlock?)\n", stderr);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    CHECK(race.reads == 60000);
    CHECK(race.readerErrors == 0);
    CHECK(race.buffers.load() > 3);
    MESSAGE("buffers processed during the readout loop: " << race.buffers.load());
}

namespace {

struct HeldBuffer {
    TestTransform* t;
    const std::vector<float>* buf;
    std::atomic<bool> done{false};
};

DWORD WINAPI ProcessHeldBuffer(void* p) {
    HeldBuffer& h = *static_cast<HeldBuffer*>(p);
    Process(*h.t, Continuous, *h.buf);
    h.done.store(true);
    return 0;
}

}  // namespace

// The frames of a buffer run without the engine lock, and the buffer takes
// the lock once, to publish. Holding the lock on this thread, the buffer's
// thread must get through all its frames and only then wait, with the slots
// as they were; once the lock is free it rotates them. (Wine's critical
// section counts its waiters in LockCount: -1 free, 0 held, 1 held with
// one waiter.)
TEST_CASE("a continuous buffer meters its frames before it takes the engine lock") {
    TestTransform t, twin;
    for (TestTransform* p : {&t, &twin}) p->SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
    const auto sig = MakeFloatSignal(44100, 2, 35);
    for (int i = 0; i < 4; ++i) {
        Process(t, Continuous, sig);
        Process(twin, Continuous, sig);
    }
    Process(twin, Continuous, sig);
    LevelSnapshotBlock* const newest = t.Newest();
    HeldBuffer held;
    held.t = &t;
    held.buf = &sig;
    EnterCriticalSection(t.Lock());
    HANDLE thread = CreateThread(nullptr, 0, ProcessHeldBuffer, &held, 0, nullptr);
    REQUIRE(thread);
    bool waiting = false;
    for (int i = 0; i < 60000 && !waiting && !held.done.load(); ++i) {
        waiting = t.Lock()->LockCount > 0;
        if (!waiting) Sleep(1);
    }
    CHECK(waiting);
    CHECK_FALSE(held.done.load());
    if (waiting) {
        CHECK(t.StatePos() == twin.StatePos());
        CHECK(CopyState(t) == CopyState(twin));  // every frame metered
        CHECK(t.Newest() == newest);             // nothing published yet
    }
    LeaveCriticalSection(t.Lock());
    CHECK(WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK(held.done.load());
    REQUIRE(t.Newest());
    CHECK(t.Newest() != newest);
    CHECK(t.Middle() == newest);
    CHECK(SameBits(t.Newest()->entries, twin.Newest()->entries, 60 * sizeof(LevelSnapshotEntry)));
}

namespace {
constexpr UINT kWakeMsg = WM_APP + 7;

// Wake messages waiting for hwnd; taken from the queue.
int TakeWakes(HWND hwnd) {
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, hwnd, kWakeMsg, kWakeMsg, PM_REMOVE)) ++n;
    return n;
}
}  // namespace

TEST_CASE("level watch: armed only for levels that hold, woken once by what can move them") {
    TestTransform t;
    t.SetFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000);
    velnor_test::NoticeWindow win, other;
    const std::vector<float> silence(2 * 4000, 0.0f);  // 5 entries a buffer
    const std::vector<float> loud(2 * 4000, 0.5f);
    t.m_now = 1000;

    CHECK(t.WatchLevels(nullptr, kWakeMsg, 0.0, 0.0) == E_INVALIDARG);
    // No block yet: the levels are 0.0 until the third buffer.
    CHECK(t.WatchLevels(win.hwnd, kWakeMsg, 0.25, 0.0) == S_FALSE);
    REQUIRE(t.WatchLevels(win.hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
    for (int i = 0; i < 6; ++i) Process(t, Continuous, silence);
    CHECK(TakeWakes(win.hwnd) == 0);

    SUBCASE("sound wakes the watcher once, as its buffer becomes the one read") {
        Process(t, Continuous, loud);
        Process(t, Continuous, silence);
        CHECK(TakeWakes(win.hwnd) == 0);  // still two buffers behind
        Process(t, Continuous, silence);
        CHECK(TakeWakes(win.hwnd) == 1);
        Process(t, Continuous, loud);
        Process(t, Continuous, loud);
        Process(t, Continuous, loud);
        CHECK(TakeWakes(win.hwnd) == 0);
    }
    SUBCASE("an adjustment that changes, a parameter block, the gain or the end of streaming") {
        const struct {
            const char* what;
            std::function<void()> act;
            int wakes;
        } rows[] = {
            {"the same adjustment", [&] { t.SetAdjust(0.0); }, 0},
            {"a NaN adjustment", [&] { t.SetAdjust(std::nan("")); }, 0},
            {"a new adjustment", [&] { t.SetAdjust(3.0); }, 1},
            {"SetParams", [&] { const MeterParams p = {3.0}; t.SetParams(&p); }, 1},
            {"ApplyParams", [&] { const MeterParams p = {-2.0}; t.ApplyParams(&p, 1); }, 1},
            {"FreeSnapshotBlocks", [&] { t.FreeSnapshotBlocks(); }, 1},
        };
        for (const auto& r : rows) {
            CAPTURE(r.what);
            REQUIRE(t.WatchLevels(win.hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
            r.act();
            r.act();  // once armed, once told
            CHECK(TakeWakes(win.hwnd) == r.wakes);
            t.EndWatch(win.hwnd);
        }
    }
    SUBCASE("several windows each told once; an ended watch tells nobody; no room, no watch") {
        t.EndWatch(other.hwnd);  // not a watcher: the watch stays
        t.SetAdjust(1.0);
        CHECK(TakeWakes(win.hwnd) == 1);
        REQUIRE(t.WatchLevels(win.hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
        t.EndWatch(win.hwnd);
        t.SetAdjust(2.0);
        CHECK(TakeWakes(win.hwnd) == 0);

        velnor_test::NoticeWindow more[3];
        REQUIRE(t.WatchLevels(win.hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
        REQUIRE(t.WatchLevels(win.hwnd, kWakeMsg, 0.0, 0.0) == S_OK);  // the same watch again
        REQUIRE(t.WatchLevels(other.hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
        REQUIRE(t.WatchLevels(more[0].hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
        REQUIRE(t.WatchLevels(more[1].hwnd, kWakeMsg, 0.0, 0.0) == S_OK);
        CHECK(t.WatchLevels(more[2].hwnd, kWakeMsg, 0.0, 0.0) == S_FALSE);
        Process(t, Continuous, loud);
        Process(t, Continuous, loud);
        Process(t, Continuous, loud);
        CHECK(TakeWakes(win.hwnd) == 1);
        CHECK(TakeWakes(other.hwnd) == 1);
        CHECK(TakeWakes(more[0].hwnd) == 1);
        CHECK(TakeWakes(more[1].hwnd) == 1);
        CHECK(TakeWakes(more[2].hwnd) == 0);
    }
    SUBCASE("levels the clock will move through the block, and the last entry, which holds") {
        LevelSnapshotBlock* b = t.Oldest();
        REQUIRE(b);
        REQUIRE(b->entryCount == 5);
        for (int j = 0; j < 5; ++j) b->entries[j] = {0.125f * float(j < 3 ? j : 3), 0.0f};
        t.SetFrequency(600);  // ten counts per 1/60 s
        const LONGLONG stamp = b->stamp;
        const struct { LONGLONG now; double left; HRESULT hr; } rows[] = {
            {stamp, 0.0, S_FALSE},          // entry 0, then 1 and 2 move on
            {stamp + 20, 0.25, S_FALSE},    // entry 2, then 3
            {stamp + 30, 0.375, S_OK},      // entries 3 and 4 read alike
            {stamp + 30, 0.25, S_FALSE},    // not what the watcher shows
            {stamp + 6000, 0.375, S_OK},    // long after: the last entry
        };
        for (const auto& r : rows) {
            CAPTURE(r.now);
            t.m_now = r.now;
            CHECK(t.WatchLevels(win.hwnd, kWakeMsg, r.left, 0.0) == r.hr);
        }
        // A buffer whose levels read as the watched ones leaves it armed.
        for (int j = 0; j < 5; ++j) t.Middle()->entries[j] = {0.375f, 0.0f};
        Process(t, Continuous, silence);
        CHECK(TakeWakes(win.hwnd) == 0);
        Process(t, Continuous, silence);
        CHECK(TakeWakes(win.hwnd) == 1);
    }
    t.EndWatch(win.hwnd);
    t.EndWatch(other.hwnd);
}
