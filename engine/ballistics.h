// Ballistics design: the 4 Hz fourth-order low-pass as two biquad sections,
// and the adjustment gain. Pure arithmetic, no platform headers.
#pragma once

#include <cstdint>

// One section: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + fb1 y[n-1] + fb2 y[n-2].
// The feedback multipliers carry the sign with which they are added.
struct BiquadCoeffs {
    double b0, b1, b2, fb1, fb2;
};

// The design for one sample rate, with the intermediate terms kept so that
// they can be checked against worked values.
struct BallisticsDesign {
    double T;    // sample period, s
    double K;    // prewarped analogue corner, rad/s
    double D1;   // normalising denominator of section 1
    double D2;   // ... of section 2
    BiquadCoeffs section1;
    BiquadCoeffs section2;
};

// Bilinear transform (with prewarping) of two Butterworth sections cornering
// at 4 Hz. A rate of 0 has no period, and below 8 Hz the corner is not below
// the Nyquist frequency: those rates yield all-zero sections, which keep the
// envelope at rest instead of dividing by zero or growing without bound.
BallisticsDesign DesignBallistics(uint32_t sampleRateHz);

// Linear gain of a meter adjustment in dB: 10^(dB/20).
double AdjustmentGain(double adjustDb);
