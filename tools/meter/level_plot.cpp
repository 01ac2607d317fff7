/*
 * Gathers the lowest and highest scale position of up to two channels into one column per pixel of
 * plot width, then paints those columns as traces over a labelled grid. Buffer finds an entry's
 * column from its time and widens that column's range. Draw only reads the columns, so it belongs
 * after the last Buffer call. The columns hold scale units, which ScaleToY turns into pixel rows,
 * and Canvas paints into an indexed image, clipping at its edges.
 */
#include "level_plot.h"

#include <cmath>
#include <cstdio>

#include "meter_scale.h"

namespace velnor_meter {

namespace {

constexpr int kLeft = 40, kRight = 12, kTop = 12, kBottom = 26;
constexpr int kPlotWidth = LevelPlot::kWidth - kLeft - kRight;
constexpr int kPlotHeight = LevelPlot::kHeight - kTop - kBottom;
constexpr double kScaleTop = 6.0, kScaleRest = -13.0;  // the scale's stops

// The values index the palette filled in by Draw, so both lists must keep the same order.
enum Colour : uint8_t { kBackground, kGrid, kInk, kLeftTrace, kRightTrace };

// Rows count downwards, so a higher position gives a smaller y. The height less one puts the rest
// on the last plot row: 6 maps to 12, 0 to 113 and -13 to 333.
int ScaleToY(double s) { return kTop + int(std::lround((kScaleTop - s) / (kScaleTop - kScaleRest) * (kPlotHeight - 1))); }

// 3x5 glyphs, rows top to bottom, three bits each (left bit first).
struct Glyph {
    char c;
    uint8_t rows[5];
};
const Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 3, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'+', {0, 2, 7, 2, 0}}, {'-', {0, 0, 7, 0, 0}},
    {'.', {0, 0, 0, 0, 2}}, {'s', {0, 3, 6, 1, 6}}, {'d', {1, 1, 7, 5, 7}}, {'B', {6, 5, 6, 5, 6}},
};

class Canvas {
public:
    explicit Canvas(IndexedImage& im) : m_im(im) {}
    void Set(int x, int y, uint8_t c) {
        if (x >= 0 && y >= 0 && x < m_im.width && y < m_im.height) m_im.pixels[size_t(y) * m_im.width + x] = c;
    }
    void HLine(int x0, int x1, int y, uint8_t c) {
        for (int x = x0; x <= x1; ++x) Set(x, y, c);
    }
    void VLine(int x, int y0, int y1, uint8_t c) {
        for (int y = y0; y <= y1; ++y) Set(x, y, c);
    }
    // Text at twice the glyph size; x is the left edge, y the top.
    void Text(int x, int y, const std::string& s, uint8_t c) {
        for (char ch : s) {
            // A character without a glyph draws nothing but still takes its 8 pixels. The mask 4
            // >> b tests the left bit first, so a row of 6 lights the left and middle cells; d
            // walks the 2x2 pixels of a cell.
            for (const Glyph& g : kGlyphs) {
                if (g.c != ch) continue;
                for (int r = 0; r < 5; ++r)
                    for (int b = 0; b < 3; ++b)
                        if (g.rows[r] & (4 >> b))
                            for (int d = 0; d < 4; ++d) Set(x + 2 * b + (d & 1), y + 2 * r + (d >> 1), c);
            }
            x += 8;
        }
    }
    // Eight pixels a character, less the gap of two after the last one: "-20" is 22 wide.
    static int TextWidth(const std::string& s) { return int(s.size()) * 8 - 2; }

private:
    IndexedImage& m_im;
};

std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, v == std::floor(v) ? "%.0f" : "%.1f", v);
    return buf;
}

}  // namespace

// A length of zero or less becomes one second because Buffer and Draw divide by it. Channels stop
// at two, the size of a Column's arrays.
LevelPlot::LevelPlot(double seconds, uint32_t channels)
    : m_seconds(seconds > 0.0 ? seconds : 1.0), m_channels(channels < 2 ? channels : 2), m_columns(kPlotWidth) {}

void LevelPlot::Buffer(double startSec, double, const std::vector<LevelSnapshotEntry>& entries) {
    for (uint32_t j = 0; j < entries.size(); ++j) {
        int x = int(EntryTime(startSec, j) / m_seconds * kPlotWidth);
        // An entry timed at or past the end would index one column too far, so it joins the last
        // one.
        if (x >= kPlotWidth) x = kPlotWidth - 1;
        Column& col = m_columns[size_t(x)];
        const float v[2] = {entries[j].left, entries[j].right};
        for (uint32_t c = 0; c < m_channels; ++c) {
            const float s = float(LevelToScale(v[c]));
            if (s < col.low[c]) col.low[c] = s;
            if (s > col.high[c]) col.high[c] = s;
        }
    }
}

IndexedImage LevelPlot::Draw() const {
    IndexedImage im;
    im.width = kWidth;
    im.height = kHeight;
    im.palette = {{255, 255, 255}, {222, 222, 222}, {60, 60, 60}, {200, 40, 40}, {40, 80, 200}};
    im.pixels.assign(size_t(kWidth) * kHeight, kBackground);
    Canvas cv(im);
    // The face's marks; the rest position is labelled with its reading.
    const double marks[] = {6, 3, 0, -3, -5, -7, -10};
    for (double m : marks) {
        const int y = ScaleToY(m);
        cv.HLine(kLeft, kLeft + kPlotWidth - 1, y, m == 0 ? kInk : kGrid);
        const std::string label = (m > 0 ? "+" : "") + Number(m);
        cv.Text(kLeft - 6 - Canvas::TextWidth(label), y - 5, label, kInk);
    }
    const int restY = ScaleToY(kScaleRest);
    cv.HLine(kLeft, kLeft + kPlotWidth - 1, restY, kInk);
    cv.Text(kLeft - 6 - Canvas::TextWidth("-20"), restY - 5, "-20", kInk);
    cv.Text(4, kTop - 10, "dB", kInk);
    // Time marks: the smallest step from the table that gives at most ten.
    const double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200};
    double step = steps[0];
    // For 45 seconds, 2 would give 22.5 marks and 5 gives 9, so 5 is taken. Beyond 72000 seconds
    // no step passes the test and the last one, 7200, stays.
    for (double s : steps) {
        step = s;
        if (m_seconds / s <= 10.0) break;
    }
    // The small allowance keeps a final mark that rounding pushes just past the length, as 3 * 0.1
    // does for 0.3 seconds.
    for (int k = 0; k * step <= m_seconds + 1e-9; ++k) {
        const int x = kLeft + int(k * step / m_seconds * kPlotWidth);
        cv.VLine(x, kTop, restY, k == 0 ? kInk : kGrid);
        const std::string label = Number(k * step) + "s";
        cv.Text(x - Canvas::TextWidth(label) / 2, restY + 8, label, kInk);
    }
    // Right channel first, so the left one stays on top where they meet.
    for (int c = int(m_channels) - 1; c >= 0; --c) {
        // The last column that held entries; empty ones leave it alone, so the trace joins up
        // again after a gap. With 1 to 2 before and 4 to 5 here, the line is drawn from 2 to 5.
        const Column* before = nullptr;
        for (int x = 0; x < kPlotWidth; ++x) {
            const Column& col = m_columns[size_t(x)];
            if (col.low[c] > col.high[c]) continue;  // no entry fell here
            // Joined to the column before, so a short file's trace is a line, not dots.
            float low = col.low[c], high = col.high[c];
            if (before && before->high[c] < low) low = before->high[c];
            if (before && before->low[c] > high) high = before->low[c];
            cv.VLine(kLeft + x, ScaleToY(high), ScaleToY(low), c == 0 ? kLeftTrace : kRightTrace);
            before = &col;
        }
    }
    return im;
}

}  // namespace velnor_meter
