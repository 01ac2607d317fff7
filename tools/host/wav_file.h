// RIFF/WAVE header reading and writing, and the samples' formats: shared by
// the host, its source filter and velnor-meter, free of windows.h so the
// native build tests it with the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor_host {

// Random access to the bytes of a file (or of a buffer in a test).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly n bytes at offset; false when they are not all there.
    virtual bool Read(uint64_t offset, void* buffer, size_t n) const = 0;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool Read(uint64_t offset, void* buffer, size_t n) const override;

private:
    std::vector<uint8_t> m_bytes;
};

enum : uint16_t {
    kWaveFormatPcm = 0x0001,
    kWaveFormatIeeeFloat = 0x0003,
    kWaveFormatExtensible = 0xFFFE,
};

struct WavInfo {
    uint16_t formatTag = 0;      // as in the file
    uint16_t sampleTag = 0;      // PCM or float: the tag, or the sub-format of an extensible file
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t validBits = 0;      // extensible only; 0 otherwise
    uint64_t dataOffset = 0;     // first byte of the samples
    uint64_t dataBytes = 0;      // whole frames only, cut to what the file holds
    uint64_t declaredDataBytes = 0;  // what the data chunk's header says
};

enum class WavParse { Ok, NotWave, NoFormatChunk, NoDataChunk, BadFormatChunk };

WavParse ParseWav(const ByteSource& src, WavInfo* info);
const char* DescribeParseError(WavParse e);

// What the host does with a parsed file.
enum class WavPlan {
    PlayAsIs,          // a width and form the player's source reads: 8 to 32-bit PCM or float, plain or extensible
    Unsupported,
};

struct WavVerdict {
    WavPlan plan = WavPlan::Unsupported;
    std::string what;   // "16-bit PCM, 2 channels, 44100 Hz" or the reason it is refused
};

WavVerdict JudgeWav(const WavInfo& info);

// The formats the host plays, for messages.
extern const char* const kSupportedFormats;

// 44-byte header of a plain 16-bit PCM file.
std::vector<uint8_t> MakePcm16Header(uint16_t channels, uint32_t sampleRate, uint32_t dataBytes);

// Float samples to 16-bit with rounding; out-of-range and NaN values saturate (NaN to 0).
void FloatToPcm16(const float* in, size_t count, int16_t* out);

// How the samples of a file are stored. 16-bit PCM and float go to the
// engine as they are; the other integer widths are turned into float.
enum class SampleEncoding : uint8_t { Unknown, Pcm8, Pcm16, Pcm24, Pcm32, Float32 };

struct StreamFormat {
    SampleEncoding encoding = SampleEncoding::Unknown;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t blockAlign = 0;     // bytes per frame in the file
    bool extensible = false;
};

// Why a file cannot be metered. The values order nothing; callers map them.
enum class WavFault { None, CannotRead, NotWave, NoFormatChunk, NoDataChunk, BadFormatChunk, Unsupported,
                      InconsistentHeader, Truncated };

struct WavCheck {
    WavFault fault = WavFault::None;
    StreamFormat format;
    std::string what;   // "24-bit PCM (extensible), 2 channels, 44100 Hz" or the reason it is refused
};

// The strict reading used wherever samples are metered: 1 or 2 channels of
// 8, 16, 24 or 32-bit PCM or 32-bit float, plain or extensible; a header
// that contradicts itself or a data chunk longer than the file is refused,
// not guessed at.
WavCheck CheckWav(const ByteSource& src);

// Formats that CheckWav accepts, for messages.
extern const char* const kMeteredFormats;

// Converts interleaved samples to float, full scale 1.0 as the engine's 16-bit
// path (2^-15) has it: 8-bit (offset binary) by 2^-7 and 24-bit by 2^-23 are
// exact, as every such value fits a float's 24-bit significand; 32-bit by
// 2^-31 rounds to the nearest float, the one width that does not fit.
// Float is copied bit for bit. Pcm16 is converted by 2^-15, exactly.
void DecodeToFloat(SampleEncoding e, const uint8_t* in, size_t samples, float* out);

// How a file is cut into buffers. The player's graph delivers short ones
// (Player: 1/50 s), so that the time-aligned readout, which trails the sound
// by one buffer, lags it by tens of milliseconds and a short sound shows its
// levels while it plays; velnor-meter cuts files the same way by default.
// Parser is how Wine's WAVE Parser cuts them, for comparing with a graph
// built on it. Measured: that parser reads chunks of
// max(4096, nAvgBytesPerSec / 25) bytes, rounded down to whole frames (1/25 s
// from about 1024 frames per second on; 93 ms at 11025 Hz), and its
// allocator holds one second (nAvgBytesPerSec), so a chunk larger than that
// leaves in pieces of one second and the rest.
class BufferPlan {
public:
    static BufferPlan Player(uint32_t sampleRate, uint64_t totalFrames);
    static BufferPlan Parser(uint16_t blockAlign, uint32_t sampleRate, uint64_t totalFrames);
    // A plan of fixed buffers of `frames` (at least 1).
    static BufferPlan Fixed(uint32_t frames, uint64_t totalFrames);
    // Frames of the next buffer; 0 once the file is used up.
    uint32_t Next();
    // No buffer is longer than this.
    uint32_t MaxFrames() const { return m_piece; }

private:
    BufferPlan() = default;
    uint64_t m_left = 0;        // frames not yet handed out
    uint32_t m_chunk = 0;       // frames per chunk read
    uint32_t m_piece = 0;       // frames per delivered buffer, at most
    uint64_t m_chunkLeft = 0;   // frames of the current chunk not yet delivered
};

// Frames per buffer of the player's graph at this rate: 1/50 s, at least 1.
uint32_t PlayerBufferFrames(uint32_t sampleRate);

}  // namespace velnor_host
