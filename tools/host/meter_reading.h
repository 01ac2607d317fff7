// The readout line's arithmetic: the same level-to-reading-to-angle rules as
// the meter's needles, so the printed numbers say where the needles stand.
#pragma once

#include <string>

#include "meter_scale.h"

namespace velnor_host {

// The reading at and below which the needle rests at the left stop, dB.
using ::kRestReadingDb;

struct MeterReading {
    bool rest;       // the needle stands at the left stop
    double db;       // the meter reading in dB; above kRestReadingDb unless at rest (then exactly it)
    double scale;    // scale value, -13 (left stop) to 6 (right stop)
    double degrees;  // needle angle, -45 to +50, 0 straight up
};

MeterReading ReadMeter(double level);

// The reading as the readout prints it, nine characters wide: " -12.3 dB" or
// "  rest   ". A reading above rest never prints the rest figure.
std::string FormatReading(const MeterReading& r);

// One readout line: time on the stream's clock, both readings, both needles.
std::string FormatReadoutLine(double seconds, const MeterReading& left, const MeterReading& right);

// The level whose reading is `db` (the inverse of ReadMeter above rest).
double LevelForReading(double db);

}  // namespace velnor_host
