/*
 * Turns the command line into a MeterOptions and works out where each file's outputs go.
 * ParseMeterOptions walks the arguments once, storing values as it meets them, and then checks the
 * combinations that depend on the whole line, such as the number of files. A failure returns false
 * with a message in *error and leaves *o partly filled. CsvPath and PlotPath rely on those final
 * checks: with several files they build names inside a folder, and only the check for equal names
 * keeps two files from sharing one output.
 */
#include "meter_options.h"

#include <cstdlib>
#include <set>

namespace velnor_meter {

const char* const kMeterUsage =
    "Usage: velnor-meter FILE... [--csv OUT] [--plot OUT.png] [--json] [--buffer FRAMES|parser]\n"
    "                   [-j N]\n"
    "Meters WAV files offline with Velnor's engine and prints, per file, each channel's\n"
    "highest VU reading and when, the time above 0 VU, and the loudest 3 s.\n"
    "  --csv OUT        the 60 Hz entries as CSV (time_s,left,right,left_db,right_db);\n"
    "                   '-' for standard output; with several files OUT is a folder\n"
    "                   that gets NAME.csv for each\n"
    "  --plot OUT.png   both needles against time; a folder with several files\n"
    "  --json           one JSON object per file instead of the text summary\n"
    "  --buffer FRAMES  meter in buffers of FRAMES frames (each buffer starts its own\n"
    "                   60 Hz grid); default: the buffers the player's graph delivers\n"
    "                   (1/50 s); 'parser': those of Wine's WAVE Parser (1/25 s, at\n"
    "                   least 4096 bytes), as a host graph built on it meters the file\n"
    "  -j N             meter N files at a time (default 1)\n"
    "Formats: 8, 16, 24 or 32-bit PCM or 32-bit float, plain or extensible, 1 or 2\n"
    "channels; all but 16-bit are metered as 32-bit float.\n"
    "Exit codes: 0 all files metered, 1 an output could not be written, 2 usage,\n"
    "3 a file is missing or unreadable, 4 unsupported format, 6 damaged file\n"
    "(truncated, or a header that contradicts itself); with several files, the\n"
    "first failing file's code.\n";

namespace {

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The input's own extension stays in the name: folder "out" and file "a/b.wav" give
// "out/b.wav.csv". A folder that already ends in either kind of slash gets no second one.
std::string InFolder(const std::string& folder, const std::string& file, const char* ext) {
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir + BaseName(file) + ext;
}

// Accepts plain decimal digits from 1 to max, and leaves *out alone on failure. The first
// character is tested because strtoull would also take leading spaces and a sign. A number too
// large for it comes back as the largest unsigned long long, which the comparison with max then
// refuses.
bool ParseCount(const char* s, uint64_t max, uint64_t* out) {
    if (!s || !*s || *s < '0' || *s > '9') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (*end || v == 0 || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

// With one file the option is used as given, so "-" also comes through unchanged.
std::string MeterOptions::CsvPath(size_t i) const {
    if (csv.empty() || files.size() == 1) return csv;
    return InFolder(csv, files[i], ".csv");
}

std::string MeterOptions::PlotPath(size_t i) const {
    if (plot.empty() || files.size() == 1) return plot;
    return InFolder(plot, files[i], ".png");
}

bool ParseMeterOptions(int argc, char** argv, MeterOptions* o, std::string* error) {
    // Takes i by reference and moves it onto the value, so the main loop does not read the value
    // as an argument of its own. The value may begin with a dash, which "--csv -" needs.
    auto value = [&](int& i, const char* name) -> const char* {
        if (i + 1 >= argc) {
            *error = std::string(name) + " needs a value";
            return nullptr;
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        uint64_t n = 0;
        // Help ends parsing at once and skips the checks after the loop, so it needs no file. A
        // bad argument before it still fails first.
        if (a == "--help" || a == "-h") {
            o->help = true;
            return true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--csv" || a == "--plot") {
            const char* v = value(i, a.c_str());
            if (!v) return false;
            (a == "--csv" ? o->csv : o->plot) = v;
        } else if (a == "--buffer") {
            const char* v = value(i, "--buffer");
            if (!v) return false;
            // Each form of --buffer resets the field of the other, so the last one on the line
            // wins.
            if (std::string(v) == "parser") {
                o->parserBuffers = true;
                o->bufferFrames = 0;
            } else if (!ParseCount(v, kMaxBufferFrames, &n)) {
                *error = "--buffer needs a number of frames from 1 to " + std::to_string(kMaxBufferFrames);
                return false;
            } else {
                o->bufferFrames = uint32_t(n);
                o->parserBuffers = false;
            }
        } else if (a == "-j" || a == "--jobs") {
            const char* v = value(i, "-j");
            if (!v) return false;
            if (!ParseCount(v, 1024, &n)) {
                *error = "-j needs a number of files at a time from 1 to 1024";
                return false;
            }
            o->jobs = size_t(n);
        } else if (a.size() > 1 && a[0] == '-') {
            *error = "unknown option '" + a + "'";
            return false;
        } else {
            // A lone "-" also lands here, since the option test asks for more than one character.
            o->files.push_back(a);
        }
    }
    if (o->files.empty()) {
        *error = "no file to meter";
        return false;
    }
    // Tested before the folder rules, so "-" is never taken for a folder name.
    if (o->CsvToStdout() && (o->json || o->files.size() > 1)) {
        *error = "--csv - writes one file's entries to standard output: not with --json or several files";
        return false;
    }
    if (o->files.size() > 1 && (!o->csv.empty() || !o->plot.empty())) {
        // One output per file in the folder, named after the file.
        std::set<std::string> names;
        for (const std::string& f : o->files) {
            // insert reports false in .second for a name already present: "a/x.wav" and "b/x.wav"
            // both reduce to "x.wav" and are refused.
            if (!names.insert(BaseName(f)).second) {
                *error = "two files are named " + BaseName(f) + ": their outputs would share a name";
                return false;
            }
        }
    }
    return true;
}

}  // namespace velnor_meter
