// What the needles do in time, worked out once from the engine's own design:
// the step response of its ballistics at the stream's rate, and how far the
// time-aligned readout trails the stream. The legend and the programme's
// expectations come from here, so they say what the meter does.
#pragma once

#include <cstdint>
#include <vector>

namespace velnor_host {

class MeterTiming {
public:
    // `bufferSeconds`: the length of the buffers the graph delivers.
    MeterTiming(uint32_t sampleRate, double bufferSeconds);

    // The engine's response to a unit step of the rectified level, `seconds`
    // after the step (0 before it).
    double Step(double seconds) const;
    // How far the needles trail the stream's clock: the readout shows the
    // buffer processed two before the latest from the moment the latest
    // began, and the renderer holds one buffer, so one buffer's length.
    double ReadoutDelay() const { return m_bufferSeconds; }
    double BufferSeconds() const { return m_bufferSeconds; }
    uint32_t SampleRate() const { return m_rate; }

private:
    uint32_t m_rate;
    double m_bufferSeconds;
    std::vector<double> m_step;  // one value per sample, for the first kStepSeconds
};

// The length of the buffers the player's graph delivers (BufferPlan::Player).
double PlayerBufferSeconds(uint32_t sampleRate);

// The length of the buffers Wine's WAVE Parser delivers: it passes on what
// GStreamer's wavparse reads, 1/25 s but at least 4096 bytes, in whole frames
// (seen: 7056 bytes at 44.1 kHz 16-bit stereo, 4096 at 11025 Hz). It sizes
// its allocator to max(request, one second) and offers no
// IAMBufferNegotiation, so a downstream request cannot make them shorter.
double ParserBufferSeconds(uint32_t sampleRate, uint32_t blockAlign);

// A signal whose rectified level changes in steps: at each time, the level
// from then on. The envelope is linear, so the engine's level at any time is
// the sum of the steps' responses.
struct LevelStep {
    double seconds;
    double level;
};
double PredictedLevel(const MeterTiming& timing, const std::vector<LevelStep>& steps, double seconds);

}  // namespace velnor_host
