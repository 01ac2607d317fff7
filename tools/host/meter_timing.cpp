/*
 * Predicts how the meter moves over time. The constructor runs a unit step through both filter
 * sections once and stores one output per sample; Step looks values up there, and PredictedLevel
 * adds scaled, delayed copies for a signal with several steps. The buffer functions turn buffer
 * sizes into seconds.
 */
#include "meter_timing.h"

#include <algorithm>
#include <cmath>

#include "ballistics.h"
#include "wav_file.h"

namespace velnor_host {

namespace {

// Long enough for the step response to settle far below any reading's
// resolution (within 1 % from about 0.42 s at every rate).
constexpr double kStepSeconds = 2.0;

double RunSection(const BiquadCoeffs& c, double x, double* h) {
    // h: x[n-1], x[n-2], y[n-1], y[n-2]
    const double y = c.b0 * x + c.b1 * h[0] + c.b2 * h[1] + c.fb1 * h[2] + c.fb2 * h[3];
    // The older values move first; otherwise the newer ones would be overwritten before being
    // copied.
    h[1] = h[0];
    h[0] = x;
    h[3] = h[2];
    h[2] = y;
    return y;
}

}  // namespace

MeterTiming::MeterTiming(uint32_t sampleRate, double bufferSeconds)
    : m_rate(sampleRate ? sampleRate : 1), m_bufferSeconds(bufferSeconds) {
    const BallisticsDesign d = DesignBallistics(m_rate);
    const size_t n = size_t(kStepSeconds * m_rate);
    m_step.resize(n);
    double h1[4] = {0, 0, 0, 0}, h2[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) m_step[i] = RunSection(d.section2, RunSection(d.section1, 1.0, h1), h2);
}

double MeterTiming::Step(double seconds) const {
    if (seconds < 0.0) return 0.0;
    const size_t i = size_t(seconds * m_rate);
    // Past the table the last, settled value holds. At 48000 Hz, 0.5 s reads entry 24000 of 96000.
    return i < m_step.size() ? m_step[i] : m_step.back();
}

double PlayerBufferSeconds(uint32_t sampleRate) {
    return sampleRate ? double(PlayerBufferFrames(sampleRate)) / sampleRate : 0.0;
}

double ParserBufferSeconds(uint32_t sampleRate, uint32_t blockAlign) {
    if (!sampleRate || !blockAlign) return 0.0;
    const uint64_t perSecond = uint64_t(sampleRate) * blockAlign;
    // At 8000 Hz with 6-byte frames, 1920 is raised to 4096, then cut to 4092: 682 frames, or
    // 0.08525 s.
    uint64_t bytes = std::max<uint64_t>(perSecond / 25, 4096);
    bytes -= bytes % blockAlign;
    return double(bytes / blockAlign) / sampleRate;
}

double PredictedLevel(const MeterTiming& timing, const std::vector<LevelStep>& steps, double seconds) {
    double level = 0.0, previous = 0.0;
    for (const LevelStep& s : steps) {
        // Relies on the steps being in time order.
        if (s.seconds > seconds) break;
        level += (s.level - previous) * timing.Step(seconds - s.seconds);
        previous = s.level;
    }
    return level;
}

}  // namespace velnor_host
