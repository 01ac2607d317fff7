#include "meter_reading.h"

#include <cmath>

#ifdef VELNOR_HOST_USE_METER_SCALE
#include "meter_scale.h"
#endif

namespace velnor_host {

MeterReading ReadMeter(double level) {
    MeterReading r;
    const double v = level * 1.2589;  // about +2 dB ahead of the scale
    // At or below 1/64 (and for NaN) no logarithm is taken: the needle rests.
    r.db = v > 0.015625 ? 20.0 * std::log10(2.0 * v) : -20.0;
#ifdef VELNOR_HOST_USE_METER_SCALE
    r.scale = LevelToScale(level);  // the needles' own mapping
#else
    double b = r.db;
    if (b >= 6.0) {
        r.scale = 6.0;  // right stop
    } else {
        if (b <= -20.0) b = -20.0;
        if (b >= -10.0) {
            r.scale = b;  // linear zone, 5 degrees per dB
        } else {
            // -20 .. -10 dB squeezed into the last 3 scale units (15 degrees)
            const double t = (b + 10.0) / 10.0;
            r.scale = -10.0 - 3.0 * t * t;
        }
    }
#endif
    r.degrees = (r.scale + 4.0) * 5.0;
    return r;
}

}  // namespace velnor_host
