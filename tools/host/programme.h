// The default programme the host plays when it is given no file: a fixed
// sequence that shows the meter's ballistics, rendered as 16-bit stereo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "meter_timing.h"

namespace velnor_host {

struct ProgrammeSegment {
    double start;         // seconds
    double duration;      // seconds
    const char* legend;   // what plays and what to watch
    // Where the needles stand still on the readout's clock (absolute seconds,
    // from < to), within 0.1 dB of the readings given in dB (-20: at rest),
    // as the engine's step response says. from == to: no steady part.
    double steadyFrom;
    double steadyTo;
    double steadyLeftDb;
    double steadyRightDb;
};

constexpr uint32_t kProgrammeRate = 44100;

const std::vector<ProgrammeSegment>& DefaultProgramme();
double ProgrammeSeconds();

// Interleaved stereo samples of the whole programme.
std::vector<int16_t> RenderProgramme(uint32_t sampleRate);

// The engine's timing for the programme as the player's graph delivers it.
const MeterTiming& ProgrammeTiming();

// The printed legend, one line per segment with its start time and what the
// needles do, in words and times worked out from ProgrammeTiming().
std::string ProgrammeLegend();

// Peak amplitude (full scale 1.0) of a sine that the meter reads as `db`: the
// smoothed rectified sine is 2/pi of the peak, and the reading adds
// 20*log10(2*1.2589) to the level.
double SineAmplitudeForReading(double db);

}  // namespace velnor_host
