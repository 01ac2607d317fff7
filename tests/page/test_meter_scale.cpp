// Needle geometry: the telling points of the scale, its zones and borders,
// and the needle line on a face.
#include <doctest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string>

#include "meter_scale.h"

namespace {
// Level whose reading 20 log10(2 * 1.2589 * level) is b dB.
double LevelForReading(double b) { return std::pow(10.0, b / 20.0) / (2.0 * 1.2589); }

double Reading(double level) { return 20.0 * std::log10(2.0 * (level * 1.2589)); }

// The smallest level whose reading, formed as the scale forms it, reaches b
// dB: stepped ulp by ulp from the analytic level.
double FirstLevelReaching(double b) {
    double level = LevelForReading(b);
    while (Reading(level) >= b) level = std::nextafter(level, 0.0);
    while (Reading(level) < b) level = std::nextafter(level, 1e300);
    return level;
}
}  // namespace

namespace {
struct TellingPoint {
    double level;
    double scale;
    double angleDeg;
    int tipX, tipY;
};

// Left face of the panel: left 10, top 10, right 190, pivot (100, 170).
const TellingPoint kTable[] = {
    {0.0, -13.0, -45.0, 2, 72},
    {0.015625 / 1.2589, -13.0, -45.0, 2, 72},  // v exactly at the log floor
    {0.039717, -13.0, -45.0, 2, 72},
    {0.070628, -10.75, -33.75, 23, 54},
    {0.125597, -10.0, -30.0, 31, 49},
    {0.199058, -6.0, -10.0, 76, 33},
    {0.397172, 0.0, 20.0, 147, 39},
    {0.561021, 3.0, 35.0, 180, 56},
    {0.792463, 6.0, 50.0, 207, 81},
    {1.0, 6.0, 50.0, 207, 81},
};
}  // namespace

TEST_CASE("telling points: scale value, angle and tip on both faces") {
    for (const TellingPoint& p : kTable) {
        CAPTURE(p.level);
        const double s = LevelToScale(p.level);
        // The tabled levels are rounded to six digits, so the readings are
        // within about 1e-4 dB of the tabled ones.
        CHECK(s == doctest::Approx(p.scale).scale(1).epsilon(2e-4));
        CHECK(ScaleToAngle(s) * 180.0 / 3.1415926 == doctest::Approx(p.angleDeg).epsilon(1e-4));

        const NeedleLine left = NeedleEndPoint(10, 10, 190, s);
        CHECK(left.pivot.x == 100);
        CHECK(left.pivot.y == 170);
        CHECK(left.tip.x == p.tipX);
        CHECK(left.tip.y == p.tipY);

        const NeedleLine right = NeedleEndPoint(200, 10, 380, s);
        CHECK(right.pivot.x == 290);
        CHECK(right.pivot.y == 170);
        CHECK(right.tip.x == p.tipX + 190);
        CHECK(right.tip.y == p.tipY);
    }
}

TEST_CASE("zones: stops, linear zone and compressed zone") {
    // Readings built from the scale's own formula, so the zone tests see the
    // exact border values rather than a level rounded to six digits.
    CHECK(LevelToScale(0.0) == -13.0);
    // Exactly on the borders: +6 is the stop, -10 still linear, -20 rests.
    const double at6 = FirstLevelReaching(6.0), at10 = FirstLevelReaching(-10.0),
                 at20 = FirstLevelReaching(-20.0);
    // -10 and -20 are hit exactly by some level; +6 is stepped over.
    REQUIRE(Reading(at10) == -10.0);
    REQUIRE(Reading(at20) == -20.0);
    CHECK(LevelToScale(at6) == 6.0);
    CHECK(LevelToScale(std::nextafter(at6, 0.0)) < 6.0);
    CHECK(LevelToScale(at10) == -10.0);
    // One ulp below -10 the compressed formula takes over and meets the
    // linear zone to the last bit.
    CHECK(Reading(std::nextafter(at10, 0.0)) < -10.0);
    CHECK(LevelToScale(std::nextafter(at10, 0.0)) == -10.0);
    CHECK(LevelToScale(at20) == -13.0);
    CHECK(LevelToScale(LevelForReading(-19.99)) > -13.0);
    CHECK(LevelToScale(LevelForReading(6.0 + 1e-9)) == 6.0);
    CHECK(LevelToScale(LevelForReading(6.5)) == 6.0);
    CHECK(LevelToScale(1e300) == 6.0);
    CHECK(LevelToScale(std::numeric_limits<double>::max()) == 6.0);
    CHECK(LevelToScale(LevelForReading(-10.0)) == doctest::Approx(-10.0).epsilon(1e-12));
    CHECK(LevelToScale(LevelForReading(-15.0)) == doctest::Approx(-10.75).epsilon(1e-12));
    CHECK(LevelToScale(LevelForReading(-20.0)) == doctest::Approx(-13.0).epsilon(1e-12));
    CHECK(LevelToScale(LevelForReading(-25.0)) == -13.0);
    CHECK(LevelToScale(LevelForReading(-3.0)) == doctest::Approx(-3.0).epsilon(1e-12));
    CHECK(LevelToScale(LevelForReading(2.5)) == doctest::Approx(2.5).epsilon(1e-12));
}

TEST_CASE("levels that are not a signal rest the needle; +inf pins it right") {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {std::nan(""), -std::nan(""), -inf, -1.0, -1e-300, -0.0,
                            std::numeric_limits<double>::denorm_min(), 1e-12, 0.012};
    for (double level : cases) {
        CAPTURE(level);
        CHECK(LevelToScale(level) == -13.0);
    }
    CHECK(LevelToScale(inf) == 6.0);
}

TEST_CASE("the scale is continuous at both zone borders and never falls") {
    // Just beside each border the two formulas meet.
    for (double border : {-10.0, -20.0}) {
        CAPTURE(border);
        const double below = LevelToScale(LevelForReading(border - 1e-9));
        const double above = LevelToScale(LevelForReading(border + 1e-9));
        CHECK(above - below >= 0.0);
        CHECK(above - below < 1e-7);
    }
    double prev = LevelToScale(0.0);
    for (int i = 1; i <= 200000; ++i) {
        const double level = 1.2 * i / 200000.0;
        const double s = LevelToScale(level);
        REQUIRE(s >= prev);
        REQUIRE(s >= -13.0);
        REQUIRE(s <= 6.0);
        prev = s;
    }
    CHECK(prev == 6.0);
}

TEST_CASE("angle uses the face's degrees-to-radians factor, not the exact one") {
    CHECK(ScaleToAngle(-13.0) == (-9.0) * 5.0 * 0.017453292222222222);
    CHECK(ScaleToAngle(6.0) == 10.0 * 5.0 * 0.017453292222222222);
    CHECK(ScaleToAngle(0.0) != 20.0 * (3.14159265358979323846 / 180.0));
    CHECK(ScaleToAngle(-4.0) == 0.0);
}

TEST_CASE("tips are truncated toward zero, not rounded") {
    // -30 degrees: 140 sin = -69.99..., 140 cos = 121.24: 69 left, 121 up.
    const NeedleLine n = NeedleEndPoint(10, 10, 190, -10.0);
    CHECK(n.tip.x == 100 - 69);
    CHECK(n.tip.y == 170 - 121);
    // Straight up: the full length.
    const NeedleLine up = NeedleEndPoint(10, 10, 190, -4.0);
    CHECK(up.tip.x == 100);
    CHECK(up.tip.y == 30);
}

TEST_CASE("pivot x is the halved sum rounded toward minus infinity") {
    struct Row {
        int left, right, pivotX;
    } rows[] = {{10, 190, 100}, {10, 191, 100}, {-11, 0, -6}, {-3, -2, -3}, {-1, 0, -1},
                {2147483647, 2147483647, 2147483647}, {-2147483647 - 1, -2147483647 - 1, -2147483647 - 1}};
    for (const Row& r : rows) {
        CAPTURE(r.left);
        CAPTURE(r.right);
        CHECK(NeedleEndPoint(r.left, 5, r.right, 0.0).pivot.x == r.pivotX);
        CHECK(NeedleEndPoint(r.left, 5, r.right, 0.0).pivot.y == 165);
    }
}

TEST_CASE("the tip stays within the needle's length over the whole sweep") {
    const double inf = std::numeric_limits<double>::infinity();
    for (double s : {-13.0, -12.0, -10.0, -4.0, 0.0, 6.0, std::nan(""), -inf, inf, -100.0, 100.0}) {
        CAPTURE(s);
        const NeedleLine n = NeedleEndPoint(200, 10, 380, s);
        const double dx = n.tip.x - n.pivot.x, dy = n.tip.y - n.pivot.y;
        CHECK(dx * dx + dy * dy <= 140.0 * 140.0);
        CHECK(n.tip.x >= 290 - 99);
        CHECK(n.tip.x <= 290 + 107);
    }
    // Out-of-sweep values are held at the stops.
    CHECK(NeedleEndPoint(10, 10, 190, std::nan("")).tip.x == 2);
    CHECK(NeedleEndPoint(10, 10, 190, 100.0).tip.x == 207);

    // Every step of the sweep: the full length less what truncating each
    // component can take (under one pixel each), and the tip turning
    // clockwise as the scale value rises.
    int tooLong = 0, tooShort = 0, backwards = 0;
    double lastAngle = -1e9;
    for (int i = 0; i <= 1900; ++i) {
        const double s = -13.0 + i / 100.0;
        const NeedleLine n = NeedleEndPoint(10, 10, 190, s);
        const double dx = n.tip.x - n.pivot.x, dy = n.pivot.y - n.tip.y;
        const double length = std::sqrt(dx * dx + dy * dy);
        tooLong += length > 140.0;
        tooShort += length < 140.0 - std::sqrt(2.0);
        const double angle = std::atan2(dx, dy);
        backwards += angle < lastAngle - 0.02;  // truncation wobbles by well under a degree
        lastAngle = angle;
    }
    CHECK(tooLong == 0);
    CHECK(tooShort == 0);
    CHECK(backwards == 0);
}

TEST_CASE("panel geometry per display scale: the 100 % lengths times the scale, rounded half up") {
    struct Row {
        int percent;
        int faceW, faceH, margin, pivotDrop, needle, pen, panelW, panelH;
    };
    // Worked out by hand: 146 x 1.25 = 182.5 and 2 x 1.25 = 2.5 round up.
    const Row rows[] = {
        {100, 180, 146, 10, 160, 140, 2, 390, 166},
        {125, 225, 183, 13, 200, 175, 3, 489, 209},
        {150, 270, 219, 15, 240, 210, 3, 585, 249},
        {200, 360, 292, 20, 320, 280, 4, 780, 332},
    };
    for (const Row& r : rows) {
        CAPTURE(r.percent);
        const MeterGeometry g = MeterGeometryAt(r.percent);
        CHECK(g.percent == r.percent);
        CHECK(g.faceWidth == r.faceW);
        CHECK(g.faceHeight == r.faceH);
        CHECK(g.margin == r.margin);
        CHECK(g.pivotDrop == r.pivotDrop);
        CHECK(g.needleLength == r.needle);
        CHECK(g.needleWidth == r.pen);
        CHECK(g.PanelWidth() == r.panelW);
        CHECK(g.PanelHeight() == r.panelH);
    }
}

TEST_CASE("the artwork for a DPI: the nearest scale, the smaller of two equally near") {
    const struct {
        int dpi, percent;
    } rows[] = {
        {0, 100},   {-5, 100},  {72, 100},  {96, 100},  {107, 100}, {108, 100}, {109, 125},
        {120, 125}, {131, 125}, {132, 125}, {133, 150}, {144, 150}, {168, 150}, {169, 200},
        {192, 200}, {288, 200}, {100000, 200},
    };
    for (const auto& r : rows) {
        CAPTURE(r.dpi);
        CHECK(MeterGeometryForDpi(r.dpi).percent == r.percent);
    }
}

TEST_CASE("needles at a larger scale: pivot drop and length scaled, the same truncation") {
    const MeterGeometry g = MeterGeometryAt(150);
    // Left face at 150 %: left 15, top 15, right 285; pivot (150, 255).
    const struct {
        double s;
        int tipX, tipY;
    } rows[] = {
        {-13.0, 150 - 148, 255 - 148},  // -45 degrees: 210 sin 45 = 148.49
        {-10.0, 150 - 104, 255 - 181},  // -30: 104.99..., 181.86
        {0.0, 150 + 71, 255 - 197},     // +20: 71.82, 197.33
        {6.0, 150 + 160, 255 - 134},    // +50: 160.86, 134.98
    };
    for (const auto& r : rows) {
        CAPTURE(r.s);
        const NeedleLine n = NeedleEndPoint(15, 15, 285, r.s, g);
        CHECK(n.pivot.x == 150);
        CHECK(n.pivot.y == 255);
        CHECK(n.tip.x == r.tipX);
        CHECK(n.tip.y == r.tipY);
    }
    // At 100 % the geometry form is the plain one, point for point.
    const MeterGeometry g100 = MeterGeometryAt(100);
    for (double s = -13.0; s <= 6.0; s += 0.25) {
        const NeedleLine a = NeedleEndPoint(10, 10, 190, s), b = NeedleEndPoint(10, 10, 190, s, g100);
        CHECK(a.tip.x == b.tip.x);
        CHECK(a.tip.y == b.tip.y);
        CHECK(a.pivot.y == b.pivot.y);
    }
}

TEST_CASE("reading text: rest at and below the rest figure, one decimal above it, never the rest figure") {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double db;
        const char* text;
    } rows[] = {
        {-20.0, "rest"},
        {-35.0, "rest"},
        {std::nan(""), "rest"},
        {-inf, "rest"},
        {std::nextafter(-20.0, 0.0), "-19.9 dB"},  // rounds to -20.0, which would read as rest
        {-19.96, "-19.9 dB"},
        {-19.94, "-19.9 dB"},
        {-19.86, "-19.9 dB"},
        {-10.0, "-10.0 dB"},
        {-0.04, "-0.0 dB"},
        {0.0, "0.0 dB"},
        {2.96, "3.0 dB"},
        {LevelToReading(1e300), "6008.0 dB"},
        {20.0 * std::log10(std::numeric_limits<double>::max()), "6165.1 dB"},  // the longest finite
        {inf, "inf dB"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.db);
        char text[kReadingTextBytes];
        FormatReadingText(r.db, text);
        CHECK(std::string(text) == r.text);
    }
    // Every level's reading as the text gives it, from silence up: the figure
    // never falls while the level rises, and rest only comes before it.
    double lastShown = -1e9;
    int rests = 0, figures = 0, backwards = 0, restAfterFigure = 0;
    for (double level = 0.0; level < 1.2; level += level < 0.05 ? 1e-6 : 1e-4) {
        char text[kReadingTextBytes];
        FormatReadingText(LevelToReading(level), text);
        if (std::string(text) == "rest") {
            ++rests;
            restAfterFigure += figures > 0;
            continue;
        }
        ++figures;
        const double shown = std::atof(text);
        backwards += shown < lastShown || !(shown > kRestReadingDb);
        lastShown = shown;
    }
    CHECK(rests > 0);
    CHECK(figures > 0);
    CHECK(backwards == 0);
    CHECK(restAfterFigure == 0);
}
