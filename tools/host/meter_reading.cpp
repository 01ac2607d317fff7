#include "meter_reading.h"

#include <cmath>
#include <cstdio>

namespace velnor_host {

namespace {

constexpr double kLevelBoost = 1.2589;  // about +2 dB ahead of the scale

}  // namespace

MeterReading ReadMeter(double level) {
    MeterReading r;
    // Between the logarithm's floor (about -30 dB) and -20 dB the needle
    // already rests: the reading is rest there too, so a rising level never
    // prints a number below the rest figure.
    const double b = LevelToReading(level);
    r.rest = !(b > kRestReadingDb);
    r.db = r.rest ? kRestReadingDb : b;
    r.scale = LevelToScale(level);  // the needles' own mapping
    r.degrees = (r.scale + 4.0) * 5.0;
    return r;
}

std::string FormatReading(const MeterReading& r) {
    if (r.rest) return "  rest   ";
    // The page's accessible meters give the same figures, unpadded.
    char text[kReadingTextBytes];
    FormatReadingText(r.db, text);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%9s", text);
    return buf;
}

std::string FormatReadoutLine(double seconds, const MeterReading& left, const MeterReading& right) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "t=%7.2f s  L %s  R %s  needles %+6.1f %+6.1f deg\n", seconds,
                  FormatReading(left).c_str(), FormatReading(right).c_str(), left.degrees, right.degrees);
    return buf;
}

double LevelForReading(double db) { return std::pow(10.0, db / 20.0) / (2.0 * kLevelBoost); }

}  // namespace velnor_host
