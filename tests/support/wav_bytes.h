// WAV files as bytes, every header field open to a lie: for the tables of
// good and bad files, and the RIFF layout any test's WAV file is written in.
// Pure, so native and Windows tests share it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace meter_test {

struct WavSpec {
    uint16_t tag = 1;          // 1 PCM, 3 float, 0xFFFE extensible
    uint16_t subTag = 1;       // the extensible sub-format's tag
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    int32_t blockAlign = -1;   // -1: channels * bits / 8
    int64_t avgBytes = -1;     // -1: rate * block align
    int32_t validBits = -1;    // extensible: -1 for bits
    uint32_t fmtLength = 0;    // 0: 16, or 40 for extensible
    int64_t dataLength = -1;   // what the data chunk says; -1: the bytes given
    bool fmtFirst = true;
};

// A well-formed file's format: every other field as its default derives it.
inline WavSpec Spec(uint16_t tag, uint16_t subTag, uint16_t bits, uint16_t channels, uint32_t rate) {
    WavSpec s;
    s.tag = tag;
    s.subTag = subTag;
    s.bits = bits;
    s.channels = channels;
    s.rate = rate;
    return s;
}

inline void Put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

inline std::vector<uint8_t> FmtBody(const WavSpec& s) {
    const bool ext = s.tag == 0xFFFE;
    const uint16_t ba = uint16_t(s.blockAlign >= 0 ? s.blockAlign : s.channels * (s.bits / 8));
    std::vector<uint8_t> f;
    Put(f, s.tag, 2);
    Put(f, s.channels, 2);
    Put(f, s.rate, 4);
    Put(f, s.avgBytes >= 0 ? uint64_t(s.avgBytes) : uint64_t(s.rate) * ba, 4);
    Put(f, ba, 2);
    Put(f, s.bits, 2);
    if (ext) {
        Put(f, 22, 2);
        Put(f, s.validBits >= 0 ? uint16_t(s.validBits) : s.bits, 2);
        Put(f, s.channels == 1 ? 4 : 3, 4);  // front centre, or front left and right
        const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        Put(f, s.subTag, 2);
        f.insert(f.end(), tail, tail + 14);
    }
    if (s.fmtLength) f.resize(s.fmtLength);
    return f;
}

// A chunk after those already in `v`: its tag, the length it declares, its bytes.
inline void PutChunk(std::vector<uint8_t>& v, const char* tag, uint64_t declared, const std::vector<uint8_t>& bytes) {
    v.insert(v.end(), tag, tag + 4);
    Put(v, declared, 4);
    v.insert(v.end(), bytes.begin(), bytes.end());
}

// The RIFF WAVE file around chunks laid out one after another.
inline std::vector<uint8_t> RiffWave(const std::vector<uint8_t>& chunks) {
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    Put(file, 4 + chunks.size(), 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E'});
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

inline std::vector<uint8_t> WavBytes(const WavSpec& s, const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> fmt = FmtBody(s);
    const uint64_t dataLength = s.dataLength >= 0 ? uint64_t(s.dataLength) : data.size();
    std::vector<uint8_t> chunks;
    if (s.fmtFirst) PutChunk(chunks, "fmt ", fmt.size(), fmt);
    PutChunk(chunks, "data", dataLength, data);
    if (!s.fmtFirst) PutChunk(chunks, "fmt ", fmt.size(), fmt);
    return RiffWave(chunks);
}

// Deterministic samples of any width: a sine per channel with a ramp and
// some noise, full scale at the ramp's top, so every bit of every width moves.
inline std::vector<uint8_t> TestSamples(const WavSpec& s, uint32_t frames, uint32_t seed = 7) {
    const uint32_t bytes = s.bits / 8;
    std::vector<uint8_t> v;
    v.reserve(size_t(frames) * s.channels * bytes);
    const bool isFloat = (s.tag == 3) || (s.tag == 0xFFFE && s.subTag == 3);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < s.channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double ramp = double(i) / (frames ? frames : 1);
            const double phase = 6.283185307179586 * (c ? 97.0 : 440.0) * i / s.rate;
            // A tone that rises to full scale, plus a little noise.
            double x = (c ? 0.3 : 1.0) * ramp * __builtin_sin(phase) + (double(seed >> 8) / 16777216.0 - 0.5) * 0.01;
            if (x > 1.0) x = 1.0;
            if (x < -1.0) x = -1.0;
            if (isFloat) {
                const float f = float(x);
                uint32_t b;
                std::memcpy(&b, &f, 4);
                Put(v, b, 4);
            } else if (bytes == 1) {
                v.push_back(uint8_t(int(x * 127.0) + 128));
            } else {
                const double full = double(1ull << (8 * bytes - 1)) - 1.0;
                Put(v, uint64_t(int64_t(x * full)), int(bytes));
            }
        }
    }
    return v;
}

}  // namespace meter_test
