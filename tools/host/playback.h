// The player's running state that is not the graph: the stream's clock, the
// meter's levels as the readout reads them, and the run-on after the end.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <velnor/velnor.h>

#include "meter_reading.h"

namespace velnor_host {

// The time on the clock the renderer presents by. Wine's graph starts its
// filters 200 ms after Run but counts its position from the Run call, so its
// position leads what plays by that much; a start time of our own, given to
// the graph, is the stream's zero on any graph.
class StreamClock {
public:
    StreamClock() = default;
    StreamClock(const StreamClock&) = delete;
    StreamClock& operator=(const StreamClock&) = delete;
    ~StreamClock();
    // Runs the graph at a start time of its own on the graph's clock; without
    // a clock, as IMediaControl::Run does.
    HRESULT Run(IGraphBuilder* graph, IMediaControl* control);
    // Seconds since the stream's zero; below -1e9 without a clock.
    double Seconds() const;

private:
    IReferenceClock* m_clock = nullptr;
    REFERENCE_TIME m_start = 0;
};

struct Levels {
    MeterReading left, right;
};

Levels ReadLevels(ISfPlugInProp* prop);

// After the end of the file the meter runs on until both needles rest, or a
// second has passed (a file that ends loud leaves them where its last buffer
// put them), so the readout and the window show the fall.
class EndOfFile {
public:
    static constexpr double kPollSeconds = 0.05;
    static constexpr double kLongestSeconds = 1.0;
    void Start(double now) {
        if (m_at < 0) m_at = now;
    }
    bool Started() const { return m_at >= 0; }
    double Since(double now) const { return now - m_at; }
    bool Over(double now, const Levels& lv) const {
        return Started() && ((lv.left.rest && lv.right.rest) || Since(now) >= kLongestSeconds);
    }

private:
    double m_at = -1.0;
};

}  // namespace velnor_host
