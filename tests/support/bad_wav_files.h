// WAV files that cannot be metered, one table for every layer that reads
// them: the reader's check, velnor-meter's exit codes, the player's source at
// Load. Each layer maps the fault to its own result; the reason's words are
// the same everywhere, since every layer reports the reader's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wav_bytes.h"
#include "wav_file.h"

namespace meter_test {

// One file and what a reader must say of it. A test writes the bytes to disk under the name, then
// compares the fault exactly and looks for the words anywhere in the reason.
struct BadWavFile {
    std::string name;            // the file's name, without ".wav"
    // When false, bytes is empty and the test must only form the path, not write a file there.
    bool exists;                 // false: no file of that name
    std::vector<uint8_t> bytes;
    velnor_host::WavFault fault;
    const char* says;            // words the reason contains
};

inline std::vector<BadWavFile> BadWavFiles() {
    using velnor_host::WavFault;
    const WavSpec good = Spec(1, 1, 16, 2, 44100);
    // 100 stereo frames of 16 bits make 400 bytes, the figure that several rows and their expected
    // words below depend on.
    const std::vector<uint8_t> data = TestSamples(good, 100);
    // Writes a header changed by the caller over the same 400 bytes of data. The change works on a
    // copy, so good stays intact for the next row, even where a row replaces the whole spec.
    auto with = [&](auto change) {
        WavSpec s = good;
        change(s);
        return WavBytes(s, data);
    };
    // The opposite of with: the header is right for all the frames, but the end of the file is
    // missing. cut(100, 3) says 400 bytes and holds 397; cut(1000, 1000) says 4000 and holds 3000.
    // The bytes removed must not exceed the file's size, or the subtraction wraps.
    auto cut = [&](uint32_t frames, size_t bytes) {
        std::vector<uint8_t> v = WavBytes(good, TestSamples(good, frames));
        v.resize(v.size() - bytes);
        return v;
    };
    std::vector<uint8_t> notRiff = WavBytes(good, data);
    // Only the first four bytes change, so the signature alone has to cause the refusal.
    std::memcpy(notRiff.data(), "RIFX", 4);
    std::vector<uint8_t> headerOnly = WavBytes(good, data);
    // 36 bytes remain: 12 of the RIFF header and 24 of the format chunk.
    headerOnly.resize(44 - 8);  // the data chunk's header is missing too
    // Gets samples of its own in the table, so header and data agree and the channel count is the
    // only reason to refuse the file.
    const WavSpec six = Spec(1, 1, 16, 6, 44100);
    // An extensible format chunk takes 40 bytes; the row that uses this spec cuts it to 18, too
    // short for the sub-format.
    const WavSpec ext16 = Spec(0xFFFE, 1, 16, 2, 44100);
    const WavSpec ext24 = Spec(0xFFFE, 1, 24, 2, 44100);

    // Some rows have more than one fault and so fix which is reported. 400 bytes are no whole
    // number of 12-byte frames, yet the stereo data said to be 6 channels must give Unsupported.
    // 397 bytes are no whole number of 4-byte frames, yet the file cut in a frame must give
    // Truncated, since its header's 400 is consistent. A format chunk placed after the data counts
    // as none.
    return {
        {"no such file", false, {}, WavFault::CannotRead, "cannot open"},
        {"rifx", true, notRiff, WavFault::NotWave, "not a RIFF/WAVE file"},
        {"three bytes", true, {'R', 'I', 'F'}, WavFault::NotWave, "not a RIFF/WAVE file"},
        {"text", true, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, WavFault::NotWave,
         "not a RIFF/WAVE file"},
        {"format after data", true, with([](WavSpec& s) { s.fmtFirst = false; }), WavFault::NoFormatChunk,
         "no format chunk"},
        {"header only", true, headerOnly, WavFault::NoDataChunk, "no data chunk"},
        {"format of 12 bytes", true, with([](WavSpec& s) { s.fmtLength = 12; }), WavFault::BadFormatChunk,
         "damaged format chunk"},
        {"extensible format of 18 bytes", true, with([&](WavSpec& s) { s = ext16; s.fmtLength = 18; }),
         WavFault::BadFormatChunk, "damaged format chunk"},
        {"stereo data said to be 6 channels", true, with([](WavSpec& s) { s.channels = 6; }), WavFault::Unsupported,
         "6 channels"},
        {"six channels", true, WavBytes(six, TestSamples(six, 10)), WavFault::Unsupported, "16-bit PCM, 6 channels"},
        {"12-bit", true, with([](WavSpec& s) { s.bits = 12; }), WavFault::Unsupported, "12-bit PCM"},
        {"64-bit float", true, with([](WavSpec& s) { s = Spec(3, 3, 64, 2, 44100); }), WavFault::Unsupported,
         "64-bit float"},
        {"adpcm", true, with([](WavSpec& s) { s.tag = 2; }), WavFault::Unsupported, "format tag 0x0002"},
        {"unknown sub-format", true, with([](WavSpec& s) { s = Spec(0xFFFE, 0x55, 16, 2, 44100); }),
         WavFault::Unsupported, "unknown sub-format"},
        {"frames of 2 bytes", true, with([](WavSpec& s) { s.blockAlign = 2; }), WavFault::InconsistentHeader,
         "frames of 2 bytes where the samples make 4"},
        {"frames of 3 bytes", true, with([](WavSpec& s) { s.blockAlign = 3; }), WavFault::InconsistentHeader,
         "frames of 3 bytes"},
        {"half the byte rate", true, with([](WavSpec& s) { s.avgBytes = 88200; }), WavFault::InconsistentHeader,
         "88200 bytes per second where the rate makes 176400"},
        {"rate 0", true, with([](WavSpec& s) { s.rate = 0; }), WavFault::InconsistentHeader, "a sample rate of 0"},
        {"no channels", true, with([](WavSpec& s) { s.channels = 0; }), WavFault::InconsistentHeader, "no channels"},
        {"32 valid bits in 24", true, with([&](WavSpec& s) { s = ext24; s.validBits = 32; }),
         WavFault::InconsistentHeader, "32 valid bits in 24-bit samples"},
        {"part of a frame", true, with([](WavSpec& s) { s.dataLength = 398; }), WavFault::InconsistentHeader,
         "not a whole number of 4-byte frames"},
        {"data longer than the file", true, with([](WavSpec& s) { s.dataLength = 4000; }), WavFault::Truncated,
         "truncated: the data chunk says 4000 bytes, the file holds 400"},
        {"cut in a frame", true, cut(100, 3), WavFault::Truncated, "the data chunk says 400 bytes, the file holds 397"},
        {"cut", true, cut(1000, 1000), WavFault::Truncated, "truncated: the data chunk says 4000 bytes"},
    };
}

}  // namespace meter_test
