#include "wav_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor_host {

const char* const kSupportedFormats =
    "16-bit PCM or 32-bit IEEE float, 1 or 2 channels, any sample rate";

bool MemorySource::Read(uint64_t offset, void* buffer, size_t n) const {
    if (offset > m_bytes.size() || n > m_bytes.size() - offset) return false;
    if (n) std::memcpy(buffer, m_bytes.data() + offset, n);
    return true;
}

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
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
        if (!src.Read(pos, ch, 8)) break;
        const uint32_t len = U32(ch + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            uint8_t f[40] = {};
            if (len < 16 || !src.Read(body, f, len < 40 ? len : 40)) return WavParse::BadFormatChunk;
            w.formatTag = U16(f);
            w.channels = U16(f + 2);
            w.sampleRate = U32(f + 4);
            w.blockAlign = U16(f + 12);
            w.bitsPerSample = U16(f + 14);
            w.sampleTag = w.formatTag;
            if (w.formatTag == kWaveFormatExtensible) {
                if (len < 40 || U16(f + 16) < 22) return WavParse::BadFormatChunk;
                w.sampleTag = std::memcmp(f + 26, kSubFormatTail, 14) == 0 ? U16(f + 24) : 0;
            }
            haveFmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!haveFmt) return WavParse::NoFormatChunk;
            w.dataOffset = body;
            uint64_t avail = size - body;
            w.dataBytes = len < avail ? len : avail;
            if (w.blockAlign) w.dataBytes -= w.dataBytes % w.blockAlign;
            *info = w;
            return WavParse::Ok;
        }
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

WavVerdict JudgeWav(const WavInfo& w) {
    WavVerdict v;
    char buf[160];
    const char* kind = nullptr;
    if (w.sampleTag == kWaveFormatPcm) {
        std::snprintf(buf, sizeof buf, "%u-bit PCM", unsigned(w.bitsPerSample));
        if (w.bitsPerSample == 16) v.plan = w.formatTag == kWaveFormatPcm ? WavPlan::PlayAsIs : WavPlan::RewriteHeader;
    } else if (w.sampleTag == kWaveFormatIeeeFloat) {
        std::snprintf(buf, sizeof buf, "%u-bit float", unsigned(w.bitsPerSample));
        if (w.bitsPerSample == 32) v.plan = WavPlan::ConvertFloat;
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

void FloatToPcm16(const float* in, size_t count, int16_t* out) {
    for (size_t i = 0; i < count; ++i) {
        const double x = in[i];
        if (!(x == x)) {
            out[i] = 0;
            continue;
        }
        const double s = std::nearbyint(x * 32768.0);
        out[i] = int16_t(s > 32767.0 ? 32767 : s < -32768.0 ? -32768 : s);
    }
}

}  // namespace velnor_host
