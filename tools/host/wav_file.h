// RIFF/WAVE header reading and writing for the host, free of windows.h so the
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
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint64_t dataOffset = 0;     // first byte of the samples
    uint64_t dataBytes = 0;      // whole frames only, cut to what the file holds
};

enum class WavParse { Ok, NotWave, NoFormatChunk, NoDataChunk, BadFormatChunk };

WavParse ParseWav(const ByteSource& src, WavInfo* info);
const char* DescribeParseError(WavParse e);

// What the host does with a parsed file.
enum class WavPlan {
    PlayAsIs,          // 16-bit PCM, 1 or 2 channels, plain format tag: the parser takes it
    RewriteHeader,     // 16-bit PCM in an extensible header, which the parser refuses: copy with a plain header
    ConvertFloat,      // 32-bit float: the parser would offer it as extensible, so convert to 16-bit PCM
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

}  // namespace velnor_host
