// Each form of the register kernel (RunEnvelope*With: SSE2, and AVX where
// this machine runs it) against the memory-ring form (RunEnvelopeReference*): random formats,
// signals with NaN, infinities, extremes and denormals, random buffer splits, a ring
// filled with distinct values so that every slot either kernel writes (or
// wrongly leaves alone) shows. Entries, count, ring and position must match
// bit for bit after every call.
#include <doctest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ballistics.h"
#include "envelope.h"
#include "envelope_forms.h"
#include "envelope_ring_form.h"

namespace {

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
    uint64_t Next() {  // splitmix64
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
    double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
};

float FloatFromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Specials in three families: infinities; one NaN payload, quiet and
// signalling, either sign; and payloads, signs and infinities mixed. Every
// one of them is metered as full scale before it reaches a sum, so all three
// are compared bit for bit. (NaNs that met in a sum could not be: which one
// goes on is the compiler's choice of operand order.)
enum class Specials { Infinities, OneNaN, Mixed };

float SpecialFloat(Rng& rng, Specials family) {
    static const uint32_t kFinite[] = {0x00000001u, 0x80000001u, 0x007fffffu, 0x00400000u,  // denormals
                                       0x00000000u, 0x80000000u, 0x7f7fffffu, 0xff7fffffu};  // 0, -0, max
    static const uint32_t kInfinities[] = {0x7f800000u, 0xff800000u};
    static const uint32_t kOneNaN[] = {0x7fc12345u, 0xffc12345u, 0x7f812345u, 0xff812345u};
    static const uint32_t kMixed[] = {0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffd00001u,
                                      0x7f800001u, 0xff812345u, 0x7f800000u, 0xff800000u};
    if (rng.Below(2) == 0) {
        return FloatFromBits(kFinite[rng.Below(8)]);
    }
    switch (family) {
    case Specials::Infinities: return FloatFromBits(kInfinities[rng.Below(2)]);
    case Specials::OneNaN: return FloatFromBits(kOneNaN[rng.Below(4)]);
    case Specials::Mixed: break;
    }
    return FloatFromBits(kMixed[rng.Below(8)]);
}

bool Same(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size) == 0; }

std::string Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    char text[48];
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(b));
    return text;
}

enum class Flavour { Audio, Specials, Denormal, Silence };

std::vector<float> FloatSignal(Rng& rng, uint32_t frames, uint32_t channels, Flavour flavour,
                               Specials family) {
    std::vector<float> v(size_t(frames) * channels);
    for (size_t i = 0; i < v.size(); ++i) {
        double x = (rng.Unit() * 2.0 - 1.0) * (0.2 + 0.8 * std::fabs(std::sin(double(i) * 1e-3)));
        switch (flavour) {
        case Flavour::Audio: break;
        case Flavour::Specials:
            if (rng.Below(500) == 0) {
                v[i] = SpecialFloat(rng, family);
                continue;
            }
            break;
        case Flavour::Denormal: x *= 1e-41; break;
        case Flavour::Silence: x = 0.0; break;
        }
        v[i] = float(x);
    }
    return v;
}

std::vector<int16_t> Pcm16Signal(Rng& rng, uint32_t frames, uint32_t channels, Flavour flavour) {
    std::vector<int16_t> v(size_t(frames) * channels);
    for (size_t i = 0; i < v.size(); ++i) {
        int s = int(rng.Below(65536)) - 32768;
        if (flavour == Flavour::Specials && rng.Below(50) == 0) {
            s = rng.Below(2) ? -32768 : 32767;  // the extremes
        } else if (flavour == Flavour::Denormal) {
            s /= 8192;  // a few LSBs
        } else if (flavour == Flavour::Silence) {
            s = 0;
        }
        v[i] = int16_t(s);
    }
    return v;
}

struct Side {
    double ring[kEnvelopeRingSize];
    int pos;
};

// The form under test, or the memory-ring form (fast false).
template <class Sample>
uint32_t Run(bool fast, EnvelopeForm form, const BallisticsDesign& d, Side& side, const Sample* samples,
             uint32_t frames, uint32_t channels, uint32_t fs, std::vector<LevelSnapshotEntry>& entries,
             uint32_t room) {
    const EnvelopeJob job = {&d.section1, &d.section2, side.ring, &side.pos, frames, channels, fs,
                             entries.data(), room};
    if (fast) {
        return RunForm(form, job, samples);
    }
    if constexpr (sizeof(Sample) == 2) {
        return RunEnvelopeReferencePcm16(job, samples);
    } else {
        return RunEnvelopeReferenceFloat32(job, samples);
    }
}

bool Finite(const std::vector<LevelSnapshotEntry>& entries, uint32_t count, const double* ring) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!std::isfinite(entries[i].left) || !std::isfinite(entries[i].right)) return false;
    }
    for (int i = 0; i < kEnvelopeRingSize; ++i) {
        if (!std::isfinite(ring[i])) return false;
    }
    return true;
}

// Runs one signal through both kernels in the same random split and checks
// everything after every call. Returns the number of calls compared. With
// `finite`, the entries written and the whole ring must also be finite
// (float input with a finite history: whatever the samples).
template <class Sample>
int CompareSplit(EnvelopeForm form, Rng& rng, const std::vector<Sample>& signal, uint32_t channels, uint32_t fs,
                 bool finite = false) {
    const BallisticsDesign d = DesignBallistics(fs);
    Side ref, fast;
    for (double& s : ref.ring) {
        s = rng.Unit() * 4.0 - 2.0;  // distinct values: any stray or missing write shows
    }
    if (sizeof(Sample) == 2 && rng.Below(6) == 0) {
        // History too large to be scaled by 2^15 exactly: the 16-bit path
        // cannot fold its scale into the coefficients and must take the other.
        // (Its overflow makes default NaNs; only with 16-bit input, where no
        // other NaN can meet them.)
        for (double& s : ref.ring) {
            s *= 1e305;
        }
    }
    ref.pos = int(rng.Below(kEnvelopeRingSize));
    fast = ref;
    const uint32_t total = uint32_t(signal.size() / channels);
    int calls = 0;
    for (uint32_t at = 0; at < total;) {
        static const uint32_t kSizes[] = {0, 1, 2, 3, 4, 5, 17, 63, 64, 65, 128, 441, 735, 736, 1024, 4410};
        uint32_t frames = rng.Below(4) == 0 ? rng.Below(3000) : kSizes[rng.Below(16)];
        if (frames > total - at) frames = total - at;
        const uint32_t count = SnapshotEntryCount(frames, fs);
        // Sometimes less room than ticks (the kernel must stop writing), and
        // a guard entry behind the room either way.
        const uint32_t room = rng.Below(8) == 0 && count > 0 ? rng.Below(count) : count;
        std::vector<LevelSnapshotEntry> eRef(room + 1, LevelSnapshotEntry{-3.0f, -5.0f});
        std::vector<LevelSnapshotEntry> eFast = eRef;
        const Sample* p = signal.data() + size_t(at) * channels;
        const uint32_t wRef = Run(false, form, d, ref, p, frames, channels, fs, eRef, room);
        const uint32_t wFast = Run(true, form, d, fast, p, frames, channels, fs, eFast, room);
        INFO(FormName(form) << ", fs " << fs << ", channels " << channels << ", call " << calls << ", frames " << frames
                   << ", at frame " << at);
        REQUIRE(wFast == wRef);
        for (size_t i = 0; i < eRef.size(); ++i) {
            INFO("entry " << i << ": " << eFast[i].left << " " << eFast[i].right << " against "
                          << eRef[i].left << " " << eRef[i].right);
            REQUIRE(Same(&eFast[i].left, &eRef[i].left, sizeof(float)));
            REQUIRE(Same(&eFast[i].right, &eRef[i].right, sizeof(float)));
        }
        REQUIRE(fast.pos == ref.pos);
        if (finite) {
            REQUIRE(Finite(eRef, wRef, ref.ring));
        }
        for (int i = 0; i < kEnvelopeRingSize; ++i) {
            INFO("ring slot " << i << " (relative " << ((i - ref.pos) & kEnvelopeRingMask) << "): "
                              << Bits(fast.ring[i]) << " against " << Bits(ref.ring[i]));
            REQUIRE(Same(&fast.ring[i], &ref.ring[i], sizeof(double)));
        }
        at += frames;
        ++calls;
    }
    return calls;
}

const uint32_t kRates[] = {1, 7, 59, 60, 61, 8000, 11025, 22050, 44100, 48000, 96000, 192000, 384000};

}  // namespace

TEST_CASE("the register kernel matches the memory-ring kernel bit for bit on random formats") {
    for (const EnvelopeForm form : AvailableForms()) {
        CAPTURE(FormName(form));
        Rng rng(20240611);
        int calls = 0;
        for (int round = 0; round < 240; ++round) {
            const uint32_t channels = 1 + rng.Below(6);
            const uint32_t fs = kRates[rng.Below(sizeof kRates / sizeof kRates[0])];
            const Flavour flavour = Flavour(rng.Below(4) == 0 ? 1 + rng.Below(3) : rng.Below(2));
            const uint32_t frames = rng.Below(20000);
            CAPTURE(round);
            if (round % 2 == 0) {
                const Specials family = rng.Below(2) ? Specials::Infinities : Specials::OneNaN;
                calls += CompareSplit(form, rng, FloatSignal(rng, frames, channels, flavour, family), channels,
                                      fs, true);
            } else {
                calls += CompareSplit(form, rng, Pcm16Signal(rng, frames, channels, flavour), channels, fs);
            }
        }
        CHECK(calls > 1000);
    }
}

TEST_CASE("NaN and infinity are metered alike in both kernels and leave nothing non-finite") {
    // Dense specials in both channels, several in one buffer and in both
    // lanes at once: each is metered as full scale, so every entry and slot
    // must agree bit for bit (no NaN may reach a sum) and stay finite.
    for (const EnvelopeForm form : AvailableForms()) {
        CAPTURE(FormName(form));
        Rng rng(7);
        const Specials families[] = {Specials::Infinities, Specials::OneNaN, Specials::Mixed};
        for (Specials family : families) {
            for (uint32_t channels = 1; channels <= 3; ++channels) {
                std::vector<float> s(size_t(5000) * channels);
                for (size_t i = 0; i < s.size(); ++i) {
                    s[i] = rng.Below(400) == 0 ? SpecialFloat(rng, family) : float(rng.Unit() * 2 - 1);
                }
                CAPTURE(int(family));
                CAPTURE(channels);
                CompareSplit(form, rng, s, channels, 44100, true);
            }
        }
    }
}
