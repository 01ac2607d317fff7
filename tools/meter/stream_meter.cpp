#include "stream_meter.h"

namespace velnor_meter {

StreamMeter::StreamMeter(uint32_t sampleRateHz, uint32_t channels)
    : m_design(DesignBallistics(sampleRateHz)), m_rate(sampleRateHz), m_channels(channels) {}

EnvelopeJob StreamMeter::Job(uint32_t frames) {
    // Zero-filled like the filter's blocks: below 60 Hz a buffer may have
    // fewer ticks than entries, and the rest read 0.
    m_entries.assign(SnapshotEntryCount(frames, m_rate), LevelSnapshotEntry{0.0f, 0.0f});
    return EnvelopeJob{&m_design.section1, &m_design.section2, m_ring, &m_ringPos, frames, m_channels,
                       m_rate, m_entries.data(), uint32_t(m_entries.size())};
}

const std::vector<LevelSnapshotEntry>& StreamMeter::Pcm16(const int16_t* samples, uint32_t frames) {
    RunEnvelopePcm16(Job(frames), samples);
    return m_entries;
}

const std::vector<LevelSnapshotEntry>& StreamMeter::Float32(const float* samples, uint32_t frames) {
    RunEnvelopeFloat32(Job(frames), samples);
    return m_entries;
}

}  // namespace velnor_meter
