#include "meter_file.h"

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

velnor_host::BufferPlan PlanFor(const velnor_host::StreamFormat& f, uint64_t frames, uint32_t fixed,
                                std::string* text) {
    if (fixed) {
        *text = "buffers of " + std::to_string(fixed) + " frames";
        return velnor_host::BufferPlan::Fixed(fixed, frames);
    }
    velnor_host::BufferPlan plan(f.blockAlign, f.sampleRate, frames);
    *text = "buffers of up to " + std::to_string(plan.MaxFrames()) + " frames, as the player's graph delivers them";
    return plan;
}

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
    velnor_host::BufferPlan plan = PlanFor(f, reader.TotalFrames(), o.bufferFrames, &r.buffers);

    StreamMeter meter(f.sampleRate, f.channels);
    SummaryBuilder summary(f.channels);
    const size_t samples = size_t(plan.MaxFrames()) * f.channels;
    std::vector<int16_t> pcm(reader.IsPcm16() ? samples : 0);
    std::vector<float> flt(reader.IsPcm16() ? 0 : samples);
    const uint64_t total = reader.TotalFrames();
    uint64_t done = 0;
    uint64_t nextReport = 0;
    for (uint32_t n = plan.Next(); n != 0; n = plan.Next()) {
        const uint32_t got = reader.IsPcm16() ? reader.ReadPcm16(pcm.data(), n) : reader.ReadFloat(flt.data(), n);
        if (got != n) {
            r.exitCode = kExitNoFile;
            r.error = "read error after " + std::to_string(done + got) + " of " + std::to_string(total) + " frames";
            return r;
        }
        const std::vector<LevelSnapshotEntry>& e =
            reader.IsPcm16() ? meter.Pcm16(pcm.data(), n) : meter.Float32(flt.data(), n);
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
