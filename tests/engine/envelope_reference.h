// A deliberately plain rendering of the metering recurrence, used to check
// the kernel bit for bit: every channel keeps its history in named variables
// (no ring arithmetic), the tick frames come from their closed form, and the
// ring is only written, at the slots where the layout says the values live,
// so that the kernel's ring can be compared with it. A float sample that is
// not finite is metered as full scale (1.0), and an entry is at most FLT_MAX.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ballistics.h"

struct ReferenceEntry {
    float left, right;
};

struct ReferenceChannel {
    double x1 = 0, x2 = 0;    // x[n-1], x[n-2]
    double a1 = 0, a2 = 0;    // section 1 output y1[n-1], y1[n-2]
    double e1 = 0, e2 = 0;    // section 2 output (envelope) y2[n-1], y2[n-2]
};

class ReferenceEnvelope {
public:
    ReferenceEnvelope(const BiquadCoeffs& s1, const BiquadCoeffs& s2) : m_s1(s1), m_s2(s2) {
        std::memset(m_ring, 0, sizeof m_ring);
    }

    // One buffer; returns its entries (count ceil(60 N / fs), rates >= 60 Hz).
    template <class Sample>
    std::vector<ReferenceEntry> Process(const Sample* samples, uint32_t frames, uint32_t channels,
                                        uint32_t fs) {
        const uint64_t count = (uint64_t(frames) * 60 + fs - 1) / fs;
        std::vector<ReferenceEntry> entries(count, ReferenceEntry{0.0f, 0.0f});
        if (channels == 0) {
            return entries;
        }
        double segmentMax[2] = {0.0, 0.0};
        uint64_t nextTick = 0;  // index of the next entry to complete
        for (uint32_t n = 0; n < frames; ++n) {
            m_pos = (m_pos + 1) % 64;
            for (uint32_t ch = 0; ch < 2 && ch < channels; ++ch) {
                const double x = Rectify(samples[uint64_t(n) * channels + ch]);
                ReferenceChannel& c = m_ch[ch];
                double y1 = m_s1.b1 * c.x1;
                y1 += m_s1.b0 * x;
                y1 += m_s1.b2 * c.x2;
                y1 += m_s1.fb1 * c.a1;
                y1 += m_s1.fb2 * c.a2;
                double y2 = m_s2.b1 * c.a1;
                y2 += m_s2.b0 * y1;
                y2 += m_s2.b2 * c.a2;
                y2 += m_s2.fb1 * c.e1;
                y2 += m_s2.fb2 * c.e2;
                c.x2 = c.x1; c.x1 = x;
                c.a2 = c.a1; c.a1 = y1;
                c.e2 = c.e1; c.e1 = y2;
                const unsigned base = m_pos + 9 * ch;
                m_ring[(base + 2) % 64] = x;
                m_ring[(base + 5) % 64] = y1;
                m_ring[(base + 8) % 64] = y2;
                if (!(y2 < segmentMax[ch])) {
                    segmentMax[ch] = y2;
                }
            }
            // Tick j closes after frame ceil((fs j + 1) / 60) - 1.
            if (nextTick < count && n == TickFrame(nextTick, fs)) {
                entries[nextTick].left = Narrow(segmentMax[0]);
                entries[nextTick].right = Narrow(segmentMax[1]);
                segmentMax[0] = segmentMax[1] = 0.0;
                ++nextTick;
            }
        }
        return entries;
    }

    void Clear() {
        std::memset(m_ring, 0, sizeof m_ring);
        m_pos = 0;
        m_ch[0] = m_ch[1] = ReferenceChannel();
    }

    const double* Ring() const { return m_ring; }
    int Pos() const { return int(m_pos); }

    static uint64_t TickFrame(uint64_t j, uint64_t fs) { return (fs * j + 1 + 59) / 60 - 1; }

private:
    static double Rectify(int16_t s) { return std::fabs(double(s) / 32768.0); }
    static double Rectify(float s) { return std::isfinite(s) ? std::fabs(double(s)) : 1.0; }
    static float Narrow(double m) {
        const double top = std::numeric_limits<float>::max();
        return m <= top ? float(m) : float(top);  // a NaN too, as the kernel's minimum does
    }

    BiquadCoeffs m_s1, m_s2;
    ReferenceChannel m_ch[2];
    double m_ring[64];
    unsigned m_pos = 0;
};

// Bitwise equality, so that NaN entries compare equal to NaN entries.
inline bool SameBits(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }
