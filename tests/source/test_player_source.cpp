// The player reads files with its own source: float reaches Velnor as float
// (levels above full scale stay above it, where a 16-bit copy would clip),
// and 24-bit plays, converted to float; the header says what Velnor meters.
#include <doctest.h>

#include <cmath>
#include <string>

#include "host_run_support.h"
#include "wav_bytes.h"

using namespace host_test;

TEST_CASE("a float file reaches Velnor as float, with levels above full scale; 24-bit plays as float") {
    REQUIRE(Registration().hr == S_OK);
    const std::wstring dir = ScratchDir(L"player-source");

    // +10 dB on the meter needs a sine of about twice full scale: only the
    // float path keeps it; 16-bit would clip it to full scale, near +4 dB.
    const std::wstring loud = dir + L"\\loud.wav";
    REQUIRE(WriteToneFile(loud, {{1.5, 10, -5}}, Encoding::Float32));
    HostRun run = RunHost({L"--no-window", L"--readout", L"--adjust", L"0", loud});
    CHECK_FALSE(run.timedOut);
    CHECK(run.exitCode == 0);
    CHECK_MESSAGE(Has(run.out, "Velnor meters: 32-bit float"), run.out);
    CHECK_FALSE(Has(run.out, "converted"));
    int steady = 0;
    for (const ReadoutLine& r : ParseReadout(run.out)) {
        if (r.t < 0.7 || r.t > 1.4) continue;
        ++steady;
        CAPTURE(r.t);
        CHECK(std::fabs(r.dbLeft - 10.0) <= 1.0);
        CHECK(std::fabs(r.dbRight + 5.0) <= 1.0);
    }
    CHECK(steady >= 5);

    meter_test::WavSpec s;
    s.bits = 24;
    const std::vector<uint8_t> bytes = meter_test::WavBytes(s, meter_test::TestSamples(s, 44100));
    const std::wstring deep = dir + L"\\deep.wav";
    HANDLE h = CreateFileW(deep.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(h != INVALID_HANDLE_VALUE);
    DWORD put = 0;
    WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr);
    CloseHandle(h);
    run = RunHost({L"--no-window", deep});
    CHECK(run.exitCode == 0);
    CHECK_MESSAGE(Has(run.out, "24-bit PCM, 2 channels, 44100 Hz"), run.out);
    CHECK_MESSAGE(Has(run.out, "Velnor meters: 32-bit float, converted from the file's integer samples"), run.out);
}
