// velnor-meter's pure parts: which WAV files it takes and why it refuses the
// others, the exact conversion of integer widths, the buffers it cuts, and
// that its entries are the engine's, buffer by buffer.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "bad_wav_files.h"
#include "envelope_reference.h"
#include "file_window.h"
#include "meter_file.h"
#include "meter_files.h"
#include "meter_options.h"
#include "meter_report.h"
#include "meter_scale.h"
#include "wav_bytes.h"
#include "wav_file.h"

using namespace meter_test;
using velnor_host::SampleEncoding;
using velnor_host::WavFault;

namespace {

// Runs the format check on bytes held in memory, so cases that need nothing but the verdict on a
// header write no file.
velnor_host::WavCheck Check(const std::vector<uint8_t>& bytes) {
    return velnor_host::CheckWav(velnor_host::MemorySource(bytes));
}

// A WAVE_FORMAT_EXTENSIBLE spec: the tag is 0xFFFE and the real format, 1 for PCM or 3 for float,
// goes into subTag. The rate is left at WavSpec's default, which the rows below expect to be
// reported as 44100 Hz.
WavSpec Ext(uint16_t subTag, uint16_t bits, uint16_t channels = 2) {
    WavSpec s;
    s.tag = 0xFFFE;
    s.subTag = subTag;
    s.bits = bits;
    s.channels = channels;
    return s;
}

// The same for the older form, where the tag itself names the format and subTag is left alone.
WavSpec Plain(uint16_t tag, uint16_t bits, uint16_t channels = 2) {
    WavSpec s;
    s.tag = tag;
    s.bits = bits;
    s.channels = channels;
    return s;
}

// A substring match, so a row may give only the part of a message it cares about, and text around
// it can change without breaking the test.
bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST_CASE("every common width is taken, plain and extensible, and said as it is") {
    struct Row {
        // The row's own __LINE__, captured in the loop, so that a failed check points at the row
        // and not just at the loop that all rows share.
        int line;
        WavSpec spec;
        SampleEncoding encoding;
        const char* says;
    };
    const Row rows[] = {
        {__LINE__, Plain(1, 8), SampleEncoding::Pcm8, "8-bit PCM, 2 channels, 44100 Hz"},
        {__LINE__, Plain(1, 16, 1), SampleEncoding::Pcm16, "16-bit PCM, 1 channel, 44100 Hz"},
        {__LINE__, Plain(1, 24), SampleEncoding::Pcm24, "24-bit PCM, 2 channels"},
        {__LINE__, Plain(1, 32), SampleEncoding::Pcm32, "32-bit PCM, 2 channels"},
        {__LINE__, Plain(3, 32), SampleEncoding::Float32, "32-bit float, 2 channels"},
        {__LINE__, Ext(1, 8), SampleEncoding::Pcm8, "8-bit PCM (extensible), 2 channels"},
        {__LINE__, Ext(1, 16), SampleEncoding::Pcm16, "16-bit PCM (extensible), 2 channels"},
        {__LINE__, Ext(1, 24, 1), SampleEncoding::Pcm24, "24-bit PCM (extensible), 1 channel"},
        {__LINE__, Ext(1, 32), SampleEncoding::Pcm32, "32-bit PCM (extensible)"},
        {__LINE__, Ext(3, 32), SampleEncoding::Float32, "32-bit float (extensible), 2 channels"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        // The file is built from the spec and then read back by the checker, so the writer and the
        // reader must agree on the header. Ten frames are enough, because only the format is
        // looked at.
        const velnor_host::WavCheck c = Check(WavBytes(r.spec, TestSamples(r.spec, 10)));
        CHECK(c.fault == WavFault::None);
        CHECK(c.format.encoding == r.encoding);
        // Ext(1, 16) and Plain(1, 16) give the same encoding; this flag and the word
        // "(extensible)" in the text are what tell them apart.
        CHECK(c.format.extensible == (r.spec.tag == 0xFFFE));
        CHECK_MESSAGE(Has(c.what, r.says), c.what);
    }
    // 24 valid bits in 32-bit containers are 32-bit samples, left-justified.
    WavSpec padded = Ext(1, 32);
    // The container width decides the encoding: a reader that went by validBits would take these
    // 4-byte samples for Pcm24 and step through them 3 bytes at a time.
    padded.validBits = 24;
    CHECK(Check(WavBytes(padded, TestSamples(padded, 4))).format.encoding == SampleEncoding::Pcm32);
}

TEST_CASE("bad files are refused with the fault that names them") {
    for (const BadWavFile& f : BadWavFiles()) {
        if (!f.exists) continue;  // a file that cannot be opened has no bytes to check
        CAPTURE(f.name);
        const velnor_host::WavCheck c = Check(f.bytes);
        // The fault is checked as well as the text, because two faults could share a phrase and
        // one fault could be worded in several ways.
        CHECK(c.fault == f.fault);
        CHECK_MESSAGE(Has(c.what, f.says), c.what);
    }
}

TEST_CASE("integer widths become float exactly; 32-bit to the nearest float") {
    // 65536 floats hold the largest single conversion below. doctest runs the test case again from
    // the top for each subcase, so none of them sees another's output.
    std::vector<float> out(1u << 16);
    SUBCASE("8-bit: every value") {
        std::vector<uint8_t> in(256);
        for (int v = 0; v < 256; ++v) in[size_t(v)] = uint8_t(v);
        velnor_host::DecodeToFloat(SampleEncoding::Pcm8, in.data(), 256, out.data());
        // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and 255
        // gives 127/128 = 0.9921875. The divisor is a power of two, so a float holds each result
        // exactly and == is the right comparison.
        for (int v = 0; v < 256; ++v) REQUIRE(double(out[size_t(v)]) == (v - 128) / 128.0);
    }
    SUBCASE("16-bit: every value") {
        std::vector<uint8_t> in(2u << 16);
        // Copies the low two bytes of v, which come first on a little-endian machine, the byte
        // order WAV data has too.
        for (uint32_t v = 0; v < 65536; ++v) std::memcpy(&in[2 * v], &v, 2);
        velnor_host::DecodeToFloat(SampleEncoding::Pcm16, in.data(), 65536, out.data());
        // int16_t(v) reads the same 16 bits as a signed number: 0x8000 becomes -32768 and so -1.0,
        // while 0x7FFF stays just below 1.0.
        for (uint32_t v = 0; v < 65536; ++v) REQUIRE(double(out[v]) == double(int16_t(v)) / 32768.0);
    }
    SUBCASE("24-bit: every value") {
        // Room for 65536 samples, filled again for each of the 256 high bytes. That covers all
        // 2^24 values without holding them in memory at once.
        std::vector<uint8_t> in(3u << 16);
        for (uint32_t hi = 0; hi < 256; ++hi) {
            for (uint32_t lo = 0; lo < 65536; ++lo) {
                const uint32_t v = hi << 16 | lo;
                in[3 * lo] = uint8_t(v);
                in[3 * lo + 1] = uint8_t(v >> 8);
                in[3 * lo + 2] = uint8_t(v >> 16);
            }
            velnor_host::DecodeToFloat(SampleEncoding::Pcm24, in.data(), 65536, out.data());
            for (uint32_t lo = 0; lo < 65536; ++lo) {
                // Sign extension: the shift moves bit 23 up to bit 31, and dividing by 256 brings
                // the number back with its sign. 0x800000 becomes 0x80000000, which is
                // -2147483648, then -8388608, and so -1.0. The division is exact because the low 8
                // bits are zero.
                const int32_t v = int32_t((hi << 16 | lo) << 8) / 256;
                // The plain if comes first so that only a mismatch goes through the assertion
                // macro; this line runs about 16.8 million times.
                if (double(out[lo]) != double(v) / 8388608.0) REQUIRE(double(out[lo]) == double(v) / 8388608.0);
            }
        }
    }
    SUBCASE("32-bit: the extremes and a spread, each the float nearest v / 2^31") {
        // Values around the places where rounding changes. 0x00FFFFFF still fits a float's 24
        // bits; 0x01000001 is the first positive integer that does not. Floats just below 2^31 are
        // 128 apart, so 0x7FFFFFC0, which is 2^31 - 64, lies halfway and goes to the even
        // neighbour, 1.0, while 0x7FFFFFBF goes down to 1 - 2^-24.
        std::vector<int32_t> values = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                       -1, 0, 1, 0x00FFFFFF, 0x01000001, 0x7FFFFFC0, 0x7FFFFFBF};
        uint32_t seed = 99;
        // A linear congruential sequence that wraps at 2^32. The fixed seed gives the same values
        // on each run, so a failure can be repeated.
        for (int i = 0; i < 10000; ++i) values.push_back(int32_t(seed = seed * 1664525u + 1013904223u));
        std::vector<uint8_t> in(values.size() * 4);
        std::memcpy(in.data(), values.data(), in.size());
        velnor_host::DecodeToFloat(SampleEncoding::Pcm32, in.data(), values.size(), out.data());
        for (size_t i = 0; i < values.size(); ++i) {
            CAPTURE(values[i]);
            // A double holds any 32-bit integer exactly, and dividing by 2^31 only changes its
            // exponent. The one rounding is the cast to float, so the expected value is the
            // nearest float and not one rounded twice.
            REQUIRE(out[i] == float(double(values[i]) / 2147483648.0));
        }
        CHECK(out[1] == 1.0f);  // 2^31 - 1 rounds up to full scale
    }
}

TEST_CASE("the buffers are those Wine's WAVE Parser delivers") {
    // Measured in Wine 8's graph (File Source, WAVE Parser, Sample Grabber):
    // the sizes of the samples, in frames, for files of these shapes.
    struct Row {
        int line;
        uint16_t blockAlign;
        uint32_t rate;
        uint64_t frames;
        std::vector<uint32_t> first;  // the first buffers
        uint32_t count;
        uint32_t last;
    };
    // In the first row 1764 is 44100 / 25, and 75 * 1764 = 132300 leaves 17 frames for buffer 76.
    // In the fifth, 4096 bytes are 2048 frames of 2 bytes, more than the 1000 of one second, so
    // each chunk leaves as 1000, 1000 and 48; two chunks make 4096 frames, and the remaining 904
    // are the seventh buffer.
    const Row rows[] = {
        {__LINE__, 4, 44100, 132317, {1764, 1764}, 76, 17},   // 1/25 s
        {__LINE__, 4, 48000, 96000, {1920, 1920}, 50, 1920},
        {__LINE__, 2, 11025, 22050, {2048, 2048}, 11, 1570},  // 4096 bytes
        {__LINE__, 6, 8000, 20000, {682, 682}, 30, 222},      // 4096 bytes cut to whole frames
        {__LINE__, 2, 1000, 5000, {1000, 1000, 48, 1000}, 7, 904},  // a chunk of 4096 bytes in 1 s pieces
        {__LINE__, 4, 7, 50, {7, 7}, 8, 1},
        {__LINE__, 2, 44100, 100, {100}, 1, 100},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        velnor_host::BufferPlan plan = velnor_host::BufferPlan::Parser(r.blockAlign, r.rate, r.frames);
        std::vector<uint32_t> got;
        uint64_t sum = 0;
        // Next() returns 0 once the frames are used up, which ends the loop; a plan must therefore
        // not hand out an empty buffer before the end.
        for (uint32_t n = plan.Next(); n; n = plan.Next()) {
            // MaxFrames() has to bound each buffer, not just the first, if a caller is to size its
            // storage by it once.
            CHECK(n <= plan.MaxFrames());
            got.push_back(n);
            sum += n;
        }
        CHECK(sum == r.frames);
        // REQUIRE, because the lines below index into got and take its last element, which must
        // not happen when it is empty.
        REQUIRE(got.size() == r.count);
        CHECK(got.back() == r.last);
        for (size_t i = 0; i < r.first.size(); ++i) CHECK(got[i] == r.first[i]);
    }
    velnor_host::BufferPlan fixed = velnor_host::BufferPlan::Fixed(1000, 4410);
    // 4410 = 4 * 1000 + 410: four full buffers, a short one, then 0 for the end.
    for (uint32_t want : {1000u, 1000u, 1000u, 1000u, 410u, 0u}) CHECK(fixed.Next() == want);
}

TEST_CASE("the player's buffers are 1/50 s at every rate, the last one short") {
    struct Row {
        int line;
        uint32_t rate;
        uint64_t frames;
        uint32_t first;
        uint32_t count;
        uint32_t last;
    };
    // The length is the rate divided by 50, rounded down but at least 1. 11025 / 50 = 220.5 gives
    // 220, and 3308 = 15 * 220 + 8 makes 16 buffers. 49 / 50 would round down to 0, which as a
    // buffer length would never get through the file, so it becomes 1.
    const Row rows[] = {
        {__LINE__, 44100, 132317, 882, 151, 17},
        {__LINE__, 48000, 96000, 960, 100, 960},
        {__LINE__, 11025, 3308, 220, 16, 8},  // 19.95 ms: whole frames below 1/50 s
        {__LINE__, 8000, 20000, 160, 125, 160},
        {__LINE__, 49, 100, 1, 100, 1},       // never empty
        {__LINE__, 44100, 100, 882, 1, 100},   // a file shorter than one buffer
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        CHECK(velnor_host::PlayerBufferFrames(r.rate) == r.first);
        velnor_host::BufferPlan plan = velnor_host::BufferPlan::Player(r.rate, r.frames);
        // The plan's maximum is the full buffer length even if the file is shorter: 882 in the
        // last row, whose only buffer has 100 frames.
        CHECK(plan.MaxFrames() == r.first);
        std::vector<uint32_t> got;
        uint64_t sum = 0;
        for (uint32_t n = plan.Next(); n; n = plan.Next()) {
            got.push_back(n);
            sum += n;
        }
        CHECK(sum == r.frames);
        REQUIRE(got.size() == r.count);
        // The first buffer is also the last when the file is shorter than one buffer, so it is cut
        // to the file's length.
        CHECK(got.front() == std::min<uint64_t>(r.first, r.frames));
        CHECK(got.back() == r.last);
    }
}

namespace {

// Every buffer's entries against the reference envelope over the same
// samples (16-bit as it is, the other widths as float), the envelope
// carried from buffer to buffer; and all the frames metered.
void CheckEntriesAreEngines(const WavSpec& spec, const std::vector<uint8_t>& data, uint32_t frames,
                            const std::vector<RecordedBuffer>& buffers) {
    const BallisticsDesign d = DesignBallistics(spec.rate);
    // One envelope for the whole file, created outside the loop. Starting a new one for each
    // buffer would reset its state at the edges and hide the very carrying over that is tested
    // here.
    ReferenceEnvelope ref(d.section1, d.section2);
    // The encoding comes from the checker and not from the spec, so the samples are decoded by
    // what the file says of itself.
    const velnor_host::WavCheck check = Check(WavBytes(spec, data));
    std::vector<float> asFloat(size_t(frames) * spec.channels);
    velnor_host::DecodeToFloat(check.format.encoding, data.data(), asFloat.size(), asFloat.data());
    uint64_t at = 0;
    for (const RecordedBuffer& b : buffers) {
        // An index in samples, not bytes or frames: frame 100 of a stereo file starts at sample
        // 200. It serves both the int16_t and the float pointer.
        const size_t first = size_t(at) * spec.channels;
        const std::vector<ReferenceEntry> want =
            check.format.encoding == SampleEncoding::Pcm16
                ? ref.Process(reinterpret_cast<const int16_t*>(data.data()) + first, b.frames, spec.channels,
                              spec.rate)
                : ref.Process(asFloat.data() + first, b.frames, spec.channels, spec.rate);
        // The sizes must agree first, as the comparison after it reads as many bytes from the
        // recorded entries as from the wanted ones.
        REQUIRE(want.size() == b.entries.size());
        REQUIRE(SameBits(want.data(), b.entries.data(), want.size() * sizeof want[0]));
        at += b.frames;
    }
    // The loop follows the recorded buffers, so without this check a run that stopped early would
    // pass on the part it did deliver.
    CHECK(at == frames);
}

}  // namespace

TEST_CASE("a file's entries are the engine's, buffer by buffer, with the envelope carried across") {
    struct Row {
        int line;
        WavSpec spec;
        uint32_t frames;
        uint32_t bufferFrames;  // 0: the player's buffers
    };
    // The buffer lengths include 1 frame, which carries the envelope over 9000 times, and 999,
    // which leaves 7 of 7000 frames for the last buffer. Both ways into the reference are taken:
    // 16-bit as integers, the other widths as float.
    const Row rows[] = {
        {__LINE__, Plain(1, 16), 20000, 0},
        {__LINE__, Plain(1, 16, 1), 9000, 1},
        {__LINE__, Plain(3, 32), 20000, 4410},
        {__LINE__, Ext(3, 32, 1), 9001, 735},
        {__LINE__, Plain(1, 8), 5000, 0},
        {__LINE__, Plain(1, 16), 20000, meter_test::kParserBuffers},
        {__LINE__, Ext(1, 24), 9001, meter_test::kParserBuffers},
        {__LINE__, Ext(1, 24), 20000, 0},
        {__LINE__, Plain(1, 32), 7000, 999},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        const std::vector<uint8_t> data = TestSamples(r.spec, r.frames);
        // The metered samples come back from a real file, while the reference gets the same bytes
        // straight from memory.
        const std::string path = WriteFile("engine.wav", WavBytes(r.spec, data));
        CheckEntriesAreEngines(r.spec, data, r.frames, MeterBuffers(path, r.spec.rate, r.bufferFrames));
    }
}

TEST_CASE("files longer than the mapped window: buffers across its edges, samples at any address") {
    // A window of 1 byte is one mapping unit (a page; 64 KiB on Windows), so
    // these files span many windows and buffers straddle their edges; a
    // buffer longer than the window gets a window of its own. A float format
    // chunk of 18 bytes (cbSize 0, as many writers make it) leaves the
    // samples 2 bytes off a float's alignment.
    WavSpec float18 = Plain(3, 32);
    float18.fmtLength = 18;
    WavSpec float18Mono = Plain(3, 32, 1);
    float18Mono.fmtLength = 18;
    struct Row {
        int line;
        WavSpec spec;
        uint32_t frames;
        uint32_t bufferFrames;  // 0: the player's buffers
        // The window size asked for. Most rows ask for 1 byte to get the smallest window there is;
        // 100000 bytes is not a multiple of the page size.
        size_t windowBytes;
    };
    const Row rows[] = {
        {__LINE__, Plain(1, 16), 200000, 0, 1},
        {__LINE__, Plain(1, 16, 1), 150001, 4097, 1},
        {__LINE__, Plain(1, 16), 120000, 70000, 1},  // buffers of 280 000 bytes
        {__LINE__, float18, 100000, 0, 1},
        {__LINE__, float18Mono, 100003, 999, 100000},
        {__LINE__, Ext(3, 32), 90000, meter_test::kParserBuffers, 1},
        {__LINE__, Ext(1, 24), 100000, 777, 1},
        {__LINE__, Plain(1, 8, 1), 300001, 0, 1},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        const std::vector<uint8_t> data = TestSamples(r.spec, r.frames);
        const std::vector<uint8_t> file = WavBytes(r.spec, data);
        const std::string path = WriteFile("windows.wav", file);
        // The recorder is a sink of MeterFile, which is called directly here because MeterBuffers
        // takes no window size.
        BufferRecorder rec(r.spec.rate);
        velnor_meter::MeterFileOptions o;
        // kParserBuffers is a marker in the row and not a length. It is turned into the flag, and
        // bufferFrames is then 0 so that the marker never reaches the metering as a number of
        // frames.
        o.parserBuffers = r.bufferFrames == meter_test::kParserBuffers;
        o.bufferFrames = o.parserBuffers ? 0 : r.bufferFrames;
        o.windowBytes = r.windowBytes;
        o.sinks.push_back(&rec);
        const velnor_meter::FileResult result = velnor_meter::MeterFile(path, o);
        REQUIRE_MESSAGE(result.exitCode == 0, result.error);
        CheckEntriesAreEngines(r.spec, data, r.frames, rec.buffers);
    }
}

TEST_CASE("a window's views are the file's bytes, and none past its end") {
    // 300000 bytes are a little over four and a half units of 64 KiB, so there are edges to cross
    // and a partial window at the end with either mapping unit.
    std::vector<uint8_t> bytes(300000);
    uint32_t seed = 3;
    // The top byte of the state is used because the low bits of such a sequence repeat after a few
    // steps. With a short period, a view at a wrong offset could still hold the expected bytes.
    for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::string path = WriteFile("bytes.bin", bytes);
    velnor_meter::FileWindow w(1);
    std::string error;
    REQUIRE(w.Open(path, &error));
    CHECK(w.Size() == bytes.size());
    struct Row {
        uint64_t offset;
        size_t n;
        bool there;
    };
    // The views cross a page edge (4095, 2) and a 64 KiB edge (65535, 2), outgrow the window (100,
    // 250000), end exactly at the file's end, and then go back to its start. Of those refused,
    // (299999, 2) is one byte too long. The offset 2^40 would become 0, and so a valid one, if it
    // were cut to 32 bits.
    const Row rows[] = {
        {0, 1, true}, {1, 4095, true}, {4095, 2, true}, {65535, 2, true}, {65536, 65536, true},
        {100, 250000, true}, {299999, 1, true}, {0, 300000, true}, {3, 17, true},  // back to the start
        {299999, 2, false}, {300000, 1, false}, {0, 300001, false}, {uint64_t(1) << 40, 1, false},
    };
    for (const Row& r : rows) {
        CAPTURE(r.offset);
        CAPTURE(r.n);
        // One window serves all rows in turn, so each view also tests the move from where the last
        // one left it. The pointer is used before the next call to View.
        const uint8_t* p = w.View(r.offset, r.n);
        REQUIRE((p != nullptr) == r.there);
        if (p) CHECK(std::memcmp(p, bytes.data() + r.offset, r.n) == 0);
    }
    velnor_meter::FileWindow missing;
    CHECK_FALSE(missing.Open((ScratchDir() / "no such file.bin").u8string(), &error));
    CHECK_MESSAGE(Has(error, "cannot open"), error);
}

#ifndef _WIN32
// Windows refuses to cut a file that is mapped; elsewhere a file cut while it
// is metered ends the metering with a read error, not a fault.
TEST_CASE("a file cut while it is metered stops with a read error") {
    const WavSpec spec = Plain(1, 16);
    const uint32_t frames = 400000;
    const std::string path = WriteFile("cut later.wav", WavBytes(spec, TestSamples(spec, frames)));
    velnor_meter::MeterFileOptions o;
    o.windowBytes = 1;
    uint64_t cutAt = 0;
    o.progress = [&](uint64_t done, uint64_t) {
        // Cuts the file once, at the first report after a third of the frames. With cutAt set,
        // later reports change nothing.
        if (cutAt || done < frames / 3) return;
        // Past the window in use, so only windows not yet mapped lose their bytes.
        const uint64_t page = 4096, reached = 44 + done * 4;
        // Rounds the position up to a whole page and adds four more. If done were 134064, reached
        // would be 44 + 536256 = 536300, the next page edge 536576 and the cut at 552960, far
        // short of the file's 1600044 bytes.
        cutAt = (reached + page - 1) / page * page + 4 * page;
        std::filesystem::resize_file(path, cutAt);
    };
    const velnor_meter::FileResult r = velnor_meter::MeterFile(path, o);
    // Shows that the cut took place; without it a run that never reported progress would fail
    // below for a misleading reason.
    REQUIRE(cutAt != 0);
    CHECK(r.exitCode == velnor_meter::kExitNoFile);
    // The number of frames metered before the error depends on the windows, so the message is
    // checked on either side of it.
    CHECK_MESSAGE(Has(r.error, "read error after "), r.error);
    CHECK_MESSAGE(Has(r.error, " of 400000 frames"), r.error);
}
#endif

TEST_CASE("the level above a reading says what the reading says, at every float near it") {
    const double figures[] = {0.0, kRestReadingDb, -19.9, -10.0, -3.0, 3.0, 5.99};
    for (double db : figures) {
        CAPTURE(db);
        // The smallest float whose reading is above db. Comparing with it must answer the same as
        // computing the reading, which lets a caller test levels without a logarithm for each.
        const float edge = velnor_meter::LowestLevelAbove(db);
        REQUIRE(edge > 0.0f);
        // Values off the ordinary scale. NaN compares false with edge, so it must not give a
        // reading above db, while infinity must.
        std::vector<float> levels = {0.0f, -1.0f, 1.0f, 1e-30f, 1e30f, std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
        float below = edge, above = edge;
        for (int i = 0; i < 300; ++i) {
            // The order differs on the two sides: below steps first and then is stored, above is
            // stored and then steps. So edge itself is tested once, with the 300 floats under it
            // and the 299 over it.
            levels.push_back(below = std::nextafter(below, 0.0f));
            levels.push_back(above);
            above = std::nextafter(above, 2.0f);
        }
        // A coarse sweep in steps of 1 % from 0.0001 to 10, to catch a reading that does not rise
        // steadily far from the edge.
        for (float v = 1e-4f; v < 10.0f; v *= 1.01f) levels.push_back(v);
        for (float v : levels) {
            CAPTURE(v);
            double reading = 0.0;
            // An equality of two truths, so it fails in both directions: a level at or over edge
            // without a higher reading, or one under edge with it. VuReading returns false at
            // rest, and && then leaves the reading out of the comparison.
            CHECK((v >= edge) == (velnor_meter::VuReading(v, &reading) && reading > db));
        }
    }
}

TEST_CASE("the summary: highest reading and when, time above 0 VU, the loudest 3 s") {
    // One buffer per second of 60 entries; levels chosen through the scale's
    // own reading, so the test does not depend on the dB formula.
    const float quiet = 0.01f, loud = 0.6f, peak = 0.7f;
    double loudDb = 0.0;
    REQUIRE(velnor_meter::VuReading(loud, &loudDb));
    REQUIRE(loudDb > 0.0);
    double quietDb;
    REQUIRE_FALSE(velnor_meter::VuReading(quiet, &quietDb));  // at rest

    velnor_meter::SummaryBuilder b(2);
    for (int second = 0; second < 10; ++second) {
        std::vector<LevelSnapshotEntry> e(60, LevelSnapshotEntry{quiet, quiet});
        if (second >= 4 && second < 7)
            for (auto& x : e) x.left = loud;  // seconds 4, 5, 6 loud on the left
        // Entry 30 of 60 in second 5 lies at 5 + 30/60 = 5.5 s, the peak time expected below. It
        // is also above 0 VU, so the time above stays at 3 s.
        if (second == 5) e[30].left = peak;
        b.Add(second, second + 1, e);
    }
    const velnor_meter::MeterSummary s = b.Finish();
    CHECK(s.entries == 600);
    CHECK(s.channel[0].peak == peak);
    CHECK(s.channel[0].peakTime == doctest::Approx(5.5));
    // 180 entries of 1/60 s each. The right channel stays quiet and must give exactly 0, so the
    // two channels are counted apart.
    CHECK(s.channel[0].secondsAbove0Vu == doctest::Approx(3.0));
    CHECK(s.channel[1].secondsAbove0Vu == 0.0);
    // Only the stretch from 4 to 7 s is loud throughout; moving it by one entry would trade a loud
    // entry for a quiet one.
    CHECK(s.loudStart == doctest::Approx(4.0));
    CHECK(s.loudEnd == doctest::Approx(7.0));
    CHECK(velnor_meter::ReadingText(s.channel[1].peak) == "rest");

    // Shorter than 3 s: the whole file.
    velnor_meter::SummaryBuilder shortFile(1);
    shortFile.Add(0.0, 0.5, std::vector<LevelSnapshotEntry>(30, LevelSnapshotEntry{loud, 0.0f}));
    const velnor_meter::MeterSummary t = shortFile.Finish();
    CHECK(t.loudStart == 0.0);
    CHECK(t.loudEnd == doctest::Approx(0.5));
    // With one channel the zeros on the right must not count: averaged in, they would bring the
    // mean down to half of loud.
    CHECK(t.loudMean == doctest::Approx(loud));
}

TEST_CASE("CSV rows give back every float and leave the dB empty where the needle rests") {
    uint32_t seed = 5;
    std::string text;
    std::vector<LevelSnapshotEntry> entries = {{0.0f, 1.0f}, {std::numeric_limits<float>::denorm_min(), 0.039717f},
                                               {std::numeric_limits<float>::max(), 1e-30f}};
    for (int i = 0; i < 2000; ++i) {
        LevelSnapshotEntry e;
        seed = seed * 1664525u + 1013904223u;
        // Clearing the sign bit leaves a non-negative float of any size, denormals included, so
        // the digits printed are tested over the whole range.
        uint32_t bits = seed & 0x7FFFFFFF;
        // An exponent of all ones means infinity or NaN. The mask clears the exponent's lowest
        // bit, so 0x7F800000 becomes 0x7F000000, which is 2^127 and finite.
        if ((bits >> 23) == 0xFF) bits &= 0x7F7FFFFF;  // finite only
        std::memcpy(&e.left, &bits, 4);
        // A 24-bit integer over 2^24, which a float holds exactly: a level from 0 up to just under
        // 1, where ordinary readings lie.
        e.right = float(seed >> 8) / 16777216.0f;
        entries.push_back(e);
    }
    for (size_t i = 0; i < entries.size(); ++i) velnor_meter::AppendCsvRow(text, double(i) / 60.0, entries[i]);
    size_t pos = 0;
    for (const LevelSnapshotEntry& e : entries) {
        const size_t end = text.find('\n', pos);
        const std::string row = text.substr(pos, end - pos);
        pos = end + 1;
        CAPTURE(row);
        std::vector<std::string> cols;
        size_t c = 0;
        // Splits at commas and keeps empty columns, so a row whose dB figures are both left out
        // still has five. No comma follows the last column, which is why it is added after the
        // loop.
        for (size_t k; (k = row.find(',', c)) != std::string::npos; c = k + 1) cols.push_back(row.substr(c, k - c));
        cols.push_back(row.substr(c));
        REQUIRE(cols.size() == 5);
        const float back[2] = {std::strtof(cols[1].c_str(), nullptr), std::strtof(cols[2].c_str(), nullptr)};
        // Compares the bits and not the values, so the printed text must have enough digits to
        // lead back to the very same float.
        REQUIRE(std::memcmp(&back[0], &e.left, 4) == 0);
        REQUIRE(std::memcmp(&back[1], &e.right, 4) == 0);
        const float v[2] = {e.left, e.right};
        for (int ch = 0; ch < 2; ++ch) {
            double db;
            // The tolerance is half a unit in the second decimal, which a figure rounded to two
            // decimals meets.
            if (velnor_meter::VuReading(v[ch], &db))
                CHECK(std::fabs(std::strtod(cols[3 + ch].c_str(), nullptr) - db) <= 0.005);
            else
                CHECK(cols[3 + ch].empty());
        }
    }
    CHECK(std::string(velnor_meter::kCsvHeader) == "time_s,left,right,left_db,right_db\n");
}

TEST_CASE("the command line") {
    auto parse = [](std::vector<const char*> args, velnor_meter::MeterOptions* o, std::string* err) {
        // Puts the program's name where argv[0] belongs. args is a copy, so the row it came from
        // is not changed.
        args.insert(args.begin(), "velnor-meter");
        return velnor_meter::ParseMeterOptions(int(args.size()), const_cast<char**>(args.data()), o, err);
    };
    velnor_meter::MeterOptions o;
    std::string err;
    REQUIRE(parse({"a.wav", "dir/b.wav", "--csv", "out", "--plot", "pics", "--buffer", "735", "-j", "4"}, &o, &err));
    CHECK(o.files.size() == 2);
    CHECK(o.bufferFrames == 735);
    CHECK_FALSE(o.parserBuffers);
    CHECK(o.jobs == 4);
    // The last --buffer counts: the parser's buffers, or a fixed length again.
    velnor_meter::MeterOptions p;
    REQUIRE(parse({"a.wav", "--buffer", "735", "--buffer", "parser"}, &p, &err));
    CHECK(p.parserBuffers);
    CHECK(p.bufferFrames == 0);
    // Parses into the same p, which still has parserBuffers set from the call before, so a fixed
    // length has to clear the flag.
    REQUIRE(parse({"a.wav", "--buffer", "parser", "--buffer", "100"}, &p, &err));
    CHECK_FALSE(p.parserBuffers);
    CHECK(p.bufferFrames == 100);
    // The folder of the input is dropped and its extension kept: dir/b.wav goes to out/b.wav.csv.
    // Two inputs with the same file name would therefore share one output, which is why the last
    // row below is refused.
    CHECK(o.CsvPath(1) == "out/b.wav.csv");
    CHECK(o.PlotPath(0) == "pics/a.wav.png");

    struct Row {
        int line;
        std::vector<const char*> args;
        const char* says;
    };
    // A number must be the whole value, so 12x fails, and the word parser must be in lower case.
    // 4194305 is 2^22 + 1, too many frames for one buffer. The -1 after -j is taken as its value
    // and refused as such, not reported as an unknown option.
    const Row rows[] = {
        {__LINE__, {}, "no file to meter"},
        {__LINE__, {"a.wav", "--frob"}, "unknown option '--frob'"},
        {__LINE__, {"a.wav", "--buffer"}, "--buffer needs a value"},
        {__LINE__, {"a.wav", "--buffer", "0"}, "--buffer needs a number of frames"},
        {__LINE__, {"a.wav", "--buffer", "12x"}, "--buffer needs a number of frames"},
        {__LINE__, {"a.wav", "--buffer", "Parser"}, "--buffer needs a number of frames"},
        {__LINE__, {"a.wav", "--buffer", "4194305"}, "--buffer needs a number of frames"},
        {__LINE__, {"a.wav", "-j", "-1"}, "-j needs a number"},
        {__LINE__, {"a.wav", "b.wav", "--csv", "-"}, "--csv - writes one file's entries"},
        {__LINE__, {"x/a.wav", "y/a.wav", "--csv", "out"}, "two files are named a.wav"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        // Fresh options for each row, so nothing left by one refused command line can affect the
        // next.
        velnor_meter::MeterOptions bad;
        std::string why;
        CHECK_FALSE(parse(r.args, &bad, &why));
        CHECK_MESSAGE(Has(why, r.says), why);
    }
}
