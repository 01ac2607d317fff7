// velnor-host playing real files through its own WAV source, Velnor and a
// renderer under Wine, with the Velnor DLL of this build registered.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <velnor/velnor.h>

#include "host_run_support.h"
#include "meter_reading.h"
#include "meter_timing.h"

using namespace host_test;

namespace {

// Readings within [from, to] s must stand at `db` (or rest: "rest", -45 deg).
void CheckSteady(const std::vector<ReadoutLine>& lines, double from, double to, double dbL, double dbR,
                 double tolDb, int line) {
    CAPTURE(line);
    CAPTURE(from);
    int n = 0;
    for (const ReadoutLine& r : lines) {
        if (r.t < from || r.t > to) continue;
        ++n;
        CAPTURE(r.t);
        if (dbL <= -20) {
            CHECK(r.restLeft);
            CHECK(r.dbLeft == -20.0);
            CHECK(r.degLeft == -45.0);
        } else {
            CHECK(std::fabs(r.dbLeft - dbL) <= tolDb);
        }
        if (dbR <= -20) {
            CHECK(r.restRight);
            CHECK(r.dbRight == -20.0);
            CHECK(r.degRight == -45.0);
        } else {
            CHECK(std::fabs(r.dbRight - dbR) <= tolDb);
        }
    }
    CHECK(n >= int((to - from) * 10) - 1);
}

double StoppedAfter(const std::string& out) {
    const size_t at = out.find("stopped after ");
    double s = -1;
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "stopped after %lf", &s);
    return s;
}

void CheckClean(const HostRun& run) {
    CHECK_FALSE(run.timedOut);
    CHECK(run.exitCode == 0);
    // The host reports references left on Velnor or its page site here.
    CHECK_MESSAGE(!Has(run.err, "warning"), run.err);
}

}  // namespace

TEST_CASE("a 16-bit file plays at real-time pace and its levels reach the readout") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"pcm16");
    const std::wstring file = dir + L"\\tone.wav";
    // 0.6 s silence, then 1.4 s of 1 kHz at 0 VU left and -6 VU right.
    REQUIRE(WriteToneFile(file, {{0.6, -200, -200}, {1.4, 0, -6}}));
    HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", file});
    CheckClean(run);
    CHECK(Has(run.out, "16-bit PCM, 2 channels, 44100 Hz"));
    CHECK(Has(run.out, "adjust: 0.0 dB"));
    const double played = StoppedAfter(run.out);
    CHECK(played >= 1.9);  // the clock paces the stream: 2 s of audio take 2 s
    CHECK(played < 6.0);
    const auto lines = ParseReadout(run.out);
    CHECK(lines.size() >= 17);
    CheckSteady(lines, 0.1, 0.5, -20, -20, 0, __LINE__);
    CheckSteady(lines, 1.25, 1.9, 0, -6, 1.0, __LINE__);
    for (size_t i = 1; i < lines.size(); ++i) CHECK(lines[i].t > lines[i - 1].t);
    DeleteFileW(file.c_str());
}

TEST_CASE("32-bit float and extensible 16-bit files play, read by the player's own source") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"formats");
    struct Row {
        int line;
        const wchar_t* name;
        Encoding enc;
        const char* says;
        const char* metered;  // what reaches Velnor: the file's own samples
    };
    const Row rows[] = {
        {__LINE__, L"float.wav", Encoding::Float32, "32-bit float, 2 channels", "Velnor meters: 32-bit float"},
        {__LINE__, L"extensible.wav", Encoding::ExtensiblePcm16, "16-bit PCM, 2 channels",
         "Velnor meters: 16-bit PCM"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        const std::wstring file = dir + L"\\" + r.name;
        REQUIRE(WriteToneFile(file, {{1.5, -5, -10}}, r.enc));
        HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", file});
        CheckClean(run);
        CHECK_MESSAGE(Has(run.out, r.says), run.out);
        CHECK_MESSAGE(Has(run.out, r.metered), run.out);
        CHECK_FALSE(Has(run.out, "converted"));
        // The whole file plays.
        CHECK(StoppedAfter(run.out) >= 1.4);
        CheckSteady(ParseReadout(run.out), 0.7, 1.4, -5, -10, 1.0, r.line);
        DeleteFileW(file.c_str());
    }
}

TEST_CASE("--adjust scales the readout and is clamped to +-12 dB") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring file = ScratchDir(L"adjust") + L"\\tone.wav";
    REQUIRE(WriteToneFile(file, {{1.5, -6, -9}}));
    HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"6", file});
    CheckClean(run);
    CHECK(Has(run.out, "adjust: 6.0 dB"));
    CheckSteady(ParseReadout(run.out), 0.7, 1.4, 0, -3, 1.0, __LINE__);

    run = RunHost({L"--no-window", L"--adjust", L"40", L"--duration", L"0.3", file});
    CheckClean(run);
    CHECK(Has(run.out, "adjust: 12.0 dB"));
    run = RunHost({L"--no-window", L"--adjust", L"-40", L"--duration", L"0.3", file});
    CheckClean(run);
    CHECK(Has(run.out, "adjust: -12.0 dB"));
    // Velnor remembers the adjustment per user: leave 0 dB for the next run.
    run = RunHost({L"--no-window", L"--adjust", L"0", L"--duration", L"0.2", file});
    CheckClean(run);
    CHECK(Has(run.out, "adjust: 0.0 dB"));
    DeleteFileW(file.c_str());
}

TEST_CASE("--loop starts again at the end until --duration, in a graph and in a Media Session") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring file = ScratchDir(L"loop") + L"\\short.wav";
    REQUIRE(WriteToneFile(file, {{0.3, -200, -200}, {0.4, 0, 0}}));
    for (const wchar_t* form : {L"dshow", L"mft"}) {
        CAPTURE(Narrow(form));
        HostRun run = RunHost(
            {L"--no-window", L"--readout", L"--loop", L"--duration", L"2.6", L"--adjust", L"0", L"--form", form, file});
        CheckClean(run);
        unsigned loops = 0;
        const size_t at = run.out.find(" loops)");
        if (at != std::string::npos) {
            const size_t open = run.out.rfind('(', at);
            loops = unsigned(std::atoi(run.out.c_str() + open + 1));
        }
        CHECK_MESSAGE(loops >= 2, run.out);
        // It ends at --duration, not at the end of a loop or of the runner's patience.
        CHECK(StoppedAfter(run.out) >= 2.5);
        CHECK(StoppedAfter(run.out) < 6.0);
        // The tone comes round again: the needles leave rest more than once.
        const auto lines = ParseReadout(run.out);
        int rises = 0;
        for (size_t i = 1; i < lines.size(); ++i)
            if (lines[i - 1].dbLeft <= -20 && lines[i].dbLeft > -20) ++rises;
        CHECK(rises >= 2);
        // Each loop counts on from the last: the stream's time never goes
        // back (as it did while a restarted graph waited for its start time)
        // and keeps up with the time played (printed to 0.1 s), never a loop
        // (0.7 s) ahead, as a restart that read the old run's clock or
        // counted one end twice would put it.
        REQUIRE(!lines.empty());
        for (size_t i = 1; i < lines.size(); ++i) CHECK(lines[i].t >= lines[i - 1].t);
        CHECK(lines.back().t <= StoppedAfter(run.out) + 0.2);
    }
    DeleteFileW(file.c_str());
}

TEST_CASE("a short sound shows while it plays, and the meter runs on after the end until the needles rest") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"short");
    struct Row {
        int line;
        const wchar_t* name;
        uint32_t rate;
        std::vector<Tone> parts;
        bool endsLoud;
    };
    const Row rows[] = {
        // 0.3 s at 0 VU and nothing after it: the file ends with the needles up.
        {__LINE__, L"short11025.wav", 11025, {{0.3, 0, -6}}, true},
        // The same followed by silence long enough for the fall.
        {__LINE__, L"short44100.wav", 44100, {{0.3, 0, -6}, {0.8, -200, -200}}, false},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        const std::wstring file = dir + L"\\" + r.name;
        REQUIRE(WriteToneFile(file, r.parts, Encoding::Pcm16, r.rate));
        HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", file});
        CheckClean(run);
        const auto lines = ParseReadout(run.out);
        REQUIRE(!lines.empty());
        // The tone shows on the readout's clock before it has ended.
        bool shownWhilePlaying = false;
        for (const ReadoutLine& l : lines)
            if (l.t <= 0.3 && !l.restLeft && l.dbLeft > -3.0) shownWhilePlaying = true;
        CHECK_MESSAGE(shownWhilePlaying, run.out);
        // Every line obeys the readout's rule: rest is -45 degrees and nothing else is.
        for (const ReadoutLine& l : lines) {
            CHECK(l.restLeft == (l.degLeft == -45.0));
            CHECK(l.restRight == (l.degRight == -45.0));
            if (!l.restLeft) CHECK(l.dbLeft > -20.0);
        }
        double fileSeconds = 0;
        for (const Tone& p : r.parts) fileSeconds += p.seconds;
        const ReadoutLine& last = lines.back();
        if (r.endsLoud) {
            // Nothing more arrives to bring the needles down: a second past the end.
            CHECK(last.t >= fileSeconds + 0.85);
            CHECK(last.t < fileSeconds + 1.3);
        } else {
            // The needles fall back within the file's own silence; the run ends there.
            CHECK(last.restLeft);
            CHECK(last.restRight);
            CHECK(last.t < fileSeconds + 0.3);
        }
        DeleteFileW(file.c_str());
    }
}

TEST_CASE("the readout trails the sound by one of the player's short buffers, whatever the rate") {
    // A tone from silence at 0 VU: each line must read what the engine's step
    // response reaches one player buffer (1/50 s) before the line's time,
    // give or take one buffer for when the line fell within it. With the
    // WAVE Parser's buffers (93 ms at 11025 Hz) the line at 0.1 s would
    // still be at rest and the next ones 5 dB low.
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"lag");
    for (uint32_t rate : {11025u, 44100u, 48000u}) {
        CAPTURE(rate);
        const std::wstring file = dir + L"\\lag.wav";
        REQUIRE(WriteToneFile(file, {{0.6, 0, 0}}, Encoding::Pcm16, rate));
        HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", file});
        CheckClean(run);
        const velnor_host::MeterTiming timing(rate, velnor_host::PlayerBufferSeconds(rate));
        const double buffer = timing.ReadoutDelay();
        CHECK(buffer <= 0.021);
        const std::vector<velnor_host::LevelStep> steps = {{0.0, velnor_host::LevelForReading(0.0)}};
        // The readings the needles pass through between two times.
        auto reading = [&](double t) { return velnor_host::ReadMeter(velnor_host::PredictedLevel(timing, steps, t)); };
        auto span = [&](double from, double to, velnor_host::MeterReading* lo, velnor_host::MeterReading* hi) {
            *lo = *hi = reading(to);
            for (double t = from; t < to; t += 0.001) {
                const velnor_host::MeterReading r = reading(t);
                if (r.db < lo->db) *lo = r;
                if (r.db > hi->db) *hi = r;
            }
        };
        int n = 0;
        for (const ReadoutLine& l : ParseReadout(run.out)) {
            if (l.t < 0.09 || l.t > 0.45) continue;
            CAPTURE(l.t);
            velnor_host::MeterReading lo, hi;
            span(l.t - 2 * buffer, l.t, &lo, &hi);
            REQUIRE_FALSE(hi.rest);
            for (double db : {l.dbLeft, l.dbRight}) {
                CHECK(db <= hi.db + 0.5);
                if (!lo.rest) CHECK(db >= lo.db - 0.5);
            }
            if (!lo.rest) {
                CHECK_FALSE(l.restLeft);
                CHECK_FALSE(l.restRight);
                ++n;
            }
        }
        CHECK(n >= 3);
        DeleteFileW(file.c_str());
    }
}

TEST_CASE("--form dmo and --form mft meter through the DMO and the transform and read as the filter does") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"forms");
    struct Form {
        const wchar_t* name;
        const char* says;
    };
    const Form forms[] = {
        {L"dmo", "meter: the Velnor DMO in the DMO Wrapper Filter"},
        {L"mft", "meter: the Velnor transform in a Media Foundation session"},
    };
    // 16-bit PCM, and float as the DMO and the transform take it as well.
    for (Encoding enc : {Encoding::Pcm16, Encoding::Float32}) {
        const int bits = enc == Encoding::Pcm16 ? 16 : 32;
        CAPTURE(bits);
        const std::wstring file = dir + L"\\tone.wav";
        // 0.6 s silence, then 1.4 s of 1 kHz at -3 VU left and -9 VU right.
        REQUIRE(WriteToneFile(file, {{0.6, -200, -200}, {1.4, -3, -9}}, enc));
        HostRun filter = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", L"--form", L"dshow", file});
        CheckClean(filter);
        CHECK_MESSAGE(Has(filter.out, "meter: the Velnor DirectShow filter"), filter.out);
        const auto fromFilter = ParseReadout(filter.out);
        for (const Form& form : forms) {
            CAPTURE(Narrow(form.name));
            HostRun other = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", L"--form", form.name, file});
            CheckClean(other);
            CHECK_MESSAGE(Has(other.out, form.says), other.out);
            CHECK_MESSAGE(Has(other.out, bits == 16 ? "Velnor meters: 16-bit PCM" : "Velnor meters: 32-bit float"),
                          other.out);
            CHECK(StoppedAfter(other.out) >= 1.9);
            const auto fromOther = ParseReadout(other.out);
            CheckSteady(fromOther, 0.1, 0.5, -20, -20, 0, __LINE__);
            CheckSteady(fromOther, 1.25, 1.9, -3, -9, 1.0, __LINE__);
            // Line by line against the filter's run at the nearest time of the steady part.
            int compared = 0;
            for (const ReadoutLine& d : fromOther) {
                if (d.t < 1.25 || d.t > 1.9) continue;
                const ReadoutLine* nearest = nullptr;
                for (const ReadoutLine& f : fromFilter)
                    if (!nearest || std::fabs(f.t - d.t) < std::fabs(nearest->t - d.t)) nearest = &f;
                REQUIRE(nearest);
                CAPTURE(d.t);
                CAPTURE(nearest->t);
                CHECK(std::fabs(nearest->dbLeft - d.dbLeft) <= 0.1);
                CHECK(std::fabs(nearest->dbRight - d.dbRight) <= 0.1);
                ++compared;
            }
            CHECK(compared >= 5);
        }
        DeleteFileW(file.c_str());
    }
}

TEST_CASE("--form dmo and --form mft create their own classes: without one the player says Velnor is not "
          "registered") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"form-class");
    const std::wstring file = dir + L"\\tone.wav";
    REQUIRE(WriteToneFile(file, {{0.3, -3, -9}}));
    struct Row {
        const wchar_t* form;
        const GUID* clsid;
    };
    for (const Row& r : {Row{L"dmo", &CLSID_VelnorDmo}, Row{L"mft", &CLSID_VelnorTransform}}) {
        CAPTURE(Narrow(r.form));
        wchar_t clsid[64] = {};
        REQUIRE(StringFromGUID2(*r.clsid, clsid, 64) > 0);
        const std::wstring key = std::wstring(L"CLSID\\") + clsid;
        REQUIRE(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()) == ERROR_SUCCESS);
        HostRun gone = RunHost({L"--no-window", L"--form", r.form, file});
        HostRun filter = RunHost({L"--no-window", L"--form", L"dshow", file});
        // Put back for the tests after this one, before anything can fail.
        const HRESULT again = RegisterVelnor();
        CHECK(gone.exitCode == 5);
        CHECK_MESSAGE(Has(gone.err, "Velnor is not registered: run regsvr32 velnor.dll"), gone.err);
        CheckClean(filter);
        REQUIRE(again == S_OK);
        HostRun back = RunHost({L"--no-window", L"--form", r.form, file});
        CheckClean(back);
    }
    DeleteFileW(file.c_str());
}

TEST_CASE("--form mft meters the file as the system's source reads it: a 24-bit file that the player's own source "
          "converts is refused with exit 4") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring file = ScratchDir(L"mft-24") + L"\\pcm24.wav";
    REQUIRE(WriteRawWav(file, 1, 2, 44100, 24, 44100 * 6 / 2));
    HostRun filter = RunHost({L"--no-window", L"--form", L"dshow", file});
    HostRun mft = RunHost({L"--no-window", L"--form", L"mft", file});
    CheckClean(filter);
    CHECK_MESSAGE(Has(filter.out, "converted from the file's integer samples"), filter.out);
    CHECK(mft.exitCode == 4);
    CHECK_MESSAGE(Has(mft.err, "Velnor did not accept the source's output"), mft.err);
    CHECK_MESSAGE(!Has(mft.err, "warning"), mft.err);
    DeleteFileW(file.c_str());
}
