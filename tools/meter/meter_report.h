// What velnor-meter reports about the entries of one file: the summary, the
// CSV rows and the JSON object. Readings in dB and the rest position come
// from the page's meter scale, so the columns say what the needles show.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "envelope.h"

namespace velnor_meter {

// Seconds of entry j of a buffer that starts at `startSec`: entries stand on
// the buffer's own 60 Hz grid, entry j at startSec + j/60.
inline double EntryTime(double startSec, uint32_t j) { return startSec + double(j) / 60.0; }

struct ChannelSummary {
    float peak = 0.0f;          // largest entry, linear
    double peakTime = 0.0;      // s, its first occurrence
    double secondsAbove0Vu = 0.0;
};

struct MeterSummary {
    uint32_t channels = 0;
    uint64_t entries = 0;
    double seconds = 0.0;        // length of the audio
    ChannelSummary channel[2];
    // The loudest 3 s: the window of entries, 3 s long or the whole file if
    // shorter, whose mean level (of the louder channel) is highest.
    double loudStart = 0.0, loudEnd = 0.0, loudMean = 0.0;
};

class SummaryBuilder {
public:
    explicit SummaryBuilder(uint32_t channels);
    // One buffer's entries; startSec and endSec bound its audio.
    void Add(double startSec, double endSec, const std::vector<LevelSnapshotEntry>& entries);
    MeterSummary Finish();

private:
    struct Span {
        double start, length, level;
    };
    void Consider();
    MeterSummary m_s;
    std::deque<Span> m_window;  // at most about 3 s of entries: memory does not grow with the file
    double m_windowLength = 0.0, m_windowSum = 0.0;
    bool m_haveLoud = false;
    float m_above0Vu;  // entries from this level up read above 0 VU
};

// The reading in dB the meter shows for a level, or false where the needle rests.
bool VuReading(double level, double* db);

// The lowest level whose reading is above `readingDb`. The scale rises with
// the level, so `level >= LowestLevelAbove(x)` says what VuReading and a
// comparison with x say, without a logarithm per entry.
float LowestLevelAbove(double readingDb);

// One CSV row: time_s,left,right,left_db,right_db. Linear values with 9
// significant digits, which give back every float exactly.
void AppendCsvRow(std::string& out, double time, const LevelSnapshotEntry& e);
extern const char* const kCsvHeader;

// "+2.31 dB" or "rest".
std::string ReadingText(double level);

// The summary as the lines printed for a file, and as one JSON object.
std::string SummaryText(const std::string& file, const std::string& format, const std::string& buffers,
                        const MeterSummary& s);
std::string SummaryJson(const std::string& file, const std::string& format, const std::string& buffers,
                        const MeterSummary& s);
std::string ErrorJson(const std::string& file, const std::string& error, int exitCode);
std::string JsonString(const std::string& s);

}  // namespace velnor_meter
