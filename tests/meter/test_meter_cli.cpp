// velnor-meter as a user runs it: exit codes and messages for bad files and
// command lines, the outputs it writes, and -j giving what one job gives.
#include <doctest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bad_wav_files.h"
#include "meter_files.h"
#include "wav_bytes.h"

using namespace meter_test;

namespace {

// Runs the velnor-meter program through the shell and checks its exit code, both output streams
// and the files it writes. Input is either a synthesised WAV file or a deliberately bad one,
// written to the scratch folder. Every run redirects its streams to the same two files there and
// reads them back before returning, so runs must follow one another, never overlap.
struct MeterRun {
    int exitCode;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error, so callers that need the file
// to exist must also check for content.
std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Single quotes keep a path with spaces, such as the one for "no such file", a single shell
// argument. The text itself must not contain a single quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

MeterRun Meter(const std::vector<std::string>& args) {
    std::string cmd = Quote(VELNOR_METER_PATH);
    for (const std::string& a : args) cmd += " " + Quote(a);
    const std::string out = (ScratchDir() / "stdout.txt").string(), err = (ScratchDir() / "stderr.txt").string();
    // Waits for the command to finish. The returned status is encoded, so an exit code of 6 has to
    // be extracted with WEXITSTATUS; a status that is not a normal exit becomes -1. Input comes
    // from /dev/null, so the program cannot wait on a terminal.
    const int status = std::system((cmd + " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string GoodFile(const std::string& name, uint32_t frames = 44100, uint16_t bits = 16) {
    WavSpec s;
    s.bits = bits;
    return WriteFile(name, WavBytes(s, TestSamples(s, frames)));
}

// The exit codes the usage lists for each fault.
int ExitCodeFor(velnor_host::WavFault f) {
    switch (f) {
    case velnor_host::WavFault::None: return 0;
    case velnor_host::WavFault::CannotRead: return 3;
    case velnor_host::WavFault::NotWave:
    case velnor_host::WavFault::Unsupported: return 4;
    // Every fault not named above expects 6, including one added to the enum later.
    default: return 6;
    }
}

}  // namespace

TEST_CASE("bad files exit with their own code and say what is wrong with them") {
    std::map<std::string, std::string> pathOf;
    for (const BadWavFile& f : BadWavFiles()) {
        CAPTURE(f.name);
        const std::string path =
            f.exists ? WriteFile(f.name + ".wav", f.bytes) : (ScratchDir() / (f.name + ".wav")).string();
        // Kept so that the mixed runs below can reuse these files by name; at() throws if an entry
        // they rely on is no longer in the list.
        pathOf[f.name] = path;
        const MeterRun run = Meter({path});
        CHECK(run.exitCode == ExitCodeFor(f.fault));
        CHECK_MESSAGE(Has(run.err, path), run.err);
        CHECK_MESSAGE(Has(run.err, f.says), run.err);
        CHECK(run.out.empty());
    }
    const std::string cut = pathOf.at("cut"), missing = pathOf.at("no such file");
    // With good files around it, a bad one still gives its code, and the
    // good ones are metered and reported in the order given.
    const std::string a = GoodFile("a.wav"), b = GoodFile("b.wav");
    const MeterRun mixed = Meter({a, cut, b, missing});
    // A run has a single exit code: the cut file's 6 is expected even though a good file and a
    // missing one come after it.
    CHECK(mixed.exitCode == 6);
    CHECK(Has(mixed.out, a + ": 16-bit PCM"));
    CHECK(mixed.out.find(a) < mixed.out.find(b));
    const MeterRun json = Meter({a, cut, "--json"});
    CHECK(json.exitCode == 6);
    CHECK(Has(json.out, "{\"file\":\"" + a + "\",\"format\":\"16-bit PCM, 2 channels, 44100 Hz\""));
    CHECK(Has(json.out, "\"exit_code\":6}"));
}

TEST_CASE("the command line: help, and usage errors exit 2 with the usage") {
    const MeterRun help = Meter({"--help"});
    CHECK(help.exitCode == 0);
    for (const char* part : {"Usage: velnor-meter FILE...", "--csv OUT", "--plot OUT.png", "--json", "--buffer FRAMES",
                             "-j N", "Exit codes"})
        CHECK_MESSAGE(Has(help.out, part), part);
    // The first element spells out its type because the loop deduces the list's type from it. It
    // stands for a command line with no arguments at all.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"a.wav", "--buffer", "0"}, {"a.wav", "--nonsense"}}) {
        const MeterRun run = Meter(args);
        CHECK(run.exitCode == 2);
        CHECK(Has(run.err, "Usage: velnor-meter"));
    }
}

TEST_CASE("outputs: the summary, CSV to a file or standard output, a PNG plot; no progress bar off a terminal") {
    const std::string a = GoodFile("out.wav", 44100 * 2);
    const std::string csv = (ScratchDir() / "out.csv").string(), png = (ScratchDir() / "out.png").string();
    const MeterRun run = Meter({a, "--buffer", "parser", "--csv", csv, "--plot", png});
    REQUIRE(run.exitCode == 0);
    CHECK(run.err.empty());
    for (const char* part : {": 16-bit PCM, 2 channels, 44100 Hz, 2.000 s, buffers of up to 1764 frames, as Wine's WAVE Parser", "  L  max ",
                             "  R  max ", "above 0 VU for", "loudest 3 s: 0.000 to 2.000 s"})
        CHECK_MESSAGE(Has(run.out, part), run.out);
    const std::string rows = Slurp(csv);
    // Searching backwards from position 0 can match only there, which makes this a prefix test:
    // the header, then a first row at time zero.
    CHECK(rows.rfind("time_s,left,right,left_db,right_db\n0.000000,", 0) == 0);
    // 2 s in buffers of 1764 frames (1/25 s): 50 buffers of 3 entries each.
    CHECK(std::count(rows.begin(), rows.end(), '\n') == 1 + 50 * 3);
    // The output must equal the file byte for byte, so no summary may be mixed into the rows when
    // CSV goes to standard output.
    CHECK(Meter({a, "--buffer", "parser", "--csv", "-"}).out == rows);
    // By default, the player's buffers of 882 frames (1/50 s): 100 of 2 entries each.
    const std::string summary = Meter({a}).out;
    CHECK_MESSAGE(Has(summary, "buffers of up to 882 frames, as the player's graph"), summary);
    const MeterRun player = Meter({a, "--csv", "-"});
    // The extra 1 is the header line, which gives 201 newlines here and 151 for the larger buffers
    // above.
    CHECK(std::count(player.out.begin(), player.out.end(), '\n') == 1 + 100 * 2);
    const std::string picture = Slurp(png);
    // The signature takes 8 bytes and the complete IHDR chunk 25, so a file with anything after
    // them exceeds 33. The chunk type sits at 12, after the signature and a 4-byte length; IEND
    // carries no data, so its type starts 8 bytes before the end.
    REQUIRE(picture.size() > 33);
    CHECK(picture.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0);
    CHECK(picture.compare(12, 4, "IHDR") == 0);
    CHECK(picture.compare(picture.size() - 8, 4, "IEND") == 0);
}

TEST_CASE("-j N meters files side by side and reports exactly what one job reports") {
    std::vector<std::string> files;
    // Lengths run from 20000 to 35005 frames and odd files are 24-bit, so no two inputs are alike
    // and results swapped between jobs would show.
    for (int i = 0; i < 6; ++i) files.push_back(GoodFile("j" + std::to_string(i) + ".wav", 20000 + 3001 * i, i % 2 ? 24 : 16));
    // Separate folders keep the second run from overwriting the CSV files of the first.
    const std::string one = (ScratchDir() / "one").string(), four = (ScratchDir() / "four").string();
    std::vector<std::string> args = files;
    args.insert(args.end(), {"--csv", one});
    const MeterRun serial = Meter(args);
    args = files;
    args.insert(args.end(), {"--csv", four, "-j", "4"});
    const MeterRun parallel = Meter(args);
    REQUIRE(serial.exitCode == 0);
    REQUIRE(parallel.exitCode == 0);
    // Comparing the whole text also covers the order of the files, whichever job finishes first.
    CHECK(serial.out == parallel.out);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "/j" + std::to_string(i) + ".wav.csv";
        CHECK(Slurp(one + name) == Slurp(four + name));
        // Two missing files would both read as empty and compare equal, so content is required as
        // well.
        CHECK(!Slurp(one + name).empty());
    }
    CHECK(Has(serial.out, "24-bit PCM, 2 channels, 44100 Hz, metered as 32-bit float"));
}
