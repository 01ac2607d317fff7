// Needle geometry of the meter panel: a channel's linear level to a reading
// on the meter scale, the reading to a needle angle, the angle to the needle
// line on one face. Pure arithmetic, no platform headers.
#pragma once

#include <cstdint>

// The reading in dB for a linear level, 20 log10(2 x 1.2589 x level), before
// the scale's stops; -20 (rest) where no logarithm is taken. The needle rests
// at the left stop for every reading at or below kRestReadingDb.
double LevelToReading(double level);
constexpr double kRestReadingDb = -20.0;

// Scale value: -13 (left stop, rest) .. 6 (right stop); on the linear zone
// (-10 .. +6 dB) it equals the reading in dB.
double LevelToScale(double level);

// Needle angle in radians for a scale value: 0 straight up, positive to the
// right; -45 degrees at s = -13, +50 degrees at s = 6.
double ScaleToAngle(double s);

struct NeedlePoint {
    int32_t x;
    int32_t y;
};

struct NeedleLine {
    NeedlePoint pivot;
    NeedlePoint tip;
};

// The needle on the face whose left, top and right edges (right exclusive)
// are given, in that face's pixel coordinates (y grows downward). The pivot
// lies below the face; the caller clips the line to the face.
NeedleLine NeedleEndPoint(int32_t left, int32_t top, int32_t right, double s);
