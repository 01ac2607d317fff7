#include "meter_file.h"

#include <cstring>

#include "file_window.h"
#include "stream_meter.h"
#include "wav_reader.h"

namespace velnor_meter {

namespace {

using velnor_host::SampleEncoding;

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

// One buffer's samples after another as the engine takes them: straight
// from the mapped file where it holds them in that form (16-bit PCM, float)
// at an address the samples may be read from, else converted or copied into
// a stage of one buffer (the other widths; float after a format chunk of 18
// bytes, which leaves the samples 2 bytes off).
class MappedFrames {
public:
    MappedFrames(FileWindow& w, uint64_t dataOffset, const velnor_host::StreamFormat& f, uint32_t maxFrames)
        : m_window(w), m_at(dataOffset), m_format(f),
          m_stage(size_t(maxFrames) * f.channels) {}

    // The next `frames` frames (int16_t or float samples), or null when the
    // file no longer holds them.
    const void* Next(uint32_t frames) {
        const size_t bytes = size_t(frames) * m_format.blockAlign;
        const uint8_t* p = m_window.View(m_at, bytes);
        if (!p) return nullptr;
        m_at += bytes;
        const SampleEncoding e = m_format.encoding;
        if (e != SampleEncoding::Pcm16 && e != SampleEncoding::Float32) {
            velnor_host::DecodeToFloat(e, p, size_t(frames) * m_format.channels, Stage<float>());
            return m_stage.data();
        }
        const size_t align = e == SampleEncoding::Pcm16 ? alignof(int16_t) : alignof(float);
        if (reinterpret_cast<uintptr_t>(p) % align == 0) return p;
        std::memcpy(m_stage.data(), p, bytes);
        return m_stage.data();
    }

private:
    template <class T>
    T* Stage() { return reinterpret_cast<T*>(m_stage.data()); }

    FileWindow& m_window;
    uint64_t m_at;
    velnor_host::StreamFormat m_format;
    std::vector<float> m_stage;  // floats, so as aligned as either sample type needs
};

// Opens and checks the file as WavSampleReader does, over the mapped window.
bool OpenChecked(FileWindow& window, const std::string& path, velnor_host::WavCheck* check, uint64_t* dataOffset,
                 uint64_t* frames) {
    if (!window.Open(path, &check->what)) {
        check->fault = velnor_host::WavFault::CannotRead;
        return false;
    }
    const WindowSource src(window);
    *check = velnor_host::CheckWav(src);
    if (check->fault != velnor_host::WavFault::None) return false;
    velnor_host::WavInfo info;
    velnor_host::ParseWav(src, &info);
    *dataOffset = info.dataOffset;
    *frames = info.declaredDataBytes / check->format.blockAlign;
    return true;
}

}  // namespace

FileResult MeterFile(const std::string& path, const MeterFileOptions& o) {
    FileResult r;
    FileWindow window(o.windowBytes ? o.windowBytes : FileWindow::kDefaultWindowBytes);
    velnor_host::WavCheck check;
    uint64_t dataOffset = 0, total = 0;
    if (!OpenChecked(window, path, &check, &dataOffset, &total)) {
        r.exitCode = ExitCodeOf(check.fault);
        r.error = check.what;
        return r;
    }
    const velnor_host::StreamFormat& f = check.format;
    const bool pcm16 = f.encoding == SampleEncoding::Pcm16;
    r.format = check.what;
    if (!pcm16 && f.encoding != SampleEncoding::Float32) r.format += ", metered as 32-bit float";
    velnor_host::BufferPlan plan = PlanFor(f, total, o, &r.buffers);

    StreamMeter meter(f.sampleRate, f.channels);
    SummaryBuilder summary(f.channels);
    MappedFrames frames(window, dataOffset, f, plan.MaxFrames());
    uint64_t done = 0;
    uint64_t nextReport = 0;
    for (uint32_t n = plan.Next(); n != 0; n = plan.Next()) {
        const void* p = frames.Next(n);
        if (!p) {
            r.exitCode = kExitNoFile;
            r.error = "read error after " + std::to_string(done) + " of " + std::to_string(total) + " frames";
            return r;
        }
        const std::vector<LevelSnapshotEntry>& e = pcm16 ? meter.Pcm16(static_cast<const int16_t*>(p), n)
                                                         : meter.Float32(static_cast<const float*>(p), n);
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
