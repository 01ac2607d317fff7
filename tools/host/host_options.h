// Command line of velnor-host, parsed without windows.h.
#pragma once

#include <string>
#include <vector>

namespace velnor_host {

enum class RendererChoice { Auto, DirectSound, Null };

// Which of the DLL's forms meters the stream.
enum class MeterForm { DirectShow, Dmo, Mft };

struct HostOptions {
    std::string file;            // empty: the default programme
    bool haveAdjust = false;
    double adjustDb = 0.0;
    bool loop = false;
    std::string snapshotDir;     // empty: no snapshots
    int snapshotIntervalMs = 250;
    bool readout = false;
    bool window = true;
    double durationSeconds = 0;  // 0: until the end (or, with --loop, until closed)
    RendererChoice renderer = RendererChoice::Auto;
    MeterForm form = MeterForm::DirectShow;
    bool help = false;
    bool version = false;
};

// Process exit codes, also listed by --help.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,        // the graph could not be built or run
    kExitUsage = 2,
    kExitNoFile = 3,
    kExitUnsupported = 4,
    kExitNotRegistered = 5,
};

// False with a message for a command line that cannot be used.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions* options, std::string* error);

std::string HostUsage(const char* version);

}  // namespace velnor_host
