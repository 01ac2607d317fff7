// Test files on disk for the meter's tests, in a folder of this program's own.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <doctest.h>

#ifdef _WIN32
#include <process.h>
#define VELNOR_TEST_PID() _getpid()
#else
#include <unistd.h>
#define VELNOR_TEST_PID() getpid()
#endif

#include "meter_file.h"

namespace meter_test {

inline std::filesystem::path ScratchDir() {
    static const std::filesystem::path dir = [] {
        // One folder per process, so test programs running side by side keep apart.
        std::filesystem::path d = std::filesystem::temp_directory_path() /
                                  ("velnor-meter-tests-" + std::to_string(VELNOR_TEST_PID()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

inline std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path p = ScratchDir() / name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    REQUIRE(f.good());
    return p.u8string();
}

// Every buffer the meter made: its frames and its entries.
struct RecordedBuffer {
    uint32_t frames;
    std::vector<LevelSnapshotEntry> entries;
};

class BufferRecorder : public velnor_meter::EntrySink {
public:
    explicit BufferRecorder(uint32_t rate) : m_rate(rate) {}
    void Buffer(double startSec, double endSec, const std::vector<LevelSnapshotEntry>& e) override {
        buffers.push_back({uint32_t(std::llround((endSec - startSec) * m_rate)), e});
    }
    std::vector<RecordedBuffer> buffers;

private:
    uint32_t m_rate;
};

// bufferFrames 0: the player's buffers; kParserBuffers: the WAVE Parser's.
constexpr uint32_t kParserBuffers = 0xFFFFFFFF;

inline std::vector<RecordedBuffer> MeterBuffers(const std::string& path, uint32_t rate, uint32_t bufferFrames = 0,
                                                velnor_meter::FileResult* result = nullptr) {
    BufferRecorder rec(rate);
    velnor_meter::MeterFileOptions o;
    o.parserBuffers = bufferFrames == kParserBuffers;
    o.bufferFrames = o.parserBuffers ? 0 : bufferFrames;
    o.sinks.push_back(&rec);
    velnor_meter::FileResult r = velnor_meter::MeterFile(path, o);
    CHECK_MESSAGE(r.exitCode == 0, r.error);
    if (result) *result = r;
    return rec.buffers;
}

}  // namespace meter_test
