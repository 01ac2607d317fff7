/*
 * Drives one TestTransform per test through its parameter, format and notification calls and
 * checks the result code, the stored value and two separate flags. TakeParams reports and lowers
 * the pending-parameters flag, while the dirty flag goes down through a save that asks for it.
 * Tests that assert on either flag first bring it to a known state, because a leftover from
 * construction or setup would look like the effect of the call under test. The notification test
 * runs on real windows and reads the notices back from the message queue.
 */
#include <doctest.h>

#include <windows.h>
#include <vfwmsgs.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../engine/test_transform.h"
#include "memory_stream.h"
#include "notice_windows.h"

using velnor_test::MakeHiddenWindow;
using velnor_test::TakePostedCommands;

namespace {

// The -99 lies outside the -12 to 12 range, so a call that reported success without writing would
// still fail the comparison.
double Adjust(TestTransform& t) {
    double a = -99;
    REQUIRE(t.GetAdjust(&a) == S_OK);
    return a;
}

// Clears the dirty flag the way a host does: a save that clears it.
void SaveClean(TestTransform& t) {
    IStream* s = velnor_test::StreamOf({});
    REQUIRE(t.SaveToStream(s, TRUE) == S_OK);
    s->Release();
    REQUIRE(t.Dirty() == 0);
}

}  // namespace

TEST_CASE("SetAdjust clamps and raises both flags only on a change") {
    TestTransform t;
    MeterParams p;
    // Drains whatever construction left pending, so the first row sees only its own call.
    t.TakeParams(&p);
    const double inf = std::numeric_limits<double>::infinity();
    // The rows share one object and depend on their order. 12.5 clamps to 12.0 and replaces the
    // initial 0.0, which is a change; 13.0 then clamps to the 12.0 already stored, so neither flag
    // may rise.
    const struct { double in, stored; bool changes; } rows[] = {
        {12.5, 12.0, true}, {13.0, 12.0, false}, {12.0, 12.0, false}, {-3.3, -3.3, true},
        {-3.3, -3.3, false}, {-inf, -12.0, true}, {inf, 12.0, true}, {0.1, 0.1, true},
    };
    for (const auto& r : rows) {
        CAPTURE(r.in);
        // Clean before every row, so a raised flag is this call's doing.
        SaveClean(t);
        CHECK(t.SetAdjust(r.in) == S_OK);
        CHECK(Adjust(t) == r.stored);
        // Reading the flag also lowers it, which readies it for the next row.
        CHECK(t.TakeParams(&p) == (r.changes ? 1 : 0));
        CHECK(t.Dirty() == (r.changes ? 1 : 0));
    }
}

TEST_CASE("SetAdjust on the stored value leaves a clean object clean; SetParams always dirties") {
    TestTransform t;
    CHECK(t.IsDirtyState() == S_FALSE);
    t.SetAdjust(0.0);
    CHECK(t.IsDirtyState() == S_FALSE);
    // Equal to the value already held, yet SetParams marks the object dirty where SetAdjust did
    // not.
    MeterParams same = {0.0};
    CHECK(t.SetParams(&same) == S_OK);
    CHECK(t.IsDirtyState() == S_OK);
    MeterParams p;
    CHECK(t.TakeParams(&p) == 1);
    MeterParams low = {-20.0};
    CHECK(t.SetParams(&low) == S_OK);
    // Preset to a value that is neither the input nor the expected result, so the check proves
    // GetParams wrote it.
    MeterParams got = {1.0};
    CHECK(t.GetParams(&got) == S_OK);
    CHECK(got.adjust == -12.0);
    CHECK(Adjust(t) == -12.0);
}

TEST_CASE("NaN adjustments are refused and change nothing") {
    TestTransform t;
    // A value that is neither the initial 0.0 nor a limit, so a reset or a clamp caused by a NaN
    // would show.
    t.SetAdjust(2.5);
    SaveClean(t);
    MeterParams p;
    t.TakeParams(&p);
    // Quiet, signalling and negative NaNs: any payload is no number.
    const double nans[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::signaling_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
    for (const double nan : nans) {
        // The bit pattern is captured because the printed value may not tell one NaN from another.
        uint64_t bits;
        std::memcpy(&bits, &nan, 8);
        CAPTURE(bits);
        // NaN fails every ordered comparison, so range checks alone need not catch it; it has to
        // be refused before anything is stored.
        CHECK(t.SetAdjust(nan) == E_INVALIDARG);
        MeterParams bad = {nan};
        CHECK(t.SetParams(&bad) == E_INVALIDARG);
        CHECK(Adjust(t) == 2.5);
        MeterParams got = {0.0};
        CHECK(t.GetParams(&got) == S_OK);
        CHECK(got.adjust == 2.5);
        CHECK(t.TakeParams(&p) == 0);
        CHECK(t.Dirty() == 0);
    }
}

TEST_CASE("null pointer arguments") {
    TestTransform t;
    CHECK(t.GetParams(nullptr) == E_POINTER);
    CHECK(t.SetParams(nullptr) == E_POINTER);
    CHECK(t.GetAdjust(nullptr) == E_POINTER);
    CHECK(t.GetInputFormat(nullptr) == E_POINTER);
    CHECK(t.GetLevels(nullptr, nullptr) == E_POINTER);
    CHECK(t.LoadFromStream(nullptr) == E_POINTER);
    CHECK(t.SaveToStream(nullptr, TRUE) == E_POINTER);
    CHECK(TestTransform::CopyPresetName(0, nullptr, 64) == E_POINTER);
    CHECK(t.Dirty() == 0);
}

TEST_CASE("GetInputFormat copies exactly 18 bytes once a format is known") {
    TestTransform t;
    // Larger than the 18-byte structure, so the 14 filler bytes behind it reveal an overrun.
    unsigned char out[32];
    std::memset(out, 0xEE, sizeof out);
    CHECK(t.GetInputFormat(reinterpret_cast<WAVEFORMATEX*>(out)) == VFW_E_NOT_CONNECTED);
    for (unsigned char c : out) CHECK(c == 0xEE);
    t.SetFormat(WAVE_FORMAT_PCM, 2, 44100);
    CHECK(t.GetInputFormat(reinterpret_cast<WAVEFORMATEX*>(out)) == S_OK);
    CHECK(std::memcmp(out, &t.m_wfx, 18) == 0);
    for (size_t i = 18; i < sizeof out; ++i) CHECK(out[i] == 0xEE);
    const WAVEFORMATEX* w = reinterpret_cast<WAVEFORMATEX*>(out);
    CHECK(w->nSamplesPerSec == 44100);
    // Two channels of 2 bytes each.
    CHECK(w->nBlockAlign == 4);
}

TEST_CASE("notify table: entry 1 first, notices to entry 0 first, 16-bit fields") {
    TestTransform t;
    HWND w1 = MakeHiddenWindow(), w2 = MakeHiddenWindow(), w3 = MakeHiddenWindow();
    REQUIRE(w1);
    REQUIRE(w2);
    REQUIRE(w3);
    // Drops commands already queued on this thread, since the counts below must cover this test
    // only.
    TakePostedCommands();

    CHECK(t.SetNotifyWindow(w1, 11) == S_OK);
    CHECK(t.Notify(1).hwnd == w1);
    CHECK(t.SetNotifyWindow(w2, 0x10016) == S_OK);  // id wider than 16 bits
    CHECK(t.Notify(0).hwnd == w2);
    // Two entries are the whole table; a third window is refused and the first two keep their
    // places.
    CHECK(t.SetNotifyWindow(w3, 33) == E_OUTOFMEMORY);
    CHECK(t.Notify(0).hwnd == w2);
    CHECK(t.Notify(1).hwnd == w1);
    // Id 0 means unregister, and asking that for a window not in the table succeeds without
    // touching it.
    CHECK(t.SetNotifyWindow(w3, 0) == S_OK);  // unknown window, full table

    CHECK(t.NotifyWindows(0x12345) == S_OK);
    auto got = TakePostedCommands();
    REQUIRE(got.size() == 2);
    CHECK(got[0].hwnd == w2);
    // Code in the high word, id in the low word, each cut to 16 bits: 0x12345 becomes 0x2345 and
    // 0x10016 becomes 0x0016, giving 0x23450016.
    CHECK(got[0].wParam == ((WPARAM(0x2345) << 16) | 0x0016));
    CHECK(got[0].lParam == 0);
    CHECK(got[1].hwnd == w1);
    CHECK(got[1].wParam == ((WPARAM(0x2345) << 16) | 11));

    // Registering again keeps the entry and takes the later id.
    CHECK(t.SetNotifyWindow(w1, 12) == S_OK);
    CHECK(t.Notify(1).hwnd == w1);
    CHECK(t.Notify(1).id == 12);
    t.NotifyWindows(VELNOR_NOTIFY_OUTPUT_TYPE);
    got = TakePostedCommands();
    REQUIRE(got.size() == 2);
    CHECK(got[1].wParam == ((WPARAM(1) << 16) | 12));

    // Setters and presets post nothing.
    t.SetAdjust(4.0);
    MeterParams p = {1.0};
    t.SetParams(&p);
    t.ApplyPresetAt(0);
    CHECK(TakePostedCommands().empty());

    // A destroyed window is dropped at the next notice; its entry is free again.
    DestroyWindow(w2);
    t.NotifyWindows(VELNOR_NOTIFY_INPUT_TYPE);
    got = TakePostedCommands();
    REQUIRE(got.size() == 1);
    CHECK(got[0].hwnd == w1);
    // The input-type code is 0, so the id alone remains.
    CHECK(got[0].wParam == 12);
    CHECK(t.Notify(0).hwnd == nullptr);
    CHECK(t.Notify(0).id == 0);
    CHECK(t.SetNotifyWindow(w3, 33) == S_OK);
    // Entry 1 is preferred but still held by w1, so w3 gets the entry w2 left.
    CHECK(t.Notify(0).hwnd == w3);

    // Unregistering empties the entry.
    CHECK(t.SetNotifyWindow(w1, 0) == S_OK);
    CHECK(t.Notify(1).hwnd == nullptr);
    t.NotifyWindows(100);
    got = TakePostedCommands();
    REQUIRE(got.size() == 1);
    CHECK(got[0].hwnd == w3);
    CHECK(got[0].wParam == ((WPARAM(100) << 16) | 33));

    // A null handle with an id takes the first empty entry and gets nothing.
    CHECK(t.SetNotifyWindow(nullptr, 44) == S_OK);
    CHECK(t.Notify(1).hwnd == nullptr);
    CHECK(t.Notify(1).id == 44);
    t.NotifyWindows(100);
    // Posting to a null handle would put the message in this thread's own queue, where it would be
    // counted as a second one. The single notice is the one for w3.
    CHECK(TakePostedCommands().size() == 1);

    DestroyWindow(w1);
    DestroyWindow(w3);
}
