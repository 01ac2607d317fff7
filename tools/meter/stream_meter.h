// The engine's metering of one stream, buffer by buffer, exactly as the filter
// meters it: the ballistics designed for the rate, the ring carried from
// buffer to buffer, a fresh 60 Hz grid in every buffer. No arithmetic of its
// own: every number comes from the engine core.
#pragma once

#include <cstdint>
#include <vector>

#include "ballistics.h"
#include "envelope.h"

namespace velnor_meter {

class StreamMeter {
public:
    StreamMeter(uint32_t sampleRateHz, uint32_t channels);

    // Meters one buffer of interleaved samples; the entries are valid until
    // the next call.
    const std::vector<LevelSnapshotEntry>& Pcm16(const int16_t* samples, uint32_t frames);
    const std::vector<LevelSnapshotEntry>& Float32(const float* samples, uint32_t frames);

    uint32_t SampleRate() const { return m_rate; }

private:
    EnvelopeJob Job(uint32_t frames);

    BallisticsDesign m_design;
    uint32_t m_rate;
    uint32_t m_channels;
    double m_ring[kEnvelopeRingSize] = {};  // cleared, as the filter's design step leaves it
    int m_ringPos = 0;
    std::vector<LevelSnapshotEntry> m_entries;
};

}  // namespace velnor_meter
