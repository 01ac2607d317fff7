// References the kernel is measured against: the bare recurrence (the limit)
// and a biquad cascade as it is usually written.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ballistics.h"
#include "envelope.h"

// The two sections' arithmetic for one channel in the kernel's order, the
// history in registers, nothing else: no rectification, no maxima, no ring.
// Its loop-carried chain (section 1 feeding itself, then section 2) is what
// no correct kernel can beat per channel.
struct LimitState {
    double x1 = 0, x2 = 0, a1 = 0, a2 = 0, e1 = 0, e2 = 0;
};

inline void RunLimit(const BiquadCoeffs& s1, const BiquadCoeffs& s2, const double* x, size_t n,
                     LimitState& st) {
    double x1 = st.x1, x2 = st.x2, a1 = st.a1, a2 = st.a2, e1 = st.e1, e2 = st.e2;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const double y1 = s1.b1 * x1 + s1.b0 * v + s1.b2 * x2 + s1.fb1 * a1 + s1.fb2 * a2;
        const double y2 = s2.b1 * a1 + s2.b0 * y1 + s2.b2 * a2 + s2.fb1 * e1 + s2.fb2 * e2;
        x2 = x1;
        x1 = v;
        a2 = a1;
        a1 = y1;
        e2 = e1;
        e1 = y2;
    }
    st = LimitState{x1, x2, a1, a2, e1, e2};
}

// Textbook: a biquad object per channel and section with shifted history,
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, a peak per channel, and a
// phase counter for the 60 Hz snapshots.
class TextbookBiquad {
public:
    void Set(const BiquadCoeffs& c) {
        m_b0 = c.b0;
        m_b1 = c.b1;
        m_b2 = c.b2;
        m_a1 = -c.fb1;
        m_a2 = -c.fb2;
    }
    double Process(double x) {
        const double y = m_b0 * x + m_b1 * m_x1 + m_b2 * m_x2 - m_a1 * m_y1 - m_a2 * m_y2;
        m_x2 = m_x1;
        m_x1 = x;
        m_y2 = m_y1;
        m_y1 = y;
        return y;
    }

private:
    double m_b0 = 0, m_b1 = 0, m_b2 = 0, m_a1 = 0, m_a2 = 0;
    double m_x1 = 0, m_x2 = 0, m_y1 = 0, m_y2 = 0;
};

class TextbookMeter {
public:
    TextbookMeter(const BallisticsDesign& d, uint32_t fs) : m_fs(fs) {
        for (int ch = 0; ch < 2; ++ch) {
            m_stage1[ch].Set(d.section1);
            m_stage2[ch].Set(d.section2);
        }
    }
    template <class Sample>
    uint32_t Process(const Sample* in, uint32_t frames, uint32_t channels, LevelSnapshotEntry* out,
                     uint32_t room) {
        const uint32_t metered = std::min<uint32_t>(channels, 2);
        float peak[2] = {0, 0};
        uint32_t phase = m_fs - 1, written = 0;
        for (uint32_t n = 0; n < frames; ++n) {
            for (uint32_t ch = 0; ch < metered; ++ch) {
                double v = std::fabs(ToDouble(in[size_t(n) * channels + ch]));
                v = m_stage1[ch].Process(v);
                v = m_stage2[ch].Process(v);
                peak[ch] = std::max(peak[ch], float(v));
            }
            phase += 60;
            if (phase >= m_fs) {
                phase -= m_fs;
                if (written < room) {
                    out[written++] = LevelSnapshotEntry{peak[0], peak[1]};
                }
                peak[0] = peak[1] = 0;
            }
        }
        return written;
    }

private:
    static double ToDouble(float s) { return s; }
    static double ToDouble(int16_t s) { return s / 32768.0; }

    uint32_t m_fs;
    TextbookBiquad m_stage1[2], m_stage2[2];
};
