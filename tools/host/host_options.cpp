/*
 * Turns the argument list into a HostOptions or a single error message. One pass takes each
 * argument as a file, a flag or an option with a value; the last two are looked up in tables that
 * pair a spelling with a member or a setter. The first error ends the pass and leaves the options
 * partly filled, so they count only when the parse succeeds. Conflicts between options are checked
 * after the pass, so their order on the command line does not matter.
 */
#include "host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace velnor_host {

namespace {

// Accepts text only if strtod uses up the whole of it: "12.5" passes, "12x" stops at the x and is
// refused, and so are "inf" and "nan". On failure the output keeps its old value.
bool ParseNumber(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale value would make a good
    // number fail.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool SetAdjust(const std::string& v, HostOptions* o, std::string* error) {
    if (!ParseNumber(v, &o->adjustDb)) {
        *error = "--adjust needs a number of dB, not '" + v + "'";
        return false;
    }
    // Zero is an adjustment one can ask for, so a separate switch records that one was given.
    o->haveAdjust = true;
    return true;
}

bool SetSnapshots(const std::string& v, HostOptions* o, std::string* error) {
    // Both "--snapshots=" and an empty next argument arrive here as empty text. An empty folder
    // means no snapshots to the rest of the program, so it is refused rather than stored.
    if (v.empty()) {
        *error = "--snapshots needs a folder";
        return false;
    }
    o->snapshotDir = v;
    return true;
}

bool SetSnapshotInterval(const std::string& v, HostOptions* o, std::string* error) {
    double ms = 0;
    // A fraction differs from its floor: 250 passes, 250.5 does not. The range test also keeps the
    // conversion to int below within bounds.
    if (!ParseNumber(v, &ms) || ms < 15 || ms > 60000 || ms != std::floor(ms)) {
        *error = "--snapshot-interval needs whole milliseconds from 15 to 60000, not '" + v + "'";
        return false;
    }
    o->snapshotIntervalMs = int(ms);
    return true;
}

bool SetDuration(const std::string& v, HostOptions* o, std::string* error) {
    if (!ParseNumber(v, &o->durationSeconds) || o->durationSeconds <= 0) {
        *error = "--duration needs a positive number of seconds, not '" + v + "'";
        return false;
    }
    return true;
}

// A value that names one of `choices`; the error lists them in order.
template <class E, size_t N>
bool SetChoice(const char* option, const std::pair<const char*, E> (&choices)[N], const std::string& v, E* out,
               std::string* error) {
    std::string names;
    for (size_t i = 0; i < N; ++i) {
        if (v == choices[i].first) {
            *out = choices[i].second;
            return true;
        }
        // Nothing goes before the first name, " or " before the last and a comma before those
        // between, so three choices read "auto, dsound or null".
        names += i == 0 ? "" : i + 1 == N ? " or " : ", ";
        names += choices[i].first;
    }
    *error = std::string(option) + " is " + names + ", not '" + v + "'";
    return false;
}

bool SetRenderer(const std::string& v, HostOptions* o, std::string* error) {
    // The array's length is deduced by SetChoice, so a choice added here is matched and listed in
    // the error with no other change.
    static const std::pair<const char*, RendererChoice> kRenderers[] = {
        {"auto", RendererChoice::Auto}, {"dsound", RendererChoice::DirectSound}, {"null", RendererChoice::Null}};
    return SetChoice("--renderer", kRenderers, v, &o->renderer, error);
}

bool SetForm(const std::string& v, HostOptions* o, std::string* error) {
    static const std::pair<const char*, MeterForm> kForms[] = {
        {"dshow", MeterForm::DirectShow}, {"dmo", MeterForm::Dmo}, {"mft", MeterForm::Mft}};
    return SetChoice("--form", kForms, v, &o->form, error);
}

// Options that take a value, as "--opt value" or "--opt=value".
struct ValueOption {
    const char* name;
    // Returns false with the error filled in when it refuses the value.
    bool (*set)(const std::string& v, HostOptions* o, std::string* error);
};
const ValueOption kValueOptions[] = {
    {"--adjust", SetAdjust},     {"--snapshots", SetSnapshots}, {"--snapshot-interval", SetSnapshotInterval},
    {"--duration", SetDuration}, {"--renderer", SetRenderer},   {"--form", SetForm},
};

// Options that stand alone and set one switch.
struct FlagOption {
    const char* name;
    // A pointer to member lets SetFlag serve all the switches with one assignment.
    bool HostOptions::*member;
    // What the switch becomes; false for --no-window, whose member says that the window is shown.
    bool value;
};
const FlagOption kFlagOptions[] = {
    {"--help", &HostOptions::help, true},       {"-h", &HostOptions::help, true},
    {"--version", &HostOptions::version, true}, {"--loop", &HostOptions::loop, true},
    {"--readout", &HostOptions::readout, true}, {"--no-window", &HostOptions::window, false},
};

bool SetFlag(const std::string& a, HostOptions* o) {
    // Flags match the whole argument, so "--loop=1" is not a flag and ends up as an unknown
    // option.
    for (const FlagOption& f : kFlagOptions)
        if (a == f.name) {
            o->*f.member = f.value;
            return true;
        }
    return false;
}

const ValueOption* FindValueOption(const std::string& a) {
    for (const ValueOption& opt : kValueOptions) {
        const std::string n(opt.name);
        // The '=' is part of the prefix compared: "--form=mft" matches "--form" on its first seven
        // characters, while "--format=x" does not.
        if (a == n || (a.size() > n.size() && a.compare(0, n.size() + 1, n + "=") == 0)) return &opt;
    }
    return nullptr;
}

// The option's value: after its '=', or the next argument.
bool TakeValue(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* out,
               std::string* error) {
    const std::string& a = args[*i];
    // FindValueOption matched either the bare name or the name and '=', so here the value starts
    // one past the name: "--form=mft" is cut at 7 and gives "mft", and "--form=" gives empty text.
    if (a != name) {
        *out = a.substr(name.size() + 1);
        return true;
    }
    // The next argument is taken even if it starts with a dash, so "--adjust -3" works. Moving the
    // caller's index onto it keeps the main loop from reading it again as an option.
    if (*i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
    }
    *out = args[++*i];
    return true;
}

bool AddFile(const std::string& a, HostOptions* o, std::string* error) {
    if (!o->file.empty()) {
        *error = "only one file can be played at a time (got '" + o->file + "' and '" + a + "')";
        return false;
    }
    o->file = a;
    return true;
}

}  // namespace

// The output is reset to its defaults first, so nothing from an earlier parse remains. --help and
// --version are only recorded here: a bad option after them still fails the parse.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions* o, std::string* error) {
    *o = HostOptions();
    // Set by "--", after which a name such as "-x.wav" is taken as a file.
    bool onlyFiles = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
            if (!AddFile(a, o, error)) return false;
        } else if (a == "--") {
            onlyFiles = true;
        } else if (!SetFlag(a, o)) {
            const ValueOption* opt = FindValueOption(a);
            if (!opt) {
                *error = "unknown option '" + a + "' (see --help)";
                return false;
            }
            std::string v;
            if (!TakeValue(args, &i, opt->name, &v, error) || !opt->set(v, o, error)) return false;
        }
    }
    if (!o->window && !o->snapshotDir.empty()) {
        *error = "--snapshots captures the window, so it cannot go with --no-window";
        return false;
    }
    // Only an explicit dsound conflicts with mft; auto and null pass.
    if (o->form == MeterForm::Mft && o->renderer == RendererChoice::DirectSound) {
        *error = "--form mft plays to the Media Session's sample-grabber sink, not to DirectSound: "
                 "--renderer dsound goes with --form dshow or dmo";
        return false;
    }
    return true;
}

std::string HostUsage(const char* version) {
    std::string u = "velnor-host ";
    u += version;
    // The raw string keeps line breaks, quotes and columns as laid out here. It is written by
    // hand, so a change to the option tables needs one here too.
    u += R"( - meters a WAV file live through Velnor in a DirectShow graph or a Media Session

Usage: velnor-host [options] [file.wav]

Plays the file through its own WAV source -> Velnor -> an audio renderer at
real-time pace and shows the Velnor property page while it plays. Without a
file it plays a built-in programme of test tones and prints what to watch.
Files: 16-bit PCM or 32-bit IEEE float, plain or extensible, as they are; 8,
24 and 32-bit PCM converted to 32-bit float on the way in; 1 or 2
channels, any rate.

Options:
  --adjust DB              set the meter adjustment (-12.0 to +12.0 dB) before playing
  --loop                   play again from the start at the end
  --duration SEC           stop after SEC seconds
  --readout                print a line every 100 ms: time on the stream's clock,
                           left and right reading in dB ("rest" where the
                           needle rests), left and right needle angle in degrees
  --snapshots DIR          write PNG frames of the page window into DIR
  --snapshot-interval MS   time between frames (default 250)
  --no-window              no window: meter only (e.g. with --readout)
  --renderer auto|dsound|null
                           audio renderer; auto (default) takes DirectSound when
                           an audio device works, else a Null Renderer on the
                           system clock
  --form dshow|dmo|mft     the form of Velnor that meters: dshow (default) the
                           DirectShow filter; dmo the DMO, held in the graph by
                           the system's DMO Wrapper Filter in the filter's place;
                           mft the Media Foundation transform in a Media Session
                           (the system's source for the file -> Velnor -> the
                           sample-grabber sink on the session's clock, so no
                           sound and no --renderer dsound; the file as the
                           system reads it, without the conversions above)
  --version, --help

After the end of the file the meter runs on until both needles rest, or for a
second at most. Paths are taken as given, relative to the current folder.

Exit codes:
  0  done
  1  the graph could not be built or run
  2  bad command line
  3  file not found or not readable
  4  not a WAV file, a damaged one, or an unsupported format
  5  Velnor not registered (or not the build for this player's bitness)
)";
    return u;
}

}  // namespace velnor_host
