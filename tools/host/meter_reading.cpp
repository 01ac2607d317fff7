#include "meter_reading.h"

#include <cmath>
#include <cstdio>

#ifdef VELNOR_HOST_USE_METER_SCALE
#include "meter_scale.h"
#endif

namespace velnor_host {

namespace {

constexpr double kLevelBoost = 1.2589;  // about +2 dB ahead of the scale

#ifndef VELNOR_HOST_USE_METER_SCALE
double ScaleOf(double b) {
    if (b >= 6.0) return 6.0;  // right stop
    if (b <= kRestReadingDb) b = kRestReadingDb;
    if (b >= -10.0) return b;  // linear zone, 5 degrees per dB
    // -20 .. -10 dB squeezed into the last 3 scale units (15 degrees)
    const double t = (b + 10.0) / 10.0;
    return -10.0 - 3.0 * t * t;
}
#endif

}  // namespace

MeterReading ReadMeter(double level) {
    MeterReading r;
    const double v = level * kLevelBoost;
    // At or below 1/64 (and for NaN) no logarithm is taken. Between that floor
    // (about -30 dB) and -20 dB the needle already rests: the reading is rest
    // there too, so a rising level never prints a number below the rest figure.
    const double b = v > 0.015625 ? 20.0 * std::log10(2.0 * v) : kRestReadingDb;
    r.rest = !(b > kRestReadingDb);
    r.db = r.rest ? kRestReadingDb : b;
#ifdef VELNOR_HOST_USE_METER_SCALE
    r.scale = LevelToScale(level);  // the needles' own mapping
#else
    r.scale = ScaleOf(r.db);
#endif
    r.degrees = (r.scale + 4.0) * 5.0;
    return r;
}

std::string FormatReading(const MeterReading& r) {
    char buf[32];
    if (r.rest) return "  rest   ";
    // One decimal could round a reading just above rest to the rest figure;
    // -19.9 is the first figure above it.
    std::snprintf(buf, sizeof buf, "%6.1f dB", r.db < -19.95 ? -19.9 : r.db);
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
