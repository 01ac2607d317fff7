/*
 * Reads and judges WAVE headers, converts samples between integer and float forms, and plans how a
 * file is cut into buffers. ParseWav walks the chunks of a ByteSource and fills a WavInfo;
 * JudgeWav turns that into a lenient play-or-refuse verdict with a description, while CheckWav
 * runs both and then refuses headers that contradict themselves or promise more data than is
 * there. DecodeToFloat relies on the encoding found by CheckWav. BufferPlan is separate from the
 * parsing: its factories set the sizes and Next counts the frames down.
 */
#include "wav_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor_host {

// This text is not derived from the code, so it has to be changed along with the cases JudgeWav
// accepts. The extern declaration in the header gives the constant external linkage, which a const
// at namespace scope would otherwise lack.
const char* const kSupportedFormats =
    "8, 16, 24 or 32-bit PCM or 32-bit IEEE float, plain or extensible, 1 or 2 channels, any sample rate";

bool MemorySource::Read(uint64_t offset, void* buffer, size_t n) const {
    // n is compared with what remains instead of adding it to offset, so a huge offset or length
    // cannot wrap around and pass.
    if (offset > m_bytes.size() || n > m_bytes.size() - offset) return false;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(buffer, m_bytes.data() + offset, n);
    return true;
}

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Tail of the KSDATAFORMAT_SUBTYPE_* GUIDs: the first two bytes carry the format tag.
const uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

// Returns at the first data chunk, so a format chunk has to come before it, and if there are
// several the last one ahead of the data counts. *info is written only on Ok; on any other result
// the caller's struct keeps its old contents.
WavParse ParseWav(const ByteSource& src, WavInfo* info) {
    uint8_t head[12];
    if (!src.Read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return WavParse::NotWave;
    WavInfo w;
    bool haveFmt = false;
    const uint64_t size = src.Size();
    uint64_t pos = 12;
    // Chunks are walked to the end of the file, not to the RIFF size: writers that
    // stream often leave that size 0 or wrong.
    while (pos + 8 <= size) {
        uint8_t ch[8];
        // A chunk header that cannot be read ends the walk like the end of the file, and the
        // return below then tells which chunk was lacking.
        if (!src.Read(pos, ch, 8)) break;
        const uint32_t len = U32(ch + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            uint8_t f[40] = {};
            // The 16 bytes of the basic fields are required and at most 40 are read, so a longer
            // chunk cannot overrun f. Bytes a short chunk does not have stay zero.
            if (len < 16 || !src.Read(body, f, len < 40 ? len : 40)) return WavParse::BadFormatChunk;
            w.formatTag = U16(f);
            w.channels = U16(f + 2);
            w.sampleRate = U32(f + 4);
            w.avgBytesPerSec = U32(f + 8);
            w.blockAlign = U16(f + 12);
            w.bitsPerSample = U16(f + 14);
            w.sampleTag = w.formatTag;
            if (w.formatTag == kWaveFormatExtensible) {
                // The extensible form needs 16 basic bytes, a 2-byte extension size and 22 bytes
                // of extension, 40 in all. Both the chunk length and the extension's own size must
                // agree to that.
                if (len < 40 || U16(f + 16) < 22) return WavParse::BadFormatChunk;
                w.validBits = U16(f + 18);
                // An unfamiliar GUID tail yields tag 0, which is neither PCM nor float, so
                // JudgeWav and EncodingOf both refuse the file.
                w.sampleTag = std::memcmp(f + 26, kSubFormatTail, 14) == 0 ? U16(f + 24) : 0;
            }
            haveFmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!haveFmt) return WavParse::NoFormatChunk;
            w.dataOffset = body;
            // The loop condition guarantees body <= size, so this cannot go below zero.
            uint64_t avail = size - body;
            w.declaredDataBytes = len;
            w.dataBytes = len < avail ? len : avail;
            // Drops a partial last frame: with 1000 bytes declared, 603 present and 4-byte frames,
            // dataBytes becomes 600 while declaredDataBytes stays 1000. A blockAlign of 0 is let
            // through here, without dividing by it, for the callers to refuse.
            if (w.blockAlign) w.dataBytes -= w.dataBytes % w.blockAlign;
            *info = w;
            return WavParse::Ok;
        }
        // A 25-byte chunk whose body starts at 20 puts the next header at 46. The sum is done in
        // 64 bits, so a length near 4 GB still moves pos forward.
        pos = body + len + (len & 1);  // chunks are padded to even sizes
    }
    return haveFmt ? WavParse::NoDataChunk : WavParse::NoFormatChunk;
}

const char* DescribeParseError(WavParse e) {
    switch (e) {
    case WavParse::Ok: return "ok";
    case WavParse::NotWave: return "not a RIFF/WAVE file";
    case WavParse::NoFormatChunk: return "no format chunk before the samples";
    case WavParse::NoDataChunk: return "no data chunk";
    case WavParse::BadFormatChunk: return "damaged format chunk";
    }
    return "unknown";
}

// The plan starts as Unsupported and is raised only for a known width; the later checks can lower
// it again. The description is filled in for refused files too, since it is what the user is told.
WavVerdict JudgeWav(const WavInfo& w) {
    WavVerdict v;
    char buf[160];
    const char* kind = nullptr;
    // The player's own source reads every width and form it plays.
    if (w.sampleTag == kWaveFormatPcm) {
        std::snprintf(buf, sizeof buf, "%u-bit PCM", unsigned(w.bitsPerSample));
        const unsigned b = w.bitsPerSample;
        if (b == 8 || b == 16 || b == 24 || b == 32) v.plan = WavPlan::PlayAsIs;
    } else if (w.sampleTag == kWaveFormatIeeeFloat) {
        std::snprintf(buf, sizeof buf, "%u-bit float", unsigned(w.bitsPerSample));
        if (w.bitsPerSample == 32) v.plan = WavPlan::PlayAsIs;
    } else if (w.formatTag == kWaveFormatExtensible) {
        std::snprintf(buf, sizeof buf, "an extensible format with an unknown sub-format");
    } else {
        std::snprintf(buf, sizeof buf, "format tag 0x%04X", unsigned(w.formatTag));
    }
    kind = buf;
    char full[256];
    std::snprintf(full, sizeof full, "%s, %u channel%s, %u Hz", kind, unsigned(w.channels),
                  w.channels == 1 ? "" : "s", unsigned(w.sampleRate));
    v.what = full;
    if (v.plan == WavPlan::Unsupported) return v;
    const unsigned bytesPerSample = w.bitsPerSample / 8;
    if (w.channels < 1 || w.channels > 2) {
        v.plan = WavPlan::Unsupported;
    } else if (w.sampleRate == 0 || w.blockAlign != w.channels * bytesPerSample) {
        v.plan = WavPlan::Unsupported;
        v.what += " (inconsistent header)";
    }
    return v;
}

std::vector<uint8_t> MakePcm16Header(uint16_t channels, uint32_t sampleRate, uint32_t dataBytes) {
    std::vector<uint8_t> h;
    h.reserve(44);
    const uint16_t blockAlign = uint16_t(channels * 2);
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte prefix, so the 44-byte header contributes 36: 882
    // data bytes give 918. An odd data size adds one for the pad byte, which whoever writes the
    // samples has to append.
    Put32(h, 36 + dataBytes + (dataBytes & 1));
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(h, 16);
    Put16(h, kWaveFormatPcm);
    Put16(h, channels);
    Put32(h, sampleRate);
    Put32(h, sampleRate * blockAlign);
    Put16(h, blockAlign);
    Put16(h, 16);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    Put32(h, dataBytes);
    return h;
}

// Clamping comes before the cast because converting an out-of-range double to int16_t is
// undefined. 1.0 scales to 32768 and becomes 32767, -1.0 becomes exactly -32768, and infinities
// land on the same limits.
void FloatToPcm16(const float* in, size_t count, int16_t* out) {
    for (size_t i = 0; i < count; ++i) {
        const double x = in[i];
        // Only NaN differs from itself; it would slip through both comparisons of the clamp.
        if (!(x == x)) {
            out[i] = 0;
            continue;
        }
        const double s = std::nearbyint(x * 32768.0);
        out[i] = int16_t(s > 32767.0 ? 32767 : s < -32768.0 ? -32768 : s);
    }
}

// Kept by hand in step with what EncodingOf and the channel checks in CheckWav let through.
const char* const kMeteredFormats =
    "8, 16, 24 or 32-bit PCM or 32-bit IEEE float, plain or extensible, 1 or 2 channels, any sample rate";

namespace {

WavFault FaultOf(WavParse e) {
    switch (e) {
    case WavParse::Ok: return WavFault::None;
    case WavParse::NotWave: return WavFault::NotWave;
    case WavParse::NoFormatChunk: return WavFault::NoFormatChunk;
    case WavParse::NoDataChunk: return WavFault::NoDataChunk;
    case WavParse::BadFormatChunk: return WavFault::BadFormatChunk;
    }
    // The switch has no default, so a compiler can warn when a new WavParse value is not mapped;
    // this line only serves values outside the enum.
    return WavFault::BadFormatChunk;
}

SampleEncoding EncodingOf(const WavInfo& w) {
    if (w.sampleTag == kWaveFormatIeeeFloat) return w.bitsPerSample == 32 ? SampleEncoding::Float32 : SampleEncoding::Unknown;
    if (w.sampleTag != kWaveFormatPcm) return SampleEncoding::Unknown;
    switch (w.bitsPerSample) {
    case 8: return SampleEncoding::Pcm8;
    case 16: return SampleEncoding::Pcm16;
    case 24: return SampleEncoding::Pcm24;
    case 32: return SampleEncoding::Pcm32;
    default: return SampleEncoding::Unknown;
    }
}

// The arguments are passed on as unsigned long long, so a format may hold only %llu conversions,
// three at most. Surplus arguments are ignored, and text beyond 199 characters is cut.
std::string Printf(const char* fmt, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

// Tests run from parsing through encoding and header consistency to length, and the first failure
// decides the fault. The format is filled in before the later tests, so a file refused there still
// reports it.
WavCheck CheckWav(const ByteSource& src) {
    WavCheck c;
    WavInfo w;
    const WavParse parsed = ParseWav(src, &w);
    if (parsed != WavParse::Ok) {
        c.fault = FaultOf(parsed);
        c.what = DescribeParseError(parsed);
        return c;
    }
    c.format.encoding = EncodingOf(w);
    c.format.channels = w.channels;
    c.format.sampleRate = w.sampleRate;
    c.format.blockAlign = w.blockAlign;
    c.format.extensible = w.formatTag == kWaveFormatExtensible;
    c.what = JudgeWav(w).what;  // "24-bit PCM, 2 channels, 44100 Hz"
    // The description has the form "kind, channels, rate", so the first comma directly follows the
    // kind.
    if (c.format.extensible && c.format.encoding != SampleEncoding::Unknown)
        c.what.insert(c.what.find(','), " (extensible)");
    if (c.format.encoding == SampleEncoding::Unknown || w.channels > 2) {
        c.fault = WavFault::Unsupported;
        return c;
    }
    const uint32_t frameBytes = uint32_t(w.channels) * (w.bitsPerSample / 8u);
    std::string lie;
    // The order matters: once channels is nonzero and blockAlign equals frameBytes, blockAlign
    // cannot be 0, which the remainder further down relies on. The byte rate is compared in 64
    // bits so that a wrapped product cannot match; 24-bit stereo at 44100 Hz has to say 264600.
    if (w.channels == 0) lie = "no channels";
    else if (w.sampleRate == 0) lie = "a sample rate of 0";
    else if (w.blockAlign != frameBytes)
        lie = Printf("frames of %llu bytes where the samples make %llu", w.blockAlign, frameBytes);
    else if (uint64_t(w.avgBytesPerSec) != uint64_t(w.sampleRate) * w.blockAlign)
        lie = Printf("%llu bytes per second where the rate makes %llu", w.avgBytesPerSec,
                     uint64_t(w.sampleRate) * w.blockAlign);
    else if (c.format.extensible && w.validBits > w.bitsPerSample)
        lie = Printf("%llu valid bits in %llu-bit samples", w.validBits, w.bitsPerSample);
    else if (w.declaredDataBytes % w.blockAlign != 0)
        lie = Printf("a data chunk of %llu bytes, not a whole number of %llu-byte frames", w.declaredDataBytes,
                     w.blockAlign);
    if (!lie.empty()) {
        c.fault = WavFault::InconsistentHeader;
        c.what += " (the header says " + lie + ")";
        return c;
    }
    // Compares with the declared size because dataBytes has already been cut to fit and would hide
    // the shortage.
    const uint64_t held = src.Size() - w.dataOffset;
    if (w.declaredDataBytes > held) {
        c.fault = WavFault::Truncated;
        c.what = Printf("truncated: the data chunk says %llu bytes, the file holds %llu", w.declaredDataBytes, held);
        return c;
    }
    return c;
}

// The input needs no alignment for the integer widths, as samples are put together byte by byte.
// It must not overlap the output. samples counts single values, not frames.
void DecodeToFloat(SampleEncoding e, const uint8_t* in, size_t samples, float* out) {
    // Powers of two: scaling by them is exact in float.
    constexpr float k2m7 = 1.0f / 128.0f;
    constexpr float k2m15 = 1.0f / 32768.0f;
    constexpr float k2m23 = 1.0f / 8388608.0f;
    constexpr float k2m31 = 1.0f / 2147483648.0f;
    switch (e) {
    case SampleEncoding::Pcm8:
        // The midpoint 128 becomes 0, 0 becomes -1.0 and 255 becomes 127/128.
        for (size_t i = 0; i < samples; ++i) out[i] = float(int(in[i]) - 128) * k2m7;
        break;
    case SampleEncoding::Pcm16:
        for (size_t i = 0; i < samples; ++i) out[i] = float(int16_t(U16(in + 2 * i))) * k2m15;
        break;
    case SampleEncoding::Pcm24:
        for (size_t i = 0; i < samples; ++i) {
            const uint8_t* p = in + 3 * i;
            // Into the top of 32 bits, then an arithmetic shift back: the sign extends.
            const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            out[i] = float(v) * k2m23;
        }
        break;
    case SampleEncoding::Pcm32:
        // The largest value, 2147483647, rounds up in float and comes out as exactly 1.0.
        for (size_t i = 0; i < samples; ++i) out[i] = float(int32_t(U32(in + 4 * i))) * k2m31;
        break;
    case SampleEncoding::Float32:
        std::memcpy(out, in, samples * sizeof(float));
        break;
    case SampleEncoding::Unknown:
        std::memset(out, 0, samples * sizeof(float));
        break;
    }
}

namespace {
constexpr uint32_t kParserMinChunkBytes = 4096;
constexpr uint32_t kParserChunksPerSecond = 25;
constexpr uint32_t kPlayerBuffersPerSecond = 50;
}  // namespace

// Rounds down: 44100 Hz gives 882 frames and 11025 Hz gives 220. Rates under 50 would give 0,
// which Next uses to signal the end, hence the minimum of 1.
uint32_t PlayerBufferFrames(uint32_t sampleRate) {
    const uint32_t n = sampleRate / kPlayerBuffersPerSecond;
    return n ? n : 1;
}

BufferPlan BufferPlan::Player(uint32_t sampleRate, uint64_t totalFrames) {
    return Fixed(PlayerBufferFrames(sampleRate), totalFrames);
}

// 16-bit stereo at 44100 Hz makes 176400 / 25 = 7056 bytes, a chunk of 1764 frames. At 1000 Hz in
// 8-bit mono the 4096-byte minimum applies, and the piece is held to 1000 frames.
BufferPlan BufferPlan::Parser(uint16_t blockAlign, uint32_t sampleRate, uint64_t totalFrames) {
    BufferPlan p;
    p.m_left = totalFrames;
    const uint64_t ba = blockAlign ? blockAlign : 1;
    const uint64_t perSecond = uint64_t(sampleRate) * ba;
    uint64_t chunkBytes = perSecond / kParserChunksPerSecond;
    if (chunkBytes < kParserMinChunkBytes) chunkBytes = kParserMinChunkBytes;
    const uint64_t chunk = chunkBytes / ba;
    const uint64_t piece = sampleRate ? sampleRate : 1;
    p.m_chunk = uint32_t(chunk ? (chunk < 0x7FFFFFFF ? chunk : 0x7FFFFFFF) : 1);
    p.m_piece = uint32_t(piece < p.m_chunk ? piece : p.m_chunk);
    return p;
}

// With chunk and piece equal, only the last buffer can be short: 2000 frames in buffers of 882
// come out as 882, 882 and 236.
BufferPlan BufferPlan::Fixed(uint32_t frames, uint64_t totalFrames) {
    BufferPlan p;
    p.m_left = totalFrames;
    p.m_chunk = p.m_piece = frames ? frames : 1;
    return p;
}

// The buffers add up to exactly the total, since a chunk is never begun with more frames than are
// left. With chunks of 4096, pieces of 1000 and 5000 frames in all, it returns 1000 four times,
// then 96, then 904 from the next chunk, then 0.
uint32_t BufferPlan::Next() {
    if (m_left == 0) return 0;
    if (m_chunkLeft == 0) m_chunkLeft = m_left < m_chunk ? m_left : m_chunk;
    const uint32_t n = uint32_t(m_chunkLeft < m_piece ? m_chunkLeft : m_piece);
    m_chunkLeft -= n;
    m_left -= n;
    return n;
}

}  // namespace velnor_host
