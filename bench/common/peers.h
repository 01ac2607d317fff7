// A peer the kernel is measured against: a biquad cascade as it is usually
// written. (The limit is the instruction floor, floor.h.)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ballistics.h"
#include "envelope.h"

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
