// libFuzzer target: the envelope kernel on arbitrary formats and samples.
// The input chooses the sample type, 0 to 8 channels, the rate (0, tiny,
// ordinary or huge), one to four buffers of any length and every sample
// value (NaN, infinities, denormals, extremes). Samples and entries live in
// heap arrays of exactly the size the kernel may touch.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ballistics.h"
#include "envelope.h"
#include "envelope_reference.h"
#include "fuzz_check.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
    uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
};

const uint32_t kRates[] = {0, 1, 2, 7, 8, 9, 59, 60, 61, 1000, 8000, 11025, 22050, 44100,
                           48000, 88200, 96000, 192000, 384000, 1000000, 0x7fffffffu, 0xffffffffu};

const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.25f,
                          std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::signaling_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), 1e30f, 3.0f};
const int16_t kSpecialPcm[] = {0, 1, -1, 32767, -32768, 16384, -16384, 100};

// Frames per buffer are capped so that a rate of 1 Hz (60 entries a frame)
// stays a few megabytes.
constexpr uint32_t kMaxFrames = 8191;

template <class Sample>
Sample ReadSample(Input& in, bool special);
template <>
float ReadSample<float>(Input& in, bool special) {
    if (special) return kSpecial[in.Byte() % (sizeof kSpecial / sizeof kSpecial[0])];
    const uint32_t bits = in.U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
template <>
int16_t ReadSample<int16_t>(Input& in, bool special) {
    if (special) return kSpecialPcm[in.Byte() % (sizeof kSpecialPcm / sizeof kSpecialPcm[0])];
    return int16_t(in.U16());
}

// The magnitude the meter reads: a float that is not finite reads as full scale.
double Magnitude(float s) { return std::isfinite(s) ? std::fabs(double(s)) : 1.0; }
double Magnitude(int16_t s) { return std::fabs(double(s) / 32768.0); }

template <class Sample>
void Run(Input& in, bool special, uint32_t channels, uint32_t rate, int buffers) {
    const BallisticsDesign design = DesignBallistics(rate);
    double ring[kEnvelopeRingSize] = {};
    int pos = 0;
    ReferenceEnvelope ref(design.section1, design.section2);
    const bool compare = rate >= 60;
    // Largest metered magnitude so far: the envelope of a bounded input
    // stays bounded, and every input is bounded once a non-finite float is
    // read as full scale.
    double peak = 0.0;

    for (int b = 0; b < buffers; ++b) {
        uint32_t frames = in.U16() % (kMaxFrames + 1);
        const size_t sampleBytes = special ? 1 : sizeof(Sample);
        if (channels > 0 && uint64_t(frames) * channels * sampleBytes > in.n) {
            frames = uint32_t(in.n / (channels * sampleBytes));
        }
        const size_t count = size_t(frames) * channels;
        std::unique_ptr<Sample[]> samples(new Sample[count]);
        for (size_t i = 0; i < count; ++i) {
            samples[i] = ReadSample<Sample>(in, special);
            const double m = Magnitude(samples[i]);
            if (m > peak) peak = m;
        }

        const uint32_t entryCount = SnapshotEntryCount(frames, rate);
        std::unique_ptr<LevelSnapshotEntry[]> entries(new LevelSnapshotEntry[entryCount]);
        const uint32_t kSentinel = 0xA5A5A5A5u;
        for (uint32_t i = 0; i < entryCount; ++i) {
            std::memcpy(&entries[i].left, &kSentinel, 4);
            std::memcpy(&entries[i].right, &kSentinel, 4);
        }
        const int posBefore = pos;
        const EnvelopeJob job = {&design.section1, &design.section2, ring, &pos, frames, channels,
                                 rate, entries.get(), entryCount};
        // The forms take turns, buffer by buffer, on one state (AVX where it runs).
        const EnvelopeForm form = b % 2 ? EnvelopeForm::Avx : EnvelopeForm::Sse2;
        uint32_t written;
        if constexpr (sizeof(Sample) == 2) {
            written = RunEnvelopePcm16With(form, job, samples.get());
        } else {
            written = RunEnvelopeFloat32With(form, job, samples.get());
        }

        Check(written <= entryCount);
        Check(pos >= 0 && pos < kEnvelopeRingSize);
        const bool works = frames > 0 && channels > 0 && rate > 0;
        Check(pos == (works ? int((uint32_t(posBefore) + frames) & kEnvelopeRingMask) : posBefore));
        // Entries not written keep what the block held (zero in the engine).
        for (uint32_t i = written; i < entryCount; ++i) {
            Check(std::memcmp(&entries[i].left, &kSentinel, 4) == 0 &&
                  std::memcmp(&entries[i].right, &kSentinel, 4) == 0);
        }
        // The count is ceil(60 N / fs) in 32-bit arithmetic, which wraps for
        // rates within 60 N of 2^32; the kernel then writes fewer entries,
        // never more. Where it does not wrap, every tick finds its entry.
        const uint64_t exactCount = rate ? (uint64_t(frames) * 60 + rate - 1) / rate : 0;
        const bool wrapped = exactCount != entryCount;
        if (rate >= 60 && !wrapped) {
            Check(written == (channels > 0 ? entryCount : 0u));
        }
        if (channels == 1) {
            for (uint32_t i = 0; i < written; ++i) {
                Check(entries[i].right == 0.0f && !std::signbit(entries[i].right));
            }
        }
        if (compare && channels > 0 && !wrapped) {
            const auto want = ref.Process(samples.get(), frames, channels, rate);
            Check(want.size() == entryCount);
            // Bit for bit: a non-finite float is metered as full scale before any
            // sum, so no NaN (whose payload would follow operand order) arises.
            Check(SameBits(entries.get(), want.data(), size_t(written) * sizeof(LevelSnapshotEntry)));
            Check(SameBits(ring, ref.Ring(), sizeof ring));
        }
        if (compare && channels > 0 && wrapped) {
            ref.Process(samples.get(), frames, channels, rate);  // keeps its state in step
            Check(SameBits(ring, ref.Ring(), sizeof ring));
        }
        // Whatever the samples and the rate: no NaN or infinity in the
        // state or the entries, and no entry above the largest float.
        for (int i = 0; i < kEnvelopeRingSize; ++i) {
            Check(std::isfinite(ring[i]));
        }
        for (uint32_t i = 0; i < written; ++i) {
            Check(std::isfinite(entries[i].left) && std::isfinite(entries[i].right));
            Check(entries[i].left >= 0.0f && entries[i].right >= 0.0f);
        }
        if (rate >= 8) {
            // The two sections are stable at every rate from 8 Hz up (below,
            // the filter rests); their gain on a bounded input stays well
            // below 2.
            const double bound = std::min(2.0 * peak + 1e-30, double(std::numeric_limits<float>::max()));
            for (uint32_t i = 0; i < written; ++i) {
                Check(entries[i].left <= bound);
                Check(entries[i].right <= bound);
            }
        } else {
            for (uint32_t i = 0; i < written; ++i) {
                Check(entries[i].left == 0.0f && entries[i].right == 0.0f);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t flags = in.Byte();
    const bool pcm16 = flags & 1;
    const bool special = flags & 2;
    const uint32_t channels = (flags >> 4) % 9;
    const uint8_t rateSel = in.Byte();
    const uint32_t rate = rateSel < 0xF0 ? kRates[rateSel % (sizeof kRates / sizeof kRates[0])] : in.U32();
    const int buffers = 1 + in.Byte() % 4;
    if (pcm16) {
        Run<int16_t>(in, special, channels, rate, buffers);
    } else {
        Run<float>(in, special, channels, rate, buffers);
    }
    return 0;
}
