#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ballistics.h"
#include "envelope.h"
#include "envelope_forms.h"
#include "envelope_reference.h"
#include "test_signals.h"

namespace {

// The kernel with its own ring, as the engine object holds it.
struct Kernel {
    explicit Kernel(uint32_t rate, EnvelopeForm f = FastestEnvelopeForm())
        : fs(rate), form(f), design(DesignBallistics(rate)) {
        std::memset(ring, 0, sizeof ring);
    }

    template <class Sample>
    std::vector<LevelSnapshotEntry> Run(const Sample* samples, uint32_t frames, uint32_t channels,
                                        uint32_t* pWritten = nullptr) {
        std::vector<LevelSnapshotEntry> entries(SnapshotEntryCount(frames, fs) + 1,
                                                LevelSnapshotEntry{-7.0f, -7.0f});  // +1: a guard
        const EnvelopeJob job = {&design.section1, &design.section2, ring, &pos, frames, channels,
                                 fs, entries.data(), uint32_t(entries.size() - 1)};
        const uint32_t written = RunForm(form, job, samples);
        REQUIRE(entries.back().left == -7.0f);  // nothing written past the count
        entries.pop_back();
        if (pWritten) *pWritten = written;
        return entries;
    }

    // Envelope of channel ch after the last frame: slot B+8 of the ring.
    double Envelope(int ch = 0) const { return ring[(pos + 9 * ch + 8) & 63]; }

    uint32_t fs;
    EnvelopeForm form;
    BallisticsDesign design;
    double ring[64];
    int pos = 0;
};

std::vector<double> StepResponse(uint32_t fs, uint32_t frames) {
    Kernel k(fs);
    std::vector<double> y(frames);
    const float one = 1.0f;
    for (uint32_t n = 0; n < frames; ++n) {
        k.Run(&one, 1, 1);
        y[n] = k.Envelope();
    }
    return y;
}

bool AllFinite(const std::vector<LevelSnapshotEntry>& entries) {
    for (const auto& e : entries) {
        if (!std::isfinite(e.left) || !std::isfinite(e.right)) return false;
    }
    return true;
}

bool AllFinite(const double* ring) {
    for (int i = 0; i < 64; ++i) {
        if (!std::isfinite(ring[i])) return false;
    }
    return true;
}

float FloatBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

TEST_CASE("entry count is ceil(60 N / fs)") {
    const struct { uint32_t frames, fs, want; } rows[] = {
        {4410, 44100, 6}, {4411, 44100, 7}, {1, 44100, 1}, {0, 44100, 0},
        {800, 48000, 1}, {801, 48000, 2}, {48000, 48000, 60}, {1, 1, 60},
        {10, 0, 0}, {100, 30, 200},
    };
    for (const auto& r : rows) {
        CAPTURE(r.frames);
        CAPTURE(r.fs);
        CHECK(SnapshotEntryCount(r.frames, r.fs) == r.want);
    }
    // Unsigned 32-bit arithmetic: 60 N wraps beyond 2^32 / 60 frames.
    CHECK(SnapshotEntryCount(0x7FFFFFFFu, 44100) == (44100u - 1u + 60u * 0x7FFFFFFFu) / 44100u);
}

TEST_CASE("the kernel writes one entry per tick, at the tick frames") {
    // A step from rest rises monotonically for the first 170 ms, so every
    // entry equals the envelope at its own tick frame.
    const struct { uint32_t fs, frames; std::vector<uint32_t> tickFrames; } rows[] = {
        {22050, 1103, {0, 367, 735, 1102}},
        {44100, 4410, {0, 735, 1470, 2205, 2940, 3675}},
        {44100, 4411, {0, 735, 1470, 2205, 2940, 3675, 4410}},
        {48000, 1601, {0, 800, 1600}},
        {44100, 1, {0}},
    };
    for (const auto& r : rows) {
        CAPTURE(r.fs);
        CAPTURE(r.frames);
        const std::vector<double> step = StepResponse(r.fs, r.frames);
        Kernel k(r.fs);
        const std::vector<float> ones(r.frames, 1.0f);
        uint32_t written = 0;
        const auto entries = k.Run(ones.data(), r.frames, 1, &written);
        REQUIRE(entries.size() == r.tickFrames.size());
        CHECK(written == entries.size());
        for (size_t j = 0; j < entries.size(); ++j) {
            CAPTURE(j);
            CHECK(entries[j].left == float(step[r.tickFrames[j]]));
            CHECK(entries[j].right == 0.0f);  // mono: channel 1 never computed
        }
    }
}

TEST_CASE("step response at 44100 Hz") {
    const uint32_t fs = 44100;
    const std::vector<double> y = StepResponse(fs, fs);  // one second
    auto ms = [&](size_t n) { return 1000.0 * double(n) / fs; };

    CHECK(y[4410] == doctest::Approx(0.385).epsilon(0.002));  // 100 ms

    size_t first99 = 0;
    while (y[first99] < 0.99) ++first99;
    CHECK(ms(first99) == doctest::Approx(173).epsilon(0.01));

    size_t peak = 0;
    for (size_t n = 0; n < y.size(); ++n) if (y[n] > y[peak]) peak = n;
    CHECK(y[peak] == doctest::Approx(1.108).epsilon(0.001));
    CHECK(ms(peak) == doctest::Approx(222).epsilon(0.01));

    size_t dip = peak;
    for (size_t n = peak; n < size_t(0.5 * fs); ++n) if (y[n] < y[dip]) dip = n;
    CHECK(y[dip] == doctest::Approx(0.970).epsilon(0.002));
    CHECK(ms(dip) == doctest::Approx(350).epsilon(0.03));

    size_t lastOutside = 0;
    for (size_t n = 0; n < y.size(); ++n) if (std::fabs(y[n] - 1.0) > 0.01) lastOutside = n;
    CHECK(ms(lastOutside + 1) == doctest::Approx(415).epsilon(0.01));
}

TEST_CASE("16-bit full scale drives the envelope to 1.0, 32767 to 32767/32768") {
    for (const int16_t v : {int16_t(-32768), int16_t(32767)}) {
        CAPTURE(v);
        Kernel k(44100);
        const std::vector<int16_t> buf(44100 * 4, v);  // four seconds settle it
        const auto entries = k.Run(buf.data(), uint32_t(buf.size()), 1);
        const double target = v == -32768 ? 1.0 : 0.999969482421875;
        // Rounded coefficients leave the DC gain off 1 by about 1e-9, far
        // below the 3e-5 that separates the two targets.
        CHECK(std::fabs(k.Envelope() - target) < 1e-8);
        float peak = 0.0f;
        for (const auto& e : entries) peak = e.left > peak ? e.left : peak;
        CHECK(peak == doctest::Approx(1.108 * target).epsilon(0.001));
    }
}

TEST_CASE("a full-scale 1 kHz sine settles on the average of the rectified sine") {
    const uint32_t fs = 44100, frames = 3 * fs / 2;
    std::vector<float> sine(frames);
    for (uint32_t n = 0; n < frames; ++n) {
        sine[n] = float(std::sin(2.0 * 3.14159265358979323846 * 1000.0 * n / fs));
    }
    Kernel k(fs);
    const auto entries = k.Run(sine.data(), frames, 1);
    REQUIRE(entries.size() == 90);
    for (size_t j = 0; j < entries.size(); ++j) {
        CAPTURE(j);
        if (j >= 60) {  // from one second on
            CHECK(entries[j].left >= 0.6366f);
            CHECK(entries[j].left <= 0.6367f);
        } else if (j >= 25) {  // from about 0.41 s on: within 1 % of 2/pi
            CHECK(std::fabs(entries[j].left / 0.63662 - 1.0) < 0.01);
        }
    }
}

TEST_CASE("silence gives zero entries; no channels or no frames write nothing") {
    Kernel k(48000);
    const std::vector<float> silence(4800 * 2, 0.0f);
    for (const auto& e : k.Run(silence.data(), 4800, 2)) {
        CHECK(e.left == 0.0f);
        CHECK(e.right == 0.0f);
    }
    Kernel none(48000);
    for (double& slot : none.ring) slot = 0.5;  // any write shows
    uint32_t written = 99;
    const auto untouched = none.Run(silence.data(), 4800, 0, &written);
    CHECK(written == 0);
    CHECK(none.pos == 0);  // no frame processed
    REQUIRE(untouched.size() == 6);
    for (const auto& e : untouched) {
        CHECK(e.left == -7.0f);  // the room is left as it was
        CHECK(e.right == -7.0f);
    }
    none.Run(silence.data(), 0, 2, &written);
    CHECK(written == 0);
    CHECK(none.pos == 0);
    for (const double slot : none.ring) CHECK(slot == 0.5);
}

// A NaN or an infinity is no level: it is metered as a full-scale sample
// (what a renderer's clipping plays for an infinity), so it neither hides as
// silence nor stays in the state. The buffer must give exactly what the
// same buffer with 1.0 in its place gives, and so must the one after it.
TEST_CASE("a non-finite sample is metered as full scale and leaves the state finite") {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::signaling_NaN(), FloatBits(0x7fc12345u),
                              FloatBits(0xff800001u), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    // 48000 Hz, 1601 frames: entries after frames 0, 800 and 1600.
    const struct { uint32_t channels, ch, frame; } spots[] = {
        {1, 0, 0}, {1, 0, 500}, {1, 0, 1600},     // first frame, inside an entry, last frame
        {2, 0, 0}, {2, 1, 500}, {2, 1, 1600}, {2, 0, 800},
        {4, 1, 800}, {4, 0, 1600},
        {4, 3, 700},                              // a channel that is not metered
    };
    for (const float special : specials) {
        for (const auto& spot : spots) {
            CAPTURE(special);
            CAPTURE(spot.channels);
            CAPTURE(spot.ch);
            CAPTURE(spot.frame);
            const std::vector<float> clean = MakeFloatSignal(1601, spot.channels, 3);
            std::vector<float> bad = clean, full = clean;
            const size_t at = size_t(spot.frame) * spot.channels + spot.ch;
            bad[at] = special;
            if (spot.ch < 2) full[at] = 1.0f;
            const std::vector<float> next = MakeFloatSignal(900, spot.channels, 4);
            Kernel k(48000), twin(48000);
            const auto got = k.Run(bad.data(), 1601, spot.channels);
            const auto want = twin.Run(full.data(), 1601, spot.channels);
            REQUIRE(got.size() == 3);
            CHECK(AllFinite(got));
            CHECK(AllFinite(k.ring));
            CHECK(SameBits(got.data(), want.data(), got.size() * sizeof got[0]));
            CHECK(SameBits(k.ring, twin.ring, sizeof k.ring));
            CHECK(k.pos == twin.pos);
            const auto gotNext = k.Run(next.data(), 900, spot.channels);
            const auto wantNext = twin.Run(next.data(), 900, spot.channels);
            CHECK(AllFinite(gotNext));
            CHECK(SameBits(gotNext.data(), wantNext.data(), gotNext.size() * sizeof gotNext[0]));
            CHECK(SameBits(k.ring, twin.ring, sizeof k.ring));
        }
    }
}

// The envelope of the largest floats overshoots FLT_MAX by the step
// response's 10.8 %; an entry holds the largest float then, never infinity.
TEST_CASE("the largest finite samples give finite entries that hold their level") {
    const float top = std::numeric_limits<float>::max();
    for (const float v : {top, -top, 3.2e38f, -1e38f}) {
        for (const uint32_t channels : {1u, 2u}) {
            CAPTURE(v);
            CAPTURE(channels);
            Kernel k(44100);
            const std::vector<float> buf(size_t(4410) * channels, v);
            std::vector<LevelSnapshotEntry> all;
            for (int i = 0; i < 30; ++i) {  // three seconds
                const auto entries = k.Run(buf.data(), 4410, channels);
                all.insert(all.end(), entries.begin(), entries.end());
                REQUIRE(AllFinite(entries));
                REQUIRE(AllFinite(k.ring));
            }
            float peak = 0.0f;
            for (const auto& e : all) {
                peak = e.left > peak ? e.left : peak;
                CHECK(e.right == (channels == 2 ? e.left : 0.0f));
            }
            const double overshoot = 1.108 * std::fabs(double(v));
            if (overshoot >= top) {
                CHECK(peak == top);  // pinned at the top, not dropped or infinite
            } else {
                CHECK(peak == doctest::Approx(overshoot).epsilon(0.001));
            }
            // Settled: the level of the input itself.
            CHECK(all.back().left == doctest::Approx(std::fabs(v)).epsilon(1e-6));
            CHECK(std::fabs(k.Envelope() / std::fabs(double(v)) - 1.0) < 1e-6);
        }
    }
}

TEST_CASE("readout index") {
    const int64_t f = 10000000;  // counts per second
    const struct { int64_t elapsed, freq; int32_t count, want; } rows[] = {
        {0, f, 10, 0},
        {f / 60 - 1, f, 10, 0},         // just under one period
        {f / 60 + 1, f, 10, 1},
        {2 * 6000, 360000, 10, 2},      // exactly two periods
        {-1, f, 10, 0},                 // stamp after the clock read
        {-f, f, 10, 0},
        {9 * f / 60 + 5, f, 10, 9},     // the last entry
        {f, f, 10, 9},                  // beyond the span: clamped
        {std::numeric_limits<int64_t>::max(), f, 10, 9},
        {std::numeric_limits<int64_t>::min(), f, 10, 0},
        {5 * f, f, 1, 0},
        {5 * f, f, 0, -1},              // no entries: nothing to read
        {5 * f, 0, 10, 0},              // no clock frequency
    };
    for (const auto& r : rows) {
        CAPTURE(r.elapsed);
        CAPTURE(r.count);
        CHECK(ReadoutIndex(r.elapsed, r.freq, r.count) == r.want);
    }
}

// The index by its definition: whole 1/60 s periods in 64-bit arithmetic,
// clamped to the entries. The function skips the division where it can
// (and divides in 32 bits where that gives the same quotient); every path
// must agree with this, at each boundary between them.
TEST_CASE("readout index equals the clamped 64-bit quotient") {
    auto byDefinition = [](int64_t elapsed, int64_t freq, int32_t count) -> int32_t {
        const int64_t q = elapsed * 60 / freq;  // callers keep elapsed * 60 in range
        return q < 0 ? 0 : q >= count - 1 ? count - 1 : int32_t(q);
    };
    const int64_t u32 = 0xffffffffLL;
    const int64_t freqs[] = {1, 59, 60, 61, 1000, 3579545, 10000000, 2999999999LL, u32, u32 + 1, 1LL << 40};
    const int32_t counts[] = {1, 2, 10, 3072, std::numeric_limits<int32_t>::max()};
    std::vector<int64_t> elapsed = {1, 59, 60, 61, u32 / 60, u32 / 60 + 1, u32, u32 + 1, 1LL << 40,
                                    std::numeric_limits<int64_t>::max() / 60,
                                    std::numeric_limits<int64_t>::max() / 60 + 1};
    for (int64_t f : freqs) {
        for (int64_t k : {1, 2, 9, 3071, 3072}) {  // around each period boundary
            elapsed.push_back(k * f / 60);
            elapsed.push_back(k * f / 60 + 1);
            elapsed.push_back(k * f / 60 - 1);
        }
    }
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        elapsed.push_back(int64_t(seed >> (1 + seed % 63)));
    }
    for (int64_t f : freqs) {
        for (int32_t count : counts) {
            for (int64_t e : elapsed) {
                if (e <= 0 || e > std::numeric_limits<int64_t>::max() / 60) continue;  // covered above
                CAPTURE(e);
                CAPTURE(f);
                CAPTURE(count);
                REQUIRE(ReadoutIndex(e, f, count) == byDefinition(e, f, count));
            }
        }
    }
}

// Bit-exact against the plain reference, over formats, rates and splits, in
// each form of the kernel that this machine runs.
TEST_CASE("the kernel equals the reference bit for bit") {
    const struct { uint32_t channels, fs; bool pcm16; } formats[] = {
        {1, 44100, false}, {2, 48000, false}, {4, 22050, false}, {2, 96000, false},
        {1, 8000, true}, {2, 44100, true}, {2, 192000, true}, {4, 11025, true},
    };
    const SplitKind kinds[] = {SplitKind::OneBuffer, SplitKind::OneFramePerCall, SplitKind::Random};
    for (const EnvelopeForm form : AvailableForms()) {
        for (const auto& fmt : formats) {
            for (const SplitKind kind : kinds) {
                CAPTURE(FormName(form));
                CAPTURE(fmt.channels);
                CAPTURE(fmt.fs);
                CAPTURE(fmt.pcm16);
                CAPTURE(int(kind));
                const uint32_t total = kind == SplitKind::OneFramePerCall ? 30000 : 250000;
                const auto fl = MakeFloatSignal(fmt.pcm16 ? 0 : total, fmt.channels, fmt.fs);
                const auto pc = MakePcm16Signal(fmt.pcm16 ? total : 0, fmt.channels, fmt.fs);
                Kernel k(fmt.fs, form);
                ReferenceEnvelope ref(k.design.section1, k.design.section2);
                size_t offset = 0;
                bool same = true;
                for (const uint32_t n : MakeSplits(total, kind, fmt.fs + int(kind))) {
                    const size_t at = offset * fmt.channels;
                    const auto got = fmt.pcm16 ? k.Run(pc.data() + at, n, fmt.channels)
                                               : k.Run(fl.data() + at, n, fmt.channels);
                    const auto want = fmt.pcm16 ? ref.Process(pc.data() + at, n, fmt.channels, fmt.fs)
                                                : ref.Process(fl.data() + at, n, fmt.channels, fmt.fs);
                    same = same && got.size() == want.size() &&
                           SameBits(got.data(), want.data(), got.size() * sizeof got[0]);
                    offset += n;
                }
                CHECK(same);
                CHECK(k.pos == ref.Pos());
                CHECK(SameBits(k.ring, ref.Ring(), sizeof k.ring));
            }
        }
    }
}

TEST_CASE("non-finite samples: kernel and reference agree bit for bit") {
    std::vector<float> buf = MakeFloatSignal(20000, 2, 7);
    buf[2 * 15000] = std::numeric_limits<float>::infinity();
    buf[2 * 17000 + 1] = std::numeric_limits<float>::quiet_NaN();
    for (const EnvelopeForm form : AvailableForms()) {
        CAPTURE(FormName(form));
        Kernel k(44100, form);
        ReferenceEnvelope ref(k.design.section1, k.design.section2);
        for (uint32_t at = 0; at < 20000; at += 1000) {
            const auto got = k.Run(buf.data() + 2 * at, 1000, 2);
            const auto want = ref.Process(buf.data() + 2 * at, 1000, 2, 44100);
            REQUIRE(got.size() == want.size());
            CHECK(SameBits(got.data(), want.data(), got.size() * sizeof got[0]));
            CHECK(AllFinite(got));
        }
        CHECK(SameBits(k.ring, ref.Ring(), sizeof k.ring));
        CHECK(k.pos == ref.Pos());
        CHECK(AllFinite(k.ring));
    }
}

namespace {

constexpr double kRest = 2.409919865102884e-181;  // 2^-600: a state below it may rest at zero

// The ring against the reference's: bit for bit, but where the kernel set a
// resting state to zero: there the reference holds an envelope value below
// 2^-600 and the kernel +0.0. Returns the number of such slots, or -1 when
// any slot differs otherwise.
int RestingSlots(const double* got, const double* want) {
    int resting = 0;
    for (int i = 0; i < 64; ++i) {
        if (SameBits(&got[i], &want[i], sizeof got[i])) continue;
        const double zero = 0.0;
        if (!SameBits(&got[i], &zero, sizeof zero) || !(std::fabs(want[i]) < kRest)) return -1;
        ++resting;
    }
    return resting;
}

template <class Sample>
struct RestRun {
    Kernel& k;
    ReferenceEnvelope& ref;
    uint32_t channels;
    bool rested = false;  // the kernel's state was set to rest at some call
    bool same = true;     // entries, position and ring as allowed, after every call

    void Run(const std::vector<Sample>& buf) {
        const uint32_t frames = uint32_t(buf.size() / channels);
        const auto got = k.Run(buf.data(), frames, channels);
        const auto want = ref.Process(buf.data(), frames, channels, k.fs);
        const int resting = RestingSlots(k.ring, ref.Ring());
        rested = rested || resting > 0;
        same = same && got.size() == want.size() && SameBits(got.data(), want.data(), got.size() * sizeof got[0]) &&
               k.pos == ref.Pos() && resting >= 0;
    }
};

template <class Sample>
std::vector<Sample> Programme(uint32_t frames, uint32_t channels, uint64_t seed) {
    if constexpr (sizeof(Sample) == 2) {
        return MakePcm16Signal(frames, channels, seed);
    } else {
        return MakeFloatSignal(frames, channels, seed);
    }
}

// Audio, a long digital silence in buffers of every size (long enough for
// the state to fall below 2^-600), a buffer whose silence ends inside it,
// buffers of one, two and five frames, then audio. The entries match the
// reference bit for bit after every call; the ring too, but where the
// kernel's state rests at zero, and exactly again three frames into audio.
template <class Sample>
void CheckLongSilence(EnvelopeForm form, uint32_t fs, uint32_t channels, double silentSeconds) {
    Kernel k(fs, form);
    ReferenceEnvelope ref(k.design.section1, k.design.section2);
    RestRun<Sample> run{k, ref, channels};
    run.Run(Programme<Sample>(fs, channels, fs + channels));
    TestRandom rng(fs);
    const uint32_t sizes[] = {1, 2, 3, 4, 735, 800, 1024, 4096};
    for (uint64_t left = uint64_t(silentSeconds * fs); left > 0 && run.same;) {
        uint32_t n = rng.Below(3) == 0 ? sizes[rng.Below(8)] : 1 + rng.Below(20000);
        n = uint32_t(n < left ? n : left);
        run.Run(std::vector<Sample>(size_t(n) * channels, Sample(0)));
        left -= n;
    }
    CHECK(run.rested);
    std::vector<Sample> mixed(size_t(3000) * channels, Sample(0));
    const std::vector<Sample> audio = Programme<Sample>(1700, channels, 99);
    std::copy(audio.begin(), audio.end(), mixed.begin() + size_t(1300) * channels);
    run.Run(mixed);
    for (const uint32_t n : {1u, 2u, 5u, 2000u}) {
        run.Run(Programme<Sample>(n, channels, n));
    }
    CHECK(run.same);
    CHECK(SameBits(k.ring, ref.Ring(), sizeof k.ring));
}

}  // namespace

TEST_CASE("long digital silence: the entries are the recurrence's, and its state comes to rest") {
    const struct { uint32_t fs, channels; bool pcm16; } rows[] = {
        {44100, 2, false}, {48000, 1, true}, {96000, 2, true}, {22050, 4, false}, {8000, 1, false},
    };
    for (const EnvelopeForm form : AvailableForms()) {
        for (const auto& r : rows) {
            CAPTURE(FormName(form));
            CAPTURE(r.fs);
            CAPTURE(r.channels);
            CAPTURE(r.pcm16);
            if (r.pcm16) {
                CheckLongSilence<int16_t>(form, r.fs, r.channels, 50.0);
            } else {
                CheckLongSilence<float>(form, r.fs, r.channels, 50.0);
            }
        }
    }
}

// Silence from a cleared state, and a state that zero input keeps as it is
// (at 96 kHz the recurrence itself settles on a subnormal fixed point of its
// rounding): every entry and slot stays the recurrence's, bit for bit.
TEST_CASE("silence on a state that zero input keeps leaves it exactly as the recurrence does") {
    for (const EnvelopeForm form : AvailableForms()) {
        for (const bool fixedPoint : {false, true}) {
            CAPTURE(FormName(form));
            CAPTURE(fixedPoint);
            Kernel k(96000, form);
            ReferenceEnvelope ref(k.design.section1, k.design.section2);
            if (fixedPoint) {
                const std::vector<float> noise = MakeFloatSignal(96000, 2, 5);
                ref.Process(noise.data(), 96000, 2, 96000);
                const std::vector<float> zeros(size_t(2) * 96000, 0.0f);
                for (int s = 0; s < 100; ++s) ref.Process(zeros.data(), 96000, 2, 96000);
                std::memcpy(k.ring, ref.Ring(), sizeof k.ring);
                k.pos = ref.Pos();
                const double e = k.Envelope(0);
                REQUIRE(e != 0.0);  // subnormal, at rest by rounding
                REQUIRE(std::fabs(e) < 2.2250738585072014e-308);
            }
            RestRun<float> run{k, ref, 2};
            for (const uint32_t n : {1u, 2u, 3u, 1600u, 96000u, 7u}) {
                run.Run(std::vector<float>(size_t(2) * n, 0.0f));
                CHECK(SameBits(k.ring, ref.Ring(), sizeof k.ring));
            }
            run.Run(MakeFloatSignal(500, 2, 6));
            CHECK(run.same);
            CHECK_FALSE(run.rested);
            CHECK(SameBits(k.ring, ref.Ring(), sizeof k.ring));
        }
    }
}

TEST_CASE("the kernel runs the fastest form that this machine runs") {
    CHECK(EnvelopeFormAvailable(EnvelopeForm::Sse2));
    CHECK(EnvelopeFormAvailable(FastestEnvelopeForm()));
    if (EnvelopeFormAvailable(EnvelopeForm::Avx)) {
        CHECK(FastestEnvelopeForm() == EnvelopeForm::Avx);
    }
    MESSAGE("forms run by the exactness tables here: " << AvailableForms().size() << " (fastest "
            << std::string(FormName(FastestEnvelopeForm())) << ")");
}

// A buffer of silence but for one sample, anywhere (in the first or last
// 64-byte block, the bytes after the last whole block, either channel), is
// not silence; -0.0 is, and so is anything in a channel that is not metered.
// From a cleared state each must give the reference's entries and ring.
TEST_CASE("one sample that is not zero anywhere in a silent buffer is metered") {
    const struct { uint32_t channels, frames, at; float value; } rows[] = {
        {2, 4096, 0, 0.5f}, {2, 4096, 1, 0.5f}, {2, 4096, 8191, 0.5f}, {2, 4100, 8197, 0.25f},
        {1, 4096, 4095, 1e-40f}, {1, 17, 16, 0.5f}, {1, 17, 3, 0.5f}, {2, 3, 5, 1.0f},
        {2, 4096, 4000, -0.0f}, {4, 1000, 4 * 500 + 3, 0.5f}, {4, 1000, 4 * 999 + 1, 0.5f},
    };
    for (const EnvelopeForm form : AvailableForms()) {
        for (const auto& r : rows) {
            CAPTURE(FormName(form));
            CAPTURE(r.channels);
            CAPTURE(r.at);
            CAPTURE(r.value);
            std::vector<float> f(size_t(r.frames) * r.channels, 0.0f);
            f[r.at] = r.value;
            std::vector<int16_t> p(f.size(), 0);
            p[r.at] = r.value == 0.0f ? 0 : 1;
            Kernel k(44100, form), k16(44100, form);
            ReferenceEnvelope ref(k.design.section1, k.design.section2), ref16 = ref;
            const auto got = k.Run(f.data(), r.frames, r.channels);
            const auto want = ref.Process(f.data(), r.frames, r.channels, 44100);
            const auto got16 = k16.Run(p.data(), r.frames, r.channels);
            const auto want16 = ref16.Process(p.data(), r.frames, r.channels, 44100);
            REQUIRE(got.size() == want.size());
            CHECK(SameBits(got.data(), want.data(), got.size() * sizeof got[0]));
            CHECK(SameBits(k.ring, ref.Ring(), sizeof k.ring));
            CHECK(SameBits(got16.data(), want16.data(), got16.size() * sizeof got16[0]));
            CHECK(SameBits(k16.ring, ref16.Ring(), sizeof k16.ring));
        }
    }
}
