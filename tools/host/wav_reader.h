// A checked WAV file's samples in order, through the C library's streams (no
// windows.h): the frames as the engine takes them, 16-bit PCM as it is and
// every other width as float. Memory does not grow with the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wav_file.h"

namespace velnor_host {

// ByteSource over a stdio stream, for the header walk.
class StdioSource : public ByteSource {
public:
    explicit StdioSource(std::FILE* f);
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t n) const override;

private:
    std::FILE* m_f;
    uint64_t m_size = 0;
};

class WavSampleReader {
public:
    WavSampleReader() = default;
    ~WavSampleReader();
    WavSampleReader(const WavSampleReader&) = delete;
    WavSampleReader& operator=(const WavSampleReader&) = delete;

    // Opens and checks the file (a UTF-8 path); the fault says why not.
    WavCheck Open(const std::string& path);
    // The same for a stream opened by the caller; the reader closes it.
    WavCheck Open(std::FILE* f);

    const StreamFormat& Format() const { return m_check.format; }
    uint64_t TotalFrames() const { return m_totalFrames; }
    uint64_t FramesRead() const { return m_framesRead; }
    // 16-bit PCM goes to the engine as it is; everything else as float.
    bool IsPcm16() const { return m_check.format.encoding == SampleEncoding::Pcm16; }

    // The next frames, at most `frames`; fewer only at the end of the data or
    // when the file cannot be read any more (ReadFailed then says so).
    uint32_t ReadPcm16(int16_t* out, uint32_t frames);
    uint32_t ReadFloat(float* out, uint32_t frames);
    // Back to the first frame, or to any frame (clamped to the end).
    bool Rewind() { return Seek(0); }
    bool Seek(uint64_t frame);
    bool ReadFailed() const { return m_readFailed; }

private:
    uint32_t ReadRaw(void* out, uint32_t frames);

    std::FILE* m_f = nullptr;
    WavCheck m_check;
    uint64_t m_dataOffset = 0;
    uint64_t m_totalFrames = 0;
    uint64_t m_framesRead = 0;
    bool m_readFailed = false;
    std::vector<uint8_t> m_raw;  // one buffer of file bytes for the widths that are converted
};

}  // namespace velnor_host
