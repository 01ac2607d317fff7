#include "ballistics.h"

#include <cmath>

namespace {

// 8 * 3.1415926: the angular frequency of 4 Hz with pi taken to eight digits
// (deliberately not 8*pi = 25.132741229, so the cascade matches its reference).
constexpr double kCornerRadPerSec = 25.1327408;
// Prewarp K = (2/T) * tan(T * wc * 0.5).
constexpr double kHalf = 0.5;
// pi / 2, where the prewarp's tangent has its pole.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwo = 2.0;
// Twice the Butterworth damping 0.7654 = 2 sin(pi/8), to four places.
constexpr double kDamping1 = 1.5308;
// Twice the Butterworth damping 1.8478 = 2 sin(3 pi/8), to four places.
constexpr double kDamping2 = 3.6956;
// Bilinear terms: (2/T)^2 scaled by T^2 gives 4; the z^-1 term of the
// denominator gives 2 * 4 = 8.
constexpr double kFour = 4.0;
constexpr double kEight = 8.0;

// H(s) = K^2 / (s^2 + d K s + K^2), bilinear-transformed and multiplied
// through by T^2; s is the damping term d*K*T.
BiquadCoeffs Section(double s, double K, double T, double W2, double* pD) {
    const double D = s + kFour + W2;
    BiquadCoeffs c;
    c.b0 = W2 / D;
    c.b1 = kTwo * W2 / D;
    c.b2 = W2 / D;
    c.fb1 = (kEight - kTwo * K * K * T * T) / D;
    c.fb2 = (s - kFour - W2) / D;
    *pD = D;
    return c;
}

}  // namespace

BallisticsDesign DesignBallistics(uint32_t sampleRateHz) {
    BallisticsDesign d = {};
    if (sampleRateHz == 0) {
        return d;  // all zero: no period, no filter; nothing divides by zero
    }
    const double fs = static_cast<double>(sampleRateHz);
    d.T = 1.0 / fs;
    const double T = d.T;
    // The prewarp is a low-pass design only while the corner lies below the
    // Nyquist frequency, T wc / 2 < pi / 2, that is from 8 Hz up. Below, the
    // sections are no low-pass (at 5 to 7 Hz their poles lie outside the
    // unit circle and any input grows without bound): such a rate gets the
    // filter at rest, like a rate of 0.
    if (!(T * kCornerRadPerSec * kHalf < kHalfPi)) {
        return d;
    }
    d.K = (kTwo / T) * std::tan(T * kCornerRadPerSec * kHalf);
    const double K = d.K;
    const double W2 = K * K * T * T;
    d.section1 = Section(T * kDamping1 * K, K, T, W2, &d.D1);
    d.section2 = Section(K * (T * kDamping2), K, T, W2, &d.D2);
    return d;
}

double AdjustmentGain(double adjustDb) {
    // 10^(dB/20): 20 because the adjustment is an amplitude ratio in dB.
    return std::pow(10.0, adjustDb / 20.0);
}
