// Ballistics design: the 4 Hz fourth-order low-pass as two biquad sections,
// and the adjustment gain. Pure arithmetic, no platform headers.
#pragma once

// One section: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + fb1 y[n-1] + fb2 y[n-2].
// The feedback multipliers carry the sign with which they are added.
struct BiquadCoeffs {
    double b0, b1, b2, fb1, fb2;
};
