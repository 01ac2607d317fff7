#include "meter_scale.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// About +2 dB of headroom before the logarithm: the face's 0 dB sits at a
// level of 0.397 rather than at 0.5.
constexpr double kLevelBoost = 1.2589;
// At or below 1/64 (about -30 dB reading) no logarithm is taken; that is
// below the -20 dB rest threshold, so it only guards log10 from 0 and < 0.
constexpr double kLogFloor = 0.015625;
constexpr double kRightStop = 6.0;      // dB, scale value of the right stop
constexpr double kRestReading = kRestReadingDb;  // dB, at and below: left stop
constexpr double kRestScale = -13.0;   // scale value of the left stop
constexpr double kLinearLow = -10.0;    // dB, lower end of the linear zone
constexpr double kCompressWidth = 10.0; // dB squeezed into the compressed zone
constexpr double kCompressDepth = 3.0;  // scale units of the compressed zone
constexpr double kAngleOffset = 4.0;    // s = -4 stands straight up
constexpr double kDegreesPerUnit = 5.0;
// 3.1415926 / 180: the face's marks were laid out with this factor, slightly
// below the exact pi/180; the needle must use the same one to hit them.
constexpr double kDegToRad = 0.017453292222222222;
// The panel at 100 %, in px.
constexpr int32_t kFaceWidth = 180;
constexpr int32_t kFaceHeight = 146;
constexpr int32_t kMargin = 10;
constexpr int32_t kPivotDrop = 160;    // from the face's top edge to the pivot
constexpr int32_t kNeedleLength = 140;
constexpr int32_t kNeedleWidth = 2;
}  // namespace

double LevelToReading(double level) {
    const double v = level * kLevelBoost;
    // Written so that NaN fails the test and rests the needle.
    double b = kRestReading;
    if (v > kLogFloor) b = 20.0 * std::log10(2.0 * v);
    return b;
}

void FormatReadingText(double readingDb, char (&text)[kReadingTextBytes]) {
    if (!(readingDb > kRestReading)) {
        std::snprintf(text, sizeof text, "rest");
        return;
    }
    // One decimal would round a reading just above rest to the rest figure.
    std::snprintf(text, sizeof text, "%.1f dB", readingDb < -19.95 ? -19.9 : readingDb);
}

double LevelToScale(double level) {
    double b = LevelToReading(level);
    if (b >= kRightStop) return kRightStop;
    if (b <= kRestReading) b = kRestReading;  // compressed formula gives -13
    else if (b >= kLinearLow) return b;
    const double t = (b - kLinearLow) / kCompressWidth;
    return kLinearLow - kCompressDepth * (t * t);
}

double ScaleToAngle(double s) { return (s + kAngleOffset) * kDegreesPerUnit * kDegToRad; }

MeterGeometry MeterGeometryAt(int32_t percent) {
    MeterGeometry g;
    g.percent = percent;
    g.faceWidth = ScaleLength(kFaceWidth, percent);
    g.faceHeight = ScaleLength(kFaceHeight, percent);
    g.margin = ScaleLength(kMargin, percent);
    g.pivotDrop = ScaleLength(kPivotDrop, percent);
    g.needleLength = ScaleLength(kNeedleLength, percent);
    g.needleWidth = ScaleLength(kNeedleWidth, percent);
    return g;
}

MeterGeometry MeterGeometryForDpi(int32_t dpi) {
    // Compared in 96ths of a percent, so no rounding picks the scale.
    int32_t best = kArtworkPercents[0];
    int64_t bestDistance = -1;
    for (int32_t percent : kArtworkPercents) {
        const int64_t distance = dpi > 0 ? std::llabs(static_cast<int64_t>(dpi) * 100 - int64_t{percent} * 96) : 0;
        if (bestDistance < 0 || distance < bestDistance) {
            best = percent;
            bestDistance = distance;
        }
    }
    return MeterGeometryAt(best);
}

NeedleLine NeedleEndPoint(int32_t left, int32_t top, int32_t right, double s) {
    return NeedleEndPoint(left, top, right, s, MeterGeometryAt(100));
}

NeedleLine NeedleEndPoint(int32_t left, int32_t top, int32_t right, double s, const MeterGeometry& g) {
    // LevelToScale never leaves -13 .. 6; a caller's own value is held to the
    // same sweep (NaN rests) so the float-to-int conversions stay defined.
    if (!(s >= kRestScale)) s = kRestScale;
    if (s > kRightStop) s = kRightStop;
    const double theta = ScaleToAngle(s);
    // Sums in 64 bits so extreme rectangles cannot overflow; the halved sum
    // is rounded toward minus infinity (arithmetic shift), as the faces expect.
    const int64_t pivotX = (static_cast<int64_t>(left) + right) >> 1;
    const int64_t pivotY = static_cast<int64_t>(top) + g.pivotDrop;
    // Each product truncated toward zero on its own, not rounded.
    const double length = g.needleLength;
    const int64_t dx = static_cast<int64_t>(std::trunc(length * std::sin(theta)));
    const int64_t dy = static_cast<int64_t>(std::trunc(length * std::cos(theta)));
    NeedleLine line;
    line.pivot = {static_cast<int32_t>(pivotX), static_cast<int32_t>(pivotY)};
    line.tip = {static_cast<int32_t>(pivotX + dx), static_cast<int32_t>(pivotY - dy)};
    return line;
}
