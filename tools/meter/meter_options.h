// velnor-meter's command line: pure, so it is tested natively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnor_meter {

struct MeterOptions {
    std::vector<std::string> files;
    std::string csv;             // file, "-" for standard output, or a folder with several files
    std::string plot;            // PNG file, or a folder with several files
    bool json = false;
    bool help = false;
    uint32_t bufferFrames = 0;   // 0: as the player's graph delivers the file
    bool parserBuffers = false;  // as Wine's WAVE Parser delivers it
    size_t jobs = 1;

    // Where file i's outputs go; empty when not asked for.
    std::string CsvPath(size_t i) const;
    std::string PlotPath(size_t i) const;
    bool CsvToStdout() const { return csv == "-"; }
};

// Largest --buffer: 60 ticks per frame must not overflow the engine's 32-bit
// entry count at any rate.
constexpr uint32_t kMaxBufferFrames = 1u << 22;

bool ParseMeterOptions(int argc, char** argv, MeterOptions* o, std::string* error);

extern const char* const kMeterUsage;

}  // namespace velnor_meter
