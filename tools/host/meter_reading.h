// The readout line's arithmetic: the same level-to-reading-to-angle rules as
// the meter's needles, so the printed numbers say where the needles stand.
#pragma once

namespace velnor_host {

struct MeterReading {
    double db;       // the meter reading in dB (-20 when the level is below the rest threshold)
    double scale;    // scale value, -13 (left stop) to 6 (right stop)
    double degrees;  // needle angle, -45 to +50, 0 straight up
};

MeterReading ReadMeter(double level);

}  // namespace velnor_host
