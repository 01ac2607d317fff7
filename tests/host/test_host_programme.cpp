// The default programme, played by velnor-host without a window: the readout
// follows the programme's table segment by segment.
#include <doctest.h>

#include <cmath>

#include "host_run_support.h"
#include "programme.h"

using namespace host_test;
using velnor_host::DefaultProgramme;
using velnor_host::ProgrammeSeconds;

TEST_CASE("the default programme's readout moves as its legend says") {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    REQUIRE(RegisterVelnor() == S_OK);
    // No file is named, so the player falls back to its default programme, and the adjustment of 0
    // dB lets the readings be compared with the table's figures as they stand.
    HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"0"});
    CHECK_FALSE(run.timedOut);
    CHECK(run.exitCode == 0);
    CHECK_MESSAGE(run.err.find("warning") == std::string::npos, run.err);
    CHECK(run.out.find("Default programme (what to watch;") != std::string::npos);

    const auto lines = ParseReadout(run.out);
    // One line per 100 ms for the whole programme.
    CHECK(lines.size() >= size_t(ProgrammeSeconds() * 10) - 3);
    for (const auto& seg : DefaultProgramme()) {
        CAPTURE(seg.legend);
        if (seg.steadyTo <= seg.steadyFrom) {
            // Music: the needles move.
            double lo = 1e9, hi = -1e9;
            // The first 0.3 s are left out because the needles may still be moving from the
            // previous segment. If no line fell in the window, hi - lo would stay at -2e9 and the
            // check below would fail.
            for (const auto& r : lines)
                if (r.t > seg.start + 0.3 && r.t < seg.start + seg.duration) {
                    lo = std::min(lo, r.dbLeft);
                    hi = std::max(hi, r.dbLeft);
                }
            CHECK(hi - lo > 3.0);
            CHECK(hi > -6.0);
            continue;
        }
        int n = 0;
        for (const auto& r : lines) {
            // Trimmed at both ends to keep clear of the changes: a steady stretch from 2.0 to 2.5
            // s is judged from 2.05 to 2.4 s.
            if (r.t < seg.steadyFrom + 0.05 || r.t > seg.steadyTo - 0.1) continue;
            ++n;
            CAPTURE(r.t);
            const double want[2] = {seg.steadyLeftDb, seg.steadyRightDb};
            const double got[2] = {r.dbLeft, r.dbRight};
            const bool rest[2] = {r.restLeft, r.restRight};
            const double deg[2] = {r.degLeft, r.degRight};
            for (int c = 0; c < 2; ++c) {
                // A needle at rest reads exactly -20 dB and -45 degrees, so only moving needles
                // get a tolerance.
                if (want[c] <= -20.0) {
                    CHECK(rest[c]);
                    CHECK(got[c] == -20.0);
                    CHECK(deg[c] == -45.0);
                } else {
                    CHECK(std::fabs(got[c] - want[c]) <= 1.0);
                }
            }
        }
        // Without this, a segment that no line fell into would pass unchecked.
        CHECK(n >= 2);
    }
    CoUninitialize();
}
