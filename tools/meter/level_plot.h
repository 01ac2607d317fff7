// The plot of a file's levels: both needles' positions on the meter's scale
// against time, one column of pixels per stretch of the file (the highest
// and lowest position in it), so memory does not grow with the file.
#pragma once

#include <string>
#include <vector>

#include "meter_file.h"
#include "png_encode.h"

namespace velnor_meter {

class LevelPlot : public EntrySink {
public:
    LevelPlot(double seconds, uint32_t channels);
    void Buffer(double startSec, double endSec, const std::vector<LevelSnapshotEntry>& entries) override;
    IndexedImage Draw() const;

    static constexpr int kWidth = 1000;
    static constexpr int kHeight = 360;

private:
    struct Column {
        float low[2] = {99.0f, 99.0f};
        float high[2] = {-99.0f, -99.0f};
    };
    double m_seconds;
    uint32_t m_channels;
    std::vector<Column> m_columns;
};

}  // namespace velnor_meter
