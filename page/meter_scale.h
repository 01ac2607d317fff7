// Needle geometry of the meter panel: a channel's linear level to a reading
// on the meter scale, the reading to a needle angle, the angle to the needle
// line on one face. Pure arithmetic, no platform headers.
#pragma once

#include <cstddef>
#include <cstdint>

// The reading in dB for a linear level, 20 log10(2 x 1.2589 x level), before
// the scale's stops; -20 (rest) where no logarithm is taken. The needle rests
// at the left stop for every reading at or below kRestReadingDb.
double LevelToReading(double level);
constexpr double kRestReadingDb = -20.0;

// A reading as the meter's readouts give it: "rest" at and below
// kRestReadingDb (NaN too), else dB to one decimal, "-12.3 dB". A reading
// above rest never shows the rest figure: -19.9 is the first one above it.
constexpr size_t kReadingTextBytes = 16;  // up to "6165.1 dB" (the largest double) or "inf dB"
void FormatReadingText(double readingDb, char (&text)[kReadingTextBytes]);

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

// The panel's pixel sizes at one display scale. The artwork exists at a few
// scales only (kArtworkPercents); every length is the 100 % one times the
// scale, rounded half up, the same rule tools/artwork draws the bitmaps by.
struct MeterGeometry {
    int32_t percent;       // 100, 125, 150 or 200
    int32_t faceWidth;     // 180 at 100 %
    int32_t faceHeight;    // 146
    int32_t margin;        // 10: faces from the panel's edges and apart
    int32_t pivotDrop;     // 160: face top to needle pivot
    int32_t needleLength;  // 140
    int32_t needleWidth;   // 2: the pen
    int32_t PanelWidth() const { return 2 * faceWidth + 3 * margin; }
    int32_t PanelHeight() const { return faceHeight + 2 * margin; }
};

constexpr int32_t kArtworkPercents[] = {100, 125, 150, 200};

// A 100 % length at percent, rounded half up.
constexpr int32_t ScaleLength(int32_t length, int32_t percent) { return (length * percent + 50) / 100; }

// The geometry of the artwork drawn at percent (one of kArtworkPercents).
MeterGeometry MeterGeometryAt(int32_t percent);
// The artwork for a display of dpi dots per inch (96 = 100 %): the scale
// nearest to dpi / 96, the smaller of two equally near; 100 % for dpi <= 0.
MeterGeometry MeterGeometryForDpi(int32_t dpi);

// NeedleEndPoint for the faces of g: its pivot drop and needle length.
NeedleLine NeedleEndPoint(int32_t left, int32_t top, int32_t right, double s, const MeterGeometry& g);
