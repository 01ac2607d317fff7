#include "meter_file.h"

#include <cstring>

#include "stream_meter.h"
#include "wav_reader.h"

namespace velnor_meter {

namespace {

int ExitCodeOf(velnor_host::WavFault f) {
    using velnor_host::WavFault;
    switch (f) {
    case WavFault::None: return kExitOk;
    case WavFault::CannotRead: return kExitNoFile;
    case WavFault::NotWave:
    case WavFault::Unsupported: return kExitUnsupported;
    case WavFault::NoFormatChunk:
    case WavFault::NoDataChunk:
    case WavFault::BadFormatChunk:
    case WavFault::InconsistentHeader:
    case WavFault::Truncated: return kExitDamaged;
    }
    return kExitDamaged;
}

velnor_host::BufferPlan PlanFor(const velnor_host::StreamFormat& f, uint64_t frames, const MeterFileOptions& o,
                                std::string* text) {
    using velnor_host::BufferPlan;
    if (o.bufferFrames) {
        *text = "buffers of " + std::to_string(o.bufferFrames) + " frames";
        return BufferPlan::Fixed(o.bufferFrames, frames);
    }
    if (o.parserBuffers) {
        BufferPlan plan = BufferPlan::Parser(f.blockAlign, f.sampleRate, frames);
        *text = "buffers of up to " + std::to_string(plan.MaxFrames()) + " frames, as Wine's WAVE Parser delivers them";
        return plan;
    }
    BufferPlan plan = BufferPlan::Player(f.sampleRate, frames);
    *text = "buffers of up to " + std::to_string(plan.MaxFrames()) + " frames, as the player's graph delivers them";
    return plan;
}

// The file's frames, read many buffers at a time and handed out buffer by
// buffer in place: one read for about 1 MiB rather than one per buffer (a
// buffer of the player's is only 1/50 s), with no copy but the short tail
// moved to the front before each read.
template <class Sample>
class StagedFrames {
public:
    // maxFrames 0: not used, nothing allocated.
    StagedFrames(velnor_host::WavSampleReader& r, uint32_t maxFrames)
        : m_reader(r), m_channels(r.Format().channels),
          m_capacity(maxFrames == 0 ? 0 : maxFrames > kStageFrames ? maxFrames : kStageFrames),
          m_buf(size_t(m_capacity) * m_channels) {}

    // The next `frames` frames, or null when the file ends or fails first
    // (`*got` then says how many there were).
    const Sample* Next(uint32_t frames, uint32_t* got) {
        if (m_have - m_pos < frames) Refill();
        *got = m_have - m_pos < frames ? m_have - m_pos : frames;
        if (*got < frames) return nullptr;
        const Sample* p = m_buf.data() + size_t(m_pos) * m_channels;
        m_pos += frames;
        return p;
    }

private:
    static constexpr uint32_t kStageFrames = 1u << 18;  // 1 MiB of 16-bit stereo

    void Refill() {
        const uint32_t left = m_have - m_pos;
        std::memmove(m_buf.data(), m_buf.data() + size_t(m_pos) * m_channels, size_t(left) * m_channels * sizeof(Sample));
        m_pos = 0;
        m_have = left + Read(m_buf.data() + size_t(left) * m_channels, m_capacity - left);
    }
    uint32_t Read(int16_t* out, uint32_t n) { return m_reader.ReadPcm16(out, n); }
    uint32_t Read(float* out, uint32_t n) { return m_reader.ReadFloat(out, n); }

    velnor_host::WavSampleReader& m_reader;
    uint32_t m_channels;
    uint32_t m_capacity;
    std::vector<Sample> m_buf;
    uint32_t m_pos = 0, m_have = 0;
};

}  // namespace

FileResult MeterFile(const std::string& path, const MeterFileOptions& o) {
    FileResult r;
    velnor_host::WavSampleReader reader;
    const velnor_host::WavCheck check = reader.Open(path);
    if (check.fault != velnor_host::WavFault::None) {
        r.exitCode = ExitCodeOf(check.fault);
        r.error = check.what;
        return r;
    }
    const velnor_host::StreamFormat& f = reader.Format();
    r.format = check.what;
    if (!reader.IsPcm16() && f.encoding != velnor_host::SampleEncoding::Float32) r.format += ", metered as 32-bit float";
    velnor_host::BufferPlan plan = PlanFor(f, reader.TotalFrames(), o, &r.buffers);

    StreamMeter meter(f.sampleRate, f.channels);
    SummaryBuilder summary(f.channels);
    StagedFrames<int16_t> pcm(reader, reader.IsPcm16() ? plan.MaxFrames() : 0);
    StagedFrames<float> flt(reader, reader.IsPcm16() ? 0 : plan.MaxFrames());
    const uint64_t total = reader.TotalFrames();
    uint64_t done = 0;
    uint64_t nextReport = 0;
    for (uint32_t n = plan.Next(); n != 0; n = plan.Next()) {
        uint32_t got = 0;
        const int16_t* p16 = reader.IsPcm16() ? pcm.Next(n, &got) : nullptr;
        const float* p32 = reader.IsPcm16() ? nullptr : flt.Next(n, &got);
        if (!p16 && !p32) {
            r.exitCode = kExitNoFile;
            r.error = "read error after " + std::to_string(done + got) + " of " + std::to_string(total) + " frames";
            return r;
        }
        const std::vector<LevelSnapshotEntry>& e = p16 ? meter.Pcm16(p16, n) : meter.Float32(p32, n);
        // Times from frame counts, so that they do not drift over hours.
        const double start = double(done) / f.sampleRate;
        done += n;
        const double end = double(done) / f.sampleRate;
        summary.Add(start, end, e);
        for (EntrySink* s : o.sinks) s->Buffer(start, end, e);
        if (o.progress && done >= nextReport) {
            o.progress(done, total);
            nextReport = done + total / 200 + 1;
        }
    }
    if (o.progress) o.progress(done, total);
    r.summary = summary.Finish();
    return r;
}

bool ProbeLength(const std::string& path, double* seconds, uint32_t* channels) {
    velnor_host::WavSampleReader reader;
    if (reader.Open(path).fault != velnor_host::WavFault::None) return false;
    *seconds = double(reader.TotalFrames()) / reader.Format().sampleRate;
    *channels = reader.Format().channels;
    return true;
}

}  // namespace velnor_meter
