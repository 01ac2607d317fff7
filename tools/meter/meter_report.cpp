/*
 * Reduces a file's meter entries to a few figures and formats them as text, CSV or JSON.
 * SummaryBuilder is fed one buffer at a time, in time order, and keeps running peaks, times above
 * 0 VU and a sliding window for the loudest stretch; Finish hands out the result, which
 * SummaryText and SummaryJson print. Levels stay linear until they are written, and each
 * conversion to dB goes through VuReading, so the three outputs agree on when a needle rests.
 */
#include "meter_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "meter_scale.h"

namespace velnor_meter {

namespace {
constexpr double kLoudWindowSec = 3.0;
constexpr double kZeroVuDb = 0.0;

// to_chars ignores the locale, so the decimal sign is a point and cannot clash with the commas of
// a CSV row. It writes no terminator; r.ptr marks the end of the text.
void AppendChars(std::string& out, float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
    out.append(buf, r.ptr);
}

void AppendFixed(std::string& out, double v, int digits) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    out.append(buf, r.ptr);
}

// fmt must contain exactly one conversion, for a double. Text beyond 63 characters would be cut
// off.
std::string Fmt(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
}  // namespace

const char* const kCsvHeader = "time_s,left,right,left_db,right_db\n";

// The negated comparison also sends a NaN reading to rest. On false *db is not written, so callers
// must test the result before using it.
bool VuReading(double level, double* db) {
    const double b = LevelToReading(level);
    if (!(b > kRestReadingDb)) return false;
    *db = b;
    return true;
}

float LowestLevelAbove(double readingDb) {
    // Bisection over the bit patterns of the positive floats, which order as
    // the floats do: 0 reads rest, +inf reads above any figure.
    uint32_t lo = 0, hi = 0x7F800000u;
    // Throughout, lo does not read above readingDb and hi does, so when they are neighbours hi is
    // the lowest level that does. The first pattern tried is 0x3FC00000, which is 1.5f, and at
    // most 31 halvings are needed.
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        float v;
        std::memcpy(&v, &mid, sizeof v);
        double db;
        (VuReading(v, &db) && db > readingDb ? hi : lo) = mid;
    }
    float v;
    std::memcpy(&v, &hi, sizeof v);
    return v;
}

void AppendCsvRow(std::string& out, double time, const LevelSnapshotEntry& e) {
    AppendFixed(out, time, 6);
    out += ',';
    AppendChars(out, e.left);
    out += ',';
    AppendChars(out, e.right);
    for (float v : {e.left, e.right}) {
        out += ',';
        double db;
        // A resting needle leaves its field empty but keeps the comma, so the row still has five
        // columns: silence at 1/60 s gives "0.016667,0,0,,".
        if (VuReading(v, &db)) AppendFixed(out, db, 2);
    }
    out += '\n';
}

std::string ReadingText(double level) {
    double db;
    if (!VuReading(level, &db)) return "rest";
    return Fmt("%+.2f dB", db);
}

SummaryBuilder::SummaryBuilder(uint32_t channels) : m_above0Vu(LowestLevelAbove(kZeroVuDb)) {
    m_s.channels = channels;
}

void SummaryBuilder::Add(double startSec, double endSec, const std::vector<LevelSnapshotEntry>& entries) {
    const uint32_t metered = m_s.channels < 2 ? m_s.channels : 2;
    for (uint32_t j = 0; j < entries.size(); ++j) {
        const double t = EntryTime(startSec, j);
        const double next = EntryTime(startSec, j + 1);
        // The last entry of a buffer is cut at the end of the audio. In a buffer from 0 to 0.02 s,
        // entry 0 lasts 0.016667 s and entry 1 only 0.003333 s, so the lengths do not overlap the
        // next buffer's grid.
        const double length = (next < endSec ? next : endSec) - t;
        const float v[2] = {entries[j].left, entries[j].right};
        for (uint32_t c = 0; c < metered; ++c) {
            ChannelSummary& ch = m_s.channel[c];
            // Strictly greater keeps the first occurrence of a peak. A silent channel never
            // passes, and keeps peak 0 at time 0.
            if (v[c] > ch.peak) {
                ch.peak = v[c];
                ch.peakTime = t;
            }
            if (v[c] >= m_above0Vu) ch.secondsAbove0Vu += length;
        }
        m_window.push_back({t, length, double(v[0] > v[1] ? v[0] : v[1])});
        m_windowLength += length;
        m_windowSum += length * m_window.back().level;
        // Drops the oldest entry only while the rest still covers 3 s, so the window ends up as
        // short as whole entries allow. With full entries of 1/60 s it holds about 180.
        while (!m_window.empty() && m_windowLength - m_window.front().length >= kLoudWindowSec) {
            m_windowLength -= m_window.front().length;
            m_windowSum -= m_window.front().length * m_window.front().level;
            m_window.pop_front();
        }
        if (m_windowLength >= kLoudWindowSec) Consider();
    }
    m_s.entries += entries.size();
    m_s.seconds = endSec;
}

// Weighs entries by their length, as m_windowSum holds level times seconds. Only a strictly higher
// mean replaces the held window, so the earliest wins a tie; m_haveLoud lets the first one in even
// when its mean is 0.
void SummaryBuilder::Consider() {
    const double mean = m_windowSum / m_windowLength;
    if (m_haveLoud && !(mean > m_s.loudMean)) return;
    m_haveLoud = true;
    m_s.loudMean = mean;
    m_s.loudStart = m_window.front().start;
    m_s.loudEnd = m_window.back().start + m_window.back().length;
}

MeterSummary SummaryBuilder::Finish() {
    // Shorter than the window: the whole file is the loudest stretch.
    if (!m_haveLoud && m_windowLength > 0.0) Consider();
    return m_s;
}

namespace {
const char* const kChannelNames[2] = {"L", "R"};
}

std::string SummaryText(const std::string& file, const std::string& format, const std::string& buffers,
                        const MeterSummary& s) {
    std::string out = file + ": " + format + ", " + Fmt("%.3f s", s.seconds) + ", " + buffers + "\n";
    const uint32_t metered = s.channels < 2 ? s.channels : 2;
    for (uint32_t c = 0; c < metered; ++c) {
        const ChannelSummary& ch = s.channel[c];
        out += std::string("  ") + kChannelNames[c] + "  max " + ReadingText(ch.peak) + Fmt(" at %.3f s", ch.peakTime) +
               Fmt(", above 0 VU for %.3f s\n", ch.secondsAbove0Vu);
    }
    out += Fmt("  loudest 3 s: %.3f", s.loudStart) + Fmt(" to %.3f s", s.loudEnd) + ", mean " +
           ReadingText(s.loudMean) + "\n";
    return out;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

namespace {
// Gives a bare JSON number, or null where the needle rests, so a reader can tell rest from 0 dB.
std::string JsonDb(double level) {
    double db;
    return VuReading(level, &db) ? Fmt("%.2f", db) : "null";
}
}  // namespace

std::string SummaryJson(const std::string& file, const std::string& format, const std::string& buffers,
                        const MeterSummary& s) {
    std::string out = "{\"file\":" + JsonString(file) + ",\"format\":" + JsonString(format) +
                      ",\"buffers\":" + JsonString(buffers) + Fmt(",\"seconds\":%.6f", s.seconds) +
                      ",\"entries\":" + std::to_string(s.entries) + ",\"channels\":[";
    const uint32_t metered = s.channels < 2 ? s.channels : 2;
    for (uint32_t c = 0; c < metered; ++c) {
        const ChannelSummary& ch = s.channel[c];
        std::string peak;
        // Nine significant digits let a reader recover the exact float, which the fixed two
        // decimals of the dB value would not.
        AppendChars(peak, ch.peak);
        out += std::string(c ? "," : "") + "{\"peak\":" + peak + ",\"peak_db\":" + JsonDb(ch.peak) +
               Fmt(",\"peak_time_s\":%.6f", ch.peakTime) +
               Fmt(",\"seconds_above_0_vu\":%.6f}", ch.secondsAbove0Vu);
    }
    out += "],\"loudest_3s\":{" + Fmt("\"start_s\":%.6f", s.loudStart) + Fmt(",\"end_s\":%.6f", s.loudEnd) +
           ",\"mean_db\":" + JsonDb(s.loudMean) + "}}\n";
    return out;
}

// Like SummaryJson it ends in one newline, so the objects of several files stand one to a line.
std::string ErrorJson(const std::string& file, const std::string& error, int exitCode) {
    return "{\"file\":" + JsonString(file) + ",\"error\":" + JsonString(error) +
           ",\"exit_code\":" + std::to_string(exitCode) + "}\n";
}

}  // namespace velnor_meter
