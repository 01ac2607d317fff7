// The host's pure parts: WAV headers, format verdicts, float conversion, the
// readout arithmetic, the default programme and the command line.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host_options.h"
#include "ballistics.h"
#include "envelope.h"
#include "meter_reading.h"
#include "meter_timing.h"
#include "programme.h"
#include "wav_file.h"

using namespace velnor_host;

namespace {

// WAV fields are little-endian, so the low byte goes first whatever machine runs the test: 0x0102
// is stored as 02 01.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// A chunk name is four characters without a terminator, so "fmt " needs its trailing space.
void Tag(std::vector<uint8_t>& v, const char* t) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(t[i]));
}

// The defaults describe a valid 16-bit stereo file with 4 frames of data. A test changes just the
// fields it is about, so a refusal can be traced to that change.
struct FileSpec {
    uint16_t tag = kWaveFormatPcm;
    uint16_t subTag = 0;  // for extensible files
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    // Added to the correct block alignment, to make the header contradict itself.
    int blockAlignDelta = 0;
    uint32_t dataBytes = 16;
    uint32_t dataBytesStored = 0xFFFFFFFF;  // bytes actually present; default: dataBytes
    bool oddListChunkFirst = false;
    bool dataBeforeFmt = false;
};

// Builds the format chunk first, then the body from "WAVE" on, and puts the RIFF header in front
// last, when the size is known. In a plain file the first chunk header is at byte 12, the format
// fields start at 20 and the samples at 44; tests that patch single bytes rely on these offsets.
std::vector<uint8_t> MakeFile(const FileSpec& s) {
    std::vector<uint8_t> fmt;
    // 2 channels of 16 bits give 4 bytes. 12-bit stereo gives 3, so that header agrees with itself
    // and can be refused only for its width.
    const uint16_t blockAlign = uint16_t(s.channels * s.bits / 8 + s.blockAlignDelta);
    Put16(fmt, s.tag);
    Put16(fmt, s.channels);
    Put32(fmt, s.rate);
    // The byte rate follows the altered alignment too, so only the alignment disagrees with
    // channels and bits: a delta of 1 gives 5 bytes and 220500 bytes per second.
    Put32(fmt, s.rate * blockAlign);
    Put16(fmt, blockAlign);
    Put16(fmt, s.bits);
    if (s.tag == kWaveFormatExtensible) {
        // 22 bytes follow this count: 2 for the valid bits, 4 for the speaker mask and 16 for the
        // subformat. The format chunk then has 40 bytes instead of 16.
        Put16(fmt, 22);
        Put16(fmt, s.bits);
        Put32(fmt, 3);
        const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // The sub tag forms the first two bytes of the 16-byte subformat, and the tail supplies
        // the other 14.
        Put16(fmt, s.subTag);
        fmt.insert(fmt.end(), tail, tail + 14);
    }
    std::vector<uint8_t> body;
    Tag(body, "WAVE");
    // The declared size is passed apart from the bytes, so that a chunk can claim more than it
    // holds. The pad byte after an odd number of bytes is not part of the declared size.
    auto chunk = [&](const char* t, const std::vector<uint8_t>& b, uint32_t declared) {
        Tag(body, t);
        Put32(body, declared);
        body.insert(body.end(), b.begin(), b.end());
        if (b.size() & 1) body.push_back(0);
    };
    if (s.oddListChunkFirst) chunk("LIST", std::vector<uint8_t>(7, 'x'), 7);
    // The marker is 0xFFFFFFFF and not 0, so a test can still ask for a data chunk with no bytes
    // present.
    const uint32_t stored = s.dataBytesStored == 0xFFFFFFFF ? s.dataBytes : s.dataBytesStored;
    std::vector<uint8_t> data(stored);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    if (s.dataBeforeFmt) {
        chunk("data", data, s.dataBytes);
        chunk("fmt ", fmt, uint32_t(fmt.size()));
    } else {
        chunk("fmt ", fmt, uint32_t(fmt.size()));
        chunk("data", data, s.dataBytes);
    }
    std::vector<uint8_t> file;
    Tag(file, "RIFF");
    // The RIFF size covers everything after its own 8 bytes, as really stored: 4 + 24 + 24 = 52
    // for the default file, which is 60 bytes long.
    Put32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

}  // namespace

TEST_CASE("WAV verdicts: every width and form the player's source reads plays as it is; the rest is refused") {
    struct Row {
        int line;
        FileSpec spec;
        WavPlan plan;
        const char* whatContains;
    };
    auto spec = [](uint16_t tag, uint16_t sub, uint16_t ch, uint16_t bits) {
        FileSpec s;
        s.tag = tag;
        s.subTag = sub;
        s.channels = ch;
        s.bits = bits;
        return s;
    };
    // The header will state 5 bytes per frame where 2 channels of 16 bits need 4.
    FileSpec badAlign = spec(kWaveFormatPcm, 0, 2, 16);
    badAlign.blockAlignDelta = 1;
    FileSpec zeroRate = spec(kWaveFormatPcm, 0, 1, 16);
    zeroRate.rate = 0;
    const Row rows[] = {
        {__LINE__, spec(kWaveFormatPcm, 0, 2, 16), WavPlan::PlayAsIs, "16-bit PCM, 2 channels, 44100 Hz"},
        {__LINE__, spec(kWaveFormatPcm, 0, 1, 16), WavPlan::PlayAsIs, "1 channel,"},
        {__LINE__, spec(kWaveFormatIeeeFloat, 0, 2, 32), WavPlan::PlayAsIs, "32-bit float"},
        {__LINE__, spec(kWaveFormatIeeeFloat, 0, 1, 32), WavPlan::PlayAsIs, "32-bit float, 1 channel"},
        {__LINE__, spec(kWaveFormatExtensible, kWaveFormatPcm, 2, 16), WavPlan::PlayAsIs, "16-bit PCM"},
        {__LINE__, spec(kWaveFormatExtensible, kWaveFormatIeeeFloat, 2, 32), WavPlan::PlayAsIs, "32-bit float"},
        {__LINE__, spec(kWaveFormatPcm, 0, 2, 8), WavPlan::PlayAsIs, "8-bit PCM"},
        {__LINE__, spec(kWaveFormatPcm, 0, 2, 24), WavPlan::PlayAsIs, "24-bit PCM"},
        {__LINE__, spec(kWaveFormatExtensible, kWaveFormatPcm, 2, 24), WavPlan::PlayAsIs, "24-bit PCM"},
        {__LINE__, spec(kWaveFormatPcm, 0, 2, 12), WavPlan::Unsupported, "12-bit PCM"},
        {__LINE__, spec(kWaveFormatPcm, 0, 2, 32), WavPlan::PlayAsIs, "32-bit PCM"},
        {__LINE__, spec(kWaveFormatIeeeFloat, 0, 2, 64), WavPlan::Unsupported, "64-bit float"},
        {__LINE__, spec(kWaveFormatPcm, 0, 3, 16), WavPlan::Unsupported, "3 channels"},
        {__LINE__, spec(kWaveFormatPcm, 0, 6, 16), WavPlan::Unsupported, "6 channels"},
        {__LINE__, spec(kWaveFormatExtensible, kWaveFormatPcm, 4, 16), WavPlan::Unsupported, "4 channels"},
        {__LINE__, spec(0x0002, 0, 2, 4), WavPlan::Unsupported, "format tag 0x0002"},
        {__LINE__, spec(kWaveFormatExtensible, 0x0055, 2, 16), WavPlan::Unsupported, "extensible"},
        {__LINE__, badAlign, WavPlan::Unsupported, "inconsistent header"},
        {__LINE__, zeroRate, WavPlan::Unsupported, "inconsistent header"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        MemorySource src(MakeFile(r.spec));
        WavInfo info;
        // Parsing has to succeed for refused formats too. ParseWav only reports what the header
        // says and JudgeWav decides, so the verdict can describe the file to the user.
        REQUIRE(ParseWav(src, &info) == WavParse::Ok);
        const WavVerdict v = JudgeWav(info);
        CHECK(v.plan == r.plan);
        CHECK_MESSAGE(v.what.find(r.whatContains) != std::string::npos, v.what);
    }
}

TEST_CASE("WAV chunks: padding, truncation, order and damage") {
    SUBCASE("an odd-sized chunk before the format is skipped with its pad byte") {
        FileSpec s;
        s.oddListChunkFirst = true;
        MemorySource src(MakeFile(s));
        WavInfo info;
        REQUIRE(ParseWav(src, &info) == WavParse::Ok);
        CHECK(info.channels == 2);
        // The LIST chunk takes 8 bytes of header, 7 of content and 1 of padding. Without skipping
        // the pad byte the parser would look for the format chunk one byte too early.
        CHECK(info.dataOffset == 12 + (8 + 8) + (8 + 16) + 8);
        CHECK(info.dataBytes == 16);
    }
    SUBCASE("a data chunk that claims more than the file holds is cut to whole frames") {
        FileSpec s;
        s.dataBytes = 1000;
        s.dataBytesStored = 18;  // 4 frames of 4 bytes and half of a fifth
        MemorySource src(MakeFile(s));
        WavInfo info;
        REQUIRE(ParseWav(src, &info) == WavParse::Ok);
        CHECK(info.dataBytes == 16);
    }
    struct Row {
        int line;
        std::vector<uint8_t> bytes;
        WavParse expect;
    };
    FileSpec late;
    // The format chunk is present but comes after the data. The expected answer is NoFormatChunk,
    // because the format has to be known when the data chunk is reached.
    late.dataBeforeFmt = true;
    std::vector<uint8_t> noData = MakeFile(FileSpec());
    noData.resize(12 + 8 + 16);  // header and format chunk only
    std::vector<uint8_t> shortFmt = MakeFile(FileSpec());
    // Byte 16 is the low byte of the format chunk's size, after the 12-byte RIFF header and the
    // 4-byte chunk name. 12 is less than the 16 bytes the basic fields take.
    shortFmt[16] = 12;  // format chunk size 12
    std::vector<uint8_t> notWave = MakeFile(FileSpec());
    // Bytes 8 to 11 hold the form type, so this is still a RIFF file, just not a WAVE one.
    std::memcpy(notWave.data() + 8, "AVI ", 4);
    std::vector<uint8_t> badExt = MakeFile([] {
        FileSpec s;
        s.tag = kWaveFormatExtensible;
        s.subTag = kWaveFormatPcm;
        return s;
    }());
    // This is byte 36, the low byte of the extra size that MakeFile set to 22; the high byte is
    // already 0.
    badExt[12 + 8 + 16] = 0;  // cbSize 0 in an extensible header
    const Row rows[] = {
        {__LINE__, {}, WavParse::NotWave},
        {__LINE__, {'R', 'I', 'F', 'F'}, WavParse::NotWave},
        {__LINE__, notWave, WavParse::NotWave},
        {__LINE__, MakeFile(late), WavParse::NoFormatChunk},
        {__LINE__, noData, WavParse::NoDataChunk},
        {__LINE__, shortFmt, WavParse::BadFormatChunk},
        {__LINE__, badExt, WavParse::BadFormatChunk},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        MemorySource src(r.bytes);
        WavInfo info;
        CHECK(ParseWav(src, &info) == r.expect);
    }
}

TEST_CASE("the written PCM header reads back as a plain 16-bit file") {
    std::vector<uint8_t> file = MakePcm16Header(1, 48000, 8);
    REQUIRE(file.size() == 44);
    // 8 zero bytes stand for the declared data. Without them the parser would find the file
    // shorter than its header says and cut dataBytes.
    file.resize(52, 0);
    MemorySource src(file);
    WavInfo info;
    REQUIRE(ParseWav(src, &info) == WavParse::Ok);
    CHECK(info.formatTag == kWaveFormatPcm);
    CHECK(info.channels == 1);
    CHECK(info.sampleRate == 48000);
    CHECK(info.blockAlign == 2);
    CHECK(info.dataOffset == 44);
    CHECK(info.dataBytes == 8);
    CHECK(JudgeWav(info).plan == WavPlan::PlayAsIs);
}

TEST_CASE("float to 16-bit: rounding, full scale and saturation") {
    const float inf = std::numeric_limits<float>::infinity();
    // The scale is 32768, so 1/65536 is half a step and 3/65536 one and a half: they become 0 and
    // 2, halves going to the even neighbour. 1.0 would be 32768 and is held at 32767, NaN becomes
    // 0, and -0.999985 is about -32767.51 and rounds to -32768.
    const float in[] = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.0f / 65536, 3.0f / 65536, 2.0f, -inf,
                        std::numeric_limits<float>::quiet_NaN(), 32767.0f / 32768, -0.999985f};
    const int16_t expect[] = {0, 32767, -32768, 16384, -16384, 0, 2, 32767, -32768, 0, 32767, -32768};
    int16_t out[12];
    FloatToPcm16(in, 12, out);
    for (int i = 0; i < 12; ++i) {
        CAPTURE(i);
        CHECK(out[i] == expect[i]);
    }
}

TEST_CASE("readout arithmetic matches the meter's telling points") {
    struct Row {
        double level, db, scale, degrees;
        bool rest;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In these rows the needle stands at 20 + 5 * scale degrees: -10.75 gives -33.75. The scale
    // stops at 6 while the reading goes on, so a level of 1.0 reads about 8.02 dB at 50 degrees.
    // Negative and NaN levels count as rest.
    const Row rows[] = {
        {0.0, -20, -13, -45, true},
        {0.0124, -20, -13, -45, true} /* v just under 1/64 */,
        {0.0125, -20, -13, -45, true} /* v just over 1/64: a logarithm of about -30 dB, still rest */,
        {0.039717, -20, -13, -45, true} /* a reading of -20.0001 */,
        {0.0398, -19.98191, -12.98916, -44.94579, false},
        {0.070628, -15, -10.75, -33.75, false},
        {0.125597, -10, -10, -30, false},
        {0.199058, -6, -6, -10, false},
        {0.397172, 0, 0, 20, false},
        {0.561021, 3, 3, 35, false},
        {0.792463, 6, 6, 50, false},
        {1.0, 8.0201, 6, 50, false},
        {-0.5, -20, -13, -45, true},
        {nan, -20, -13, -45, true},
        {std::numeric_limits<double>::infinity(), INFINITY, 6, 50, false},
    };
    for (const Row& r : rows) {
        CAPTURE(r.level);
        const MeterReading m = ReadMeter(r.level);
        CHECK(m.rest == r.rest);
        // The difference of two infinities is NaN, which no tolerance accepts, so infinity is
        // compared on its own.
        if (std::isinf(r.db)) CHECK(std::isinf(m.db));
        else CHECK(m.db == doctest::Approx(r.db).epsilon(0).scale(1).epsilon(2e-4));
        CHECK(m.scale == doctest::Approx(r.scale).epsilon(1e-4));
        CHECK(m.degrees == doctest::Approx(r.degrees).epsilon(1e-4));
    }
    // Never decreasing and continuous across both zone borders.
    double last = -1e9;
    for (double db = -30; db <= 10; db += 0.01) {
        // This turns a reading back into a level: 0 dB gives 1 / 2.5178, about 0.3972, as in the
        // table above.
        const MeterReading m = ReadMeter(std::pow(10.0, db / 20.0) / (2 * 1.2589));
        CHECK(m.scale >= last);
        // The first pass has no earlier value, so its jump from -1e9 is let through. After that a
        // step of 0.01 dB may move the scale by less than 0.02, which a gap at a zone border would
        // exceed.
        CHECK(m.scale - last < (last < -1e8 ? 1e9 : 0.02));
        last = m.scale;
    }
}

TEST_CASE("readout rule: the printed reading never falls while the level rises; rest prints as rest") {
    // From silence through the floor of the logarithm, the rest threshold and
    // the scale, in small steps: the reading and the printed figure only rise,
    // rest is printed as the word, and the first figure above it is above -20.
    double lastDb = -1e9, lastPrinted = -1e9;
    bool sawRest = false, sawFirst = false;
    // The rest threshold lies near 0.0397, so steps are 1e-6 up to 0.05 and 1e-4 above, which
    // keeps the loop short.
    for (double level = 0.0; level < 1.2; level += level < 0.05 ? 1e-6 : 1e-4) {
        CAPTURE(level);
        const MeterReading m = ReadMeter(level);
        const std::string text = FormatReading(m);
        // Rest and figures share one width, 6 characters and 3 for " dB" or blanks, so the columns
        // of the readout stay in line.
        CHECK(text.size() == 9);
        CHECK(m.db >= lastDb);
        lastDb = m.db;
        if (m.rest) {
            CHECK(text == "  rest   ");
            CHECK(m.degrees == -45.0);
            CHECK_FALSE(sawFirst);  // no rest again once above it
            sawRest = true;
            // The word has no figure to convert, so the comparisons of printed values begin with
            // the first reading above rest.
            continue;
        }
        CHECK(m.db > kRestReadingDb);
        CHECK(text.substr(6) == " dB");
        const double printed = std::atof(text.c_str());
        // A reading such as -19.98 would round to -20.0 at one decimal and look like rest; the
        // printed figure has to stay above that.
        if (!sawFirst) CHECK(printed > kRestReadingDb);
        sawFirst = true;
        CHECK(printed >= lastPrinted);
        lastPrinted = printed;
    }
    CHECK(sawRest);
    CHECK(sawFirst);
    // The level 0.561021 is the 3 dB row of the table, with the needle at 35 degrees. The whole
    // line is compared, so a change in spacing fails too.
    const std::string line = FormatReadoutLine(1.25, ReadMeter(0.0), ReadMeter(0.561021));
    CHECK(line == "t=   1.25 s  L   rest     R    3.0 dB  needles  -45.0  +35.0 deg\n");
}

TEST_CASE("the timing's step response is the engine's own: its 60 Hz maxima match the kernel's") {
    // The kernel meters a constant rectified level of 1.0 (a DC input): each
    // snapshot is the largest step response value of its 1/60 s.
    for (uint32_t rate : {8000u, 11025u, 44100u, 48000u, 96000u}) {
        CAPTURE(rate);
        // The 0.04 is the readout's delay. Step leaves it out, or its values would not line up
        // with the kernel's entries below.
        const MeterTiming timing(rate, 0.04);
        const BallisticsDesign d = DesignBallistics(rate);
        const uint32_t frames = rate;  // one second
        std::vector<float> ones(frames * 2, 1.0f);
        double ring[kEnvelopeRingSize] = {};
        int pos = 0;
        const uint32_t count = SnapshotEntryCount(frames, rate);
        std::vector<LevelSnapshotEntry> entries(count);
        // One job covers the whole second, with the ring starting from zeros, so the kernel sees
        // the same step from silence that Step describes.
        EnvelopeJob job{&d.section1, &d.section2, ring, &pos, frames, 2, rate, entries.data(), count};
        REQUIRE(RunEnvelopeFloat32(job, ones.data()) == count);
        // Tick j comes after frame ceil((fs j + 1) / 60) - 1; entry j holds the
        // frames after tick j-1 up to and including that frame.
        auto tickFrame = [&](uint64_t j) { return (uint64_t(rate) * j + 60) / 60 - 1; };
        // Adding 60 before the division makes the rounding up come out in whole numbers. At 44100
        // Hz tick 0 falls on frame 0 and tick 1 on frame 735, so entry 0 holds a single frame and
        // entry 1 holds frames 1 to 735.
        for (uint32_t k = 0; k < count; ++k) {
            CAPTURE(k);
            double most = -1e9;
            // Entry 0 has no tick before it, and k - 1 would wrap around for an unsigned 0, so it
            // starts at frame 0.
            for (uint64_t f = k ? tickFrame(k - 1) + 1 : 0; f <= tickFrame(k) && f < frames; ++f)
                most = std::max(most, timing.Step((double(f) + 0.5) / rate));
            CHECK(float(most) == doctest::Approx(entries[k].left).epsilon(1e-6));
        }
    }
    // The worked points of the design at 44100 Hz.
    const MeterTiming t(44100, 0.04);
    CHECK(t.Step(0.100) == doctest::Approx(0.385).epsilon(0.005));
    double peak = 0, peakAt = 0;
    for (double s = 0; s < 1.0; s += 1e-4)
        if (t.Step(s) > peak) peak = t.Step(s), peakAt = s;
    // The needle overshoots a sudden tone by about 10.8 percent, 0.222 s after it starts. The
    // legend test further down builds on this figure.
    CHECK(peak == doctest::Approx(1.108).epsilon(0.001));
    CHECK(peakAt == doctest::Approx(0.222).epsilon(0.01));
    // Before the step there is no response, so callers may pass times earlier than a step.
    CHECK(t.Step(-0.001) == 0.0);
    CHECK(t.ReadoutDelay() == 0.04);
}

TEST_CASE("the player's buffer lengths: 1/50 s in whole frames, at every rate") {
    // Half frames are dropped: 11025 / 50 is 220.5 and gives 220 frames. A rate of 0 gives 0
    // seconds instead of a division by zero.
    const std::pair<uint32_t, double> rows[] = {
        {44100, 882.0 / 44100}, {48000, 0.02}, {11025, 220.0 / 11025}, {96000, 0.02}, {8000, 0.02}, {0, 0.0}};
    for (const auto& r : rows) {
        CAPTURE(r.first);
        CHECK(PlayerBufferSeconds(r.first) == doctest::Approx(r.second).epsilon(1e-12));
    }
}

TEST_CASE("the WAVE Parser's buffer lengths: 1/25 s, at least 4096 bytes, whole frames") {
    struct Row {
        int line;
        uint32_t rate, blockAlign;
        double seconds;
    };
    // The minimum is applied before the rounding: 8000 Hz with 6-byte frames needs only 1920
    // bytes, is raised to 4096 and then cut to 682 frames, or 4092 bytes.
    const Row rows[] = {
        {__LINE__, 44100, 4, 1764.0 / 44100},  // 7056 bytes
        {__LINE__, 48000, 8, 1920.0 / 48000},  // float stereo
        {__LINE__, 11025, 4, 1024.0 / 11025},  // 4096 bytes
        {__LINE__, 8000, 2, 2048.0 / 8000},    // 4096 bytes of mono
        {__LINE__, 44101, 4, 1764.0 / 44101},  // 7056.16 bytes: whole frames below
        {__LINE__, 8000, 6, 682.0 / 8000},     // 4096 rounded down to whole 6-byte frames
        {__LINE__, 0, 4, 0.0},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        // One frame too many or too few would shift the result by 1 / rate, far more than this
        // tolerance.
        CHECK(ParserBufferSeconds(r.rate, r.blockAlign) == doctest::Approx(r.seconds).epsilon(1e-12));
    }
}

TEST_CASE("predicted levels add the steps' responses") {
    const MeterTiming t(44100, 0.04);
    // Each step holds a time and the new level. A step counts with its change, not its level:
    // going from 0.5 to 0.2 at 2.0 s adds -0.3 times the response since then.
    const std::vector<LevelStep> steps = {{1.0, 0.5}, {2.0, 0.2}, {3.0, 0.0}};
    CHECK(PredictedLevel(t, steps, 0.5) == 0.0);
    CHECK(PredictedLevel(t, steps, 1.1) == doctest::Approx(0.5 * t.Step(0.1)));
    CHECK(PredictedLevel(t, steps, 2.3) == doctest::Approx(0.5 * t.Step(1.3) - 0.3 * t.Step(0.3)));
    // Long after the last step the changes cancel out, 0.5 - 0.3 - 0.2 = 0.
    CHECK(PredictedLevel(t, steps, 9.0) == doctest::Approx(0.0).epsilon(1e-9).scale(1));
}

TEST_CASE("a sine at SineAmplitudeForReading reads as that many dB") {
    // A naive reference: the envelope filter passes DC with gain 1, so the
    // settled level is the mean of the rectified sine.
    for (double db : {-12.0, -10.0, -5.0, -3.0, 0.0, 3.0}) {
        CAPTURE(db);
        const double a = SineAmplitudeForReading(db);
        // A full-scale limit of 1.0 leaves room for these readings: the mean of a rectified sine
        // is 2/pi of its amplitude, so 0 dB needs about 0.624 and 3 dB about 0.881.
        CHECK(a < 1.0);
        double sum = 0.0;
        const int n = 100000;
        // One whole cycle is sampled at the middle of each of its 100000 parts, so the sum weighs
        // the two half-waves equally.
        for (int i = 0; i < n; ++i) sum += std::fabs(a * std::sin(2 * 3.14159265358979 * (i + 0.5) / n));
        CHECK(ReadMeter(sum / n).db == doctest::Approx(db).epsilon(0).scale(1).epsilon(1e-3));
    }
}

TEST_CASE("the default programme: segments tile, samples follow the table") {
    const auto& segs = DefaultProgramme();
    REQUIRE(segs.size() >= 8);
    double t = 0.0;
    for (const auto& s : segs) {
        // Each segment must start where the one before it ended, which rules out both gaps and
        // overlaps.
        CHECK(s.start == doctest::Approx(t));
        CHECK(s.duration > 0);
        t = s.start + s.duration;
    }
    CHECK(ProgrammeSeconds() == doctest::Approx(t));
    CHECK(ProgrammeSeconds() < 30.0);  // the demo must stay short

    const uint32_t rate = kProgrammeRate;
    const std::vector<int16_t> pcm = RenderProgramme(rate);
    REQUIRE(pcm.size() == size_t(std::llround(ProgrammeSeconds() * rate)) * 2);

    bool sawRest = false, sawDifferent = false, sawMusic = false;
    for (const auto& s : segs) {
        CAPTURE(s.legend);
        // Both borders are rounded in the same way, so the end of one segment is the first frame
        // of the next and no frame is judged against the wrong tone.
        const size_t first = size_t(std::llround(s.start * rate)), end = size_t(std::llround((s.start + s.duration) * rate));
        int peak[2] = {0, 0};
        for (size_t f = first; f < end; ++f)
            for (int c = 0; c < 2; ++c) peak[c] = std::max(peak[c], std::abs(int(pcm[f * 2 + c])));
        // A NaN reading marks a segment that never settles. It is checked only for being loud
        // enough and below full scale, and the steady checks after it are skipped.
        if (std::isnan(s.steadyLeftDb)) {
            sawMusic = true;
            CHECK(peak[0] > 8000);
            CHECK(peak[1] > 8000);
            CHECK(peak[0] < 32767);  // no clipping
            CHECK(peak[1] < 32767);
            continue;
        }
        // A steady tone's peak is the amplitude for its reading; rest is silence.
        const double want[2] = {s.steadyLeftDb, s.steadyRightDb};
        for (int c = 0; c < 2; ++c) {
            CAPTURE(c);
            // -20 dB is where the needle rests, so such a channel must be exactly silent and not
            // merely quiet.
            if (want[c] <= -20.0) {
                CHECK(peak[c] == 0);
            } else {
                // The samples are whole numbers and need not fall on the very top of the sine, so
                // the peak may be off by up to 2 steps. A 0 dB tone peaks at about 20440.
                CHECK(std::abs(peak[c] - SineAmplitudeForReading(want[c]) * 32767) <= 2.0);
            }
        }
        if (s.steadyLeftDb <= -20.0 && s.steadyRightDb <= -20.0) sawRest = true;
        if (s.steadyLeftDb != s.steadyRightDb) sawDifferent = true;
        // The steady window is the part in which the needle may be compared with the table, so it
        // must not be empty and must lie inside its segment; 1e-9 allows for rounding in the sum.
        CHECK(s.steadyTo > s.steadyFrom);
        CHECK(s.steadyFrom >= s.start);
        CHECK(s.steadyTo <= s.start + s.duration + 1e-9);
    }
    CHECK(sawRest);
    CHECK(sawDifferent);
    CHECK(sawMusic);

    const std::string legend = ProgrammeLegend();
    for (const auto& s : segs) CHECK(legend.find(s.legend) != std::string::npos);
    // The step from -10 to 0 VU peaks where the unit step does (1.108): at
    // 0.316 + 0.684 * 1.108 = 1.0739 of the new level, 0.62 dB above it.
    CHECK_MESSAGE(legend.find("overshoot by 0.6 dB") != std::string::npos, legend);
    CHECK_MESSAGE(legend.find("trail the sound by 0.02 s") != std::string::npos, legend);
    // A tone from rest is steady (within 0.1 dB) from about 0.42 s after it
    // starts plus the readout's delay (a step from -3 VU a little sooner);
    // rest comes sooner after a burst.
    const double delay = ProgrammeTiming().ReadoutDelay();
    for (const auto& s : segs) {
        if (std::isnan(s.steadyLeftDb)) continue;
        CAPTURE(s.legend);
        // The lag is how long the needle takes to settle after the segment starts. Only the
        // segment at time zero must be steady at once; a tone's limits move with the delay, while
        // those for a fall to rest are fixed.
        const double lag = s.steadyFrom - s.start;
        if (s.start == 0.0) CHECK(lag == 0.0);
        else if (s.steadyLeftDb > -20 || s.steadyRightDb > -20) CHECK((lag > 0.26 + delay && lag < 0.56 + delay));
        else CHECK((lag > 0.1 && lag < 0.5));
    }
}

TEST_CASE("command line") {
    struct Row {
        int line;
        std::vector<std::string> args;
        bool ok;
        const char* errorContains;
    };
    // The text is only a part of the expected message, and it is looked at only in rows that must
    // fail.
    const Row rows[] = {
        {__LINE__, {}, true, ""},
        {__LINE__, {"a.wav"}, true, ""},
        {__LINE__, {"a.wav", "b.wav"}, false, "only one file"},
        {__LINE__, {"--adjust", "3.5", "a.wav"}, true, ""},
        {__LINE__, {"--adjust=-2"}, true, ""},
        {__LINE__, {"--adjust"}, false, "--adjust needs a value"},
        {__LINE__, {"--adjust", "loud"}, false, "number of dB"},
        {__LINE__, {"--adjust", "nan"}, false, "number of dB"},
        {__LINE__, {"--snapshots", "out", "--snapshot-interval", "100"}, true, ""},
        {__LINE__, {"--snapshots", "out", "--no-window"}, false, "cannot go with --no-window"},
        {__LINE__, {"--snapshots="}, false, "needs a folder"},
        {__LINE__, {"--snapshot-interval", "5"}, false, "15 to 60000"},
        {__LINE__, {"--snapshot-interval", "2.5e2"}, true, ""},
        {__LINE__, {"--snapshot-interval", "100.5"}, false, "whole milliseconds"},
        {__LINE__, {"--duration", "0"}, false, "positive"},
        {__LINE__, {"--renderer", "null"}, true, ""},
        {__LINE__, {"--renderer", "wasapi"}, false, "auto, dsound or null"},
        {__LINE__, {"--form", "dmo"}, true, ""},
        {__LINE__, {"--form=dshow"}, true, ""},
        {__LINE__, {"--form", "DMO"}, false, "dshow, dmo or mft, not 'DMO'"},
        {__LINE__, {"--form", "mft", "--loop", "--renderer", "null"}, true, ""},
        {__LINE__, {"--form=mft", "--renderer", "auto"}, true, ""},
        {__LINE__, {"--form", "mft", "--renderer", "dsound"}, false, "--renderer dsound goes with --form dshow or dmo"},
        {__LINE__, {"--renderer=dsound", "--form=mft"}, false, "not to DirectSound"},
        {__LINE__, {"--renderer=dsound", "--form=dmo"}, true, ""},
        {__LINE__, {"--form"}, false, "--form needs a value"},
        {__LINE__, {"--frobnicate"}, false, "unknown option '--frobnicate'"},
        {__LINE__, {"--", "--odd-name.wav"}, true, ""},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        // Fresh options and a fresh error for every row keep the result of one command line out of
        // the next.
        HostOptions o;
        std::string error;
        CHECK(ParseHostOptions(r.args, &o, &error) == r.ok);
        if (!r.ok) CHECK_MESSAGE(error.find(r.errorContains) != std::string::npos, error);
    }
    HostOptions o;
    std::string error;
    // Options with a separate value and with '=' are mixed on purpose, and --form is left out so
    // that its default can be checked below.
    REQUIRE(ParseHostOptions({"--loop", "--readout", "--adjust", "-3", "--snapshots", "d", "--snapshot-interval=100",
                              "--renderer=dsound", "--duration", "2.5", "x.wav"},
                             &o, &error));
    CHECK(o.loop);
    CHECK(o.readout);
    CHECK(o.haveAdjust);
    CHECK(o.adjustDb == -3.0);
    CHECK(o.snapshotDir == "d");
    CHECK(o.snapshotIntervalMs == 100);
    CHECK(o.renderer == RendererChoice::DirectSound);
    CHECK(o.form == MeterForm::DirectShow);
    CHECK(o.durationSeconds == 2.5);
    CHECK(o.file == "x.wav");
    CHECK(o.window);
    // The '=' forms and an exponent give the same values as the spaced forms.
    REQUIRE(ParseHostOptions({"--adjust=-2", "--snapshot-interval", "2.5e2"}, &o, &error));
    CHECK(o.haveAdjust);
    CHECK(o.adjustDb == -2.0);
    // The exponent form is accepted because 2.5e2 is a whole number of milliseconds; 100.5 in the
    // table above is not.
    CHECK(o.snapshotIntervalMs == 250);
    REQUIRE(ParseHostOptions({"--renderer", "null", "--adjust", "3.5", "a.wav"}, &o, &error));
    CHECK(o.renderer == RendererChoice::Null);
    CHECK(o.form == MeterForm::DirectShow);
    CHECK(o.adjustDb == 3.5);
    REQUIRE(ParseHostOptions({"--form=dmo", "a.wav"}, &o, &error));
    CHECK(o.form == MeterForm::Dmo);
    CHECK(o.file == "a.wav");
    REQUIRE(ParseHostOptions({"--form", "mft", "--loop", "b.wav"}, &o, &error));
    CHECK(o.form == MeterForm::Mft);
    CHECK(o.loop);
    // An earlier call left Null in this same object, so Auto shows that each parse starts again
    // from the defaults.
    CHECK(o.renderer == RendererChoice::Auto);
    // After "--" nothing is read as an option any more, so a name that begins with dashes can
    // still be given as the file.
    REQUIRE(ParseHostOptions({"--no-window", "--", "--odd-name.wav"}, &o, &error));
    CHECK_FALSE(o.window);
    CHECK(o.file == "--odd-name.wav");
    // The object had an adjustment from an earlier call, and this command line gives none, so the
    // flag must have been cleared.
    CHECK_FALSE(o.haveAdjust);
    const std::string usage = HostUsage("9.9");
    for (const char* opt : {"--adjust", "--loop", "--snapshots", "--snapshot-interval", "--readout", "--no-window",
                            "--renderer", "--duration", "--form dshow|dmo|mft", "16-bit PCM or 32-bit IEEE float"})
        CHECK(usage.find(opt) != std::string::npos);
}
