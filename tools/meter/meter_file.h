// Metering one WAV file from start to end, streamed: the buffers cut as the
// player's graph cuts them (or of a fixed length), each buffer's entries
// handed to the caller's sinks as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "envelope.h"
#include "meter_report.h"

namespace velnor_meter {

// Exit statuses of velnor-meter; with several files, the first failure's.
enum ExitCode : int {
    kExitOk = 0,
    kExitOutput = 1,       // an output file could not be written
    kExitUsage = 2,
    kExitNoFile = 3,       // missing or unreadable
    kExitUnsupported = 4,  // not WAV, or a format the meter does not take
    kExitDamaged = 6,      // truncated, or a header that contradicts itself
};

class EntrySink {
public:
    virtual ~EntrySink() = default;
    // One buffer's entries; its audio runs from startSec to endSec.
    virtual void Buffer(double startSec, double endSec, const std::vector<LevelSnapshotEntry>& entries) = 0;
};

struct FileResult {
    int exitCode = kExitOk;
    std::string error;     // what went wrong, when exitCode is not 0
    std::string format;    // "16-bit PCM, 2 channels, 44100 Hz"
    std::string buffers;   // how the file was cut
    MeterSummary summary;
};

struct MeterFileOptions {
    uint32_t bufferFrames = 0;  // 0: as the player's graph delivers the file
    bool parserBuffers = false;  // as Wine's WAVE Parser delivers it (bufferFrames 0)
    size_t windowBytes = 0;      // how much of the file is mapped at once; 0: a few MiB
    std::vector<EntrySink*> sinks;
    // Called now and then with frames done and frames in all.
    std::function<void(uint64_t, uint64_t)> progress;
};

FileResult MeterFile(const std::string& path, const MeterFileOptions& options);

// The length and channels of a file that would meter; false when it would not.
bool ProbeLength(const std::string& path, double* seconds, uint32_t* channels);

}  // namespace velnor_meter
