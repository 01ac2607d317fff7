/*
 * Checks the filter design that DesignBallistics returns for a sample rate, and the decibel
 * conversion of AdjustmentGain. The coefficients are compared with tabulated numbers at two rates;
 * at other rates the tests judge them by behaviour, through the frequency response and pole radius
 * that the helpers here derive from the coefficients alone. Those helpers share one sign
 * convention, in which the feedback coefficients are added in the recurrence and so subtracted in
 * the denominator.
 */
#include <doctest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <vector>

#include "ballistics.h"

namespace {

// True when `value` rounds to `expected` at `digits` significant digits.
bool MatchesDigits(double value, double expected, int digits) {
    // Place value of the last digit compared: for 25.13274148 at 10 digits the exponent is 1 - 9,
    // so the unit is 1e-8 and the tolerance 0.5e-8.
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - (digits - 1));
    // The extra 1e-6 keeps a value exactly half a unit away from failing through rounding in the
    // subtraction.
    return std::fabs(value - expected) <= 0.5 * unit * (1.0 + 1e-6);
}

std::complex<double> SectionResponse(const BiquadCoeffs& c, double hz, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * 3.14159265358979323846 * hz / fs);  // z^-1
    const std::complex<double> z2 = z1 * z1;
    return (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 - c.fb1 * z1 - c.fb2 * z2);
}

double CascadeMagnitude(const BallisticsDesign& d, double hz, double fs) {
    return std::abs(SectionResponse(d.section1, hz, fs) * SectionResponse(d.section2, hz, fs));
}

// There is no field for b2, because each section's b2 is checked against the same number as its
// b0.
struct WorkedValues {
    uint32_t fs;
    double T, K, D1, D2;
    double s1b0, s1b1, s1fb1, s1fb2;
    double s2b0, s2b1, s2fb1, s2fb2;
};

const WorkedValues kWorked[] = {
    {44100, 2.267573696e-5, 25.13274148, 4.000872733, 4.002106460,
     8.117976922e-8, 1.623595384e-7, 1.999563566, -0.9995638911,
     8.115474398e-8, 1.623094880e-7, 1.998947162, -0.9989474867},
    {48000, 2.083333333e-5, 25.13274137, 4.000801799, 4.001935286,
     6.852518439e-8, 1.370503688e-7, 1.999599044, -0.9995993178,
     6.850577568e-8, 1.370115514e-7, 1.999032688, -0.9990329621},
};

// All-zero sections: whatever the input, the envelope stays at 0.
void CheckAtRest(const BallisticsDesign& d) {
    for (const BiquadCoeffs* c : {&d.section1, &d.section2}) {
        CHECK(c->b0 == 0.0);
        CHECK(c->b1 == 0.0);
        CHECK(c->b2 == 0.0);
        CHECK(c->fb1 == 0.0);
        CHECK(c->fb2 == 0.0);
    }
}

// The largest pole radius of one section: roots of z^2 - fb1 z - fb2.
double PoleRadius(const BiquadCoeffs& c) {
    // The root is taken in complex numbers because the discriminant is negative for a resonant
    // section. At 44100 Hz section 1 gives about -1.1e-6, hence a conjugate pair of radius
    // sqrt(0.9995638911), about 0.99978.
    const std::complex<double> d = std::sqrt(std::complex<double>(c.fb1 * c.fb1 + 4.0 * c.fb2));
    return std::max(std::abs((c.fb1 + d) / 2.0), std::abs((c.fb1 - d) / 2.0));
}

}  // namespace

TEST_CASE("coefficients match the worked values to ten significant digits") {
    for (const WorkedValues& w : kWorked) {
        CAPTURE(w.fs);
        const BallisticsDesign d = DesignBallistics(w.fs);
        const struct { const char* name; double got, want; } rows[] = {
            {"T", d.T, w.T}, {"K", d.K, w.K}, {"D1", d.D1, w.D1}, {"D2", d.D2, w.D2},
            {"s1.b0", d.section1.b0, w.s1b0}, {"s1.b2", d.section1.b2, w.s1b0},
            {"s1.b1", d.section1.b1, w.s1b1}, {"s1.fb1", d.section1.fb1, w.s1fb1},
            {"s1.fb2", d.section1.fb2, w.s1fb2},
            {"s2.b0", d.section2.b0, w.s2b0}, {"s2.b2", d.section2.b2, w.s2b0},
            {"s2.b1", d.section2.b1, w.s2b1}, {"s2.fb1", d.section2.fb1, w.s2fb1},
            {"s2.fb2", d.section2.fb2, w.s2fb2},
        };
        for (const auto& r : rows) {
            CAPTURE(r.name);
            CAPTURE(r.got);
            CHECK(MatchesDigits(r.got, r.want, 10));
        }
    }
}

TEST_CASE("the cascade passes DC and is 3 dB down at 4 Hz at every rate") {
    for (uint32_t fs : {8000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
        CAPTURE(fs);
        const BallisticsDesign d = DesignBallistics(fs);
        for (const BiquadCoeffs* c : {&d.section1, &d.section2}) {
            // Unit gain at DC, section by section: b0 + b1 + b2 = 1 - fb1 - fb2.
            CHECK(c->b0 + c->b1 + c->b2 == doctest::Approx(1.0 - c->fb1 - c->fb2).epsilon(1e-9));
            // Exact equality is fair here, since doubling a binary floating-point number does not
            // round. The 1:2:1 pattern puts a double zero at the Nyquist frequency.
            CHECK(c->b0 == c->b2);
            CHECK(c->b1 == 2.0 * c->b0);
        }
        // The denominator at DC is a small difference of large terms, about 3.25e-7 at 44100 Hz,
        // so coefficient rounding near 1e-16 grows to a relative error near 1e-9.
        CHECK(CascadeMagnitude(d, 0.0, fs) == doctest::Approx(1.0).epsilon(1e-7));
        CHECK(std::fabs(CascadeMagnitude(d, 4.0, fs) - 0.7071) < 0.00005);
        // A fourth-order Butterworth low-pass loses 10 log10(1 + 2^8) = 24.1 dB one octave above
        // its corner and 10 log10(1 + 4^8) = 48.2 dB two octaves above.
        CHECK(20.0 * std::log10(CascadeMagnitude(d, 8.0, fs)) == doctest::Approx(-24.1).epsilon(0.002));
        CHECK(20.0 * std::log10(CascadeMagnitude(d, 16.0, fs)) == doctest::Approx(-48.2).epsilon(0.002));
    }
}

TEST_CASE("a zero rate designs a filter that stays at rest") {
    CheckAtRest(DesignBallistics(0));
}

// Below 8 Hz the 4 Hz corner is not below the Nyquist frequency and the
// prewarped design is no low-pass (at 5, 6 and 7 Hz its poles lie outside
// the unit circle, so any input would grow without bound): those rates are
// given the filter at rest, like a rate of 0.
TEST_CASE("rates up to 7 Hz design a filter at rest; every rate above designs stable sections") {
    for (uint32_t fs = 1; fs <= 7; ++fs) {
        CAPTURE(fs);
        CheckAtRest(DesignBallistics(fs));
    }
    std::vector<uint32_t> rates;
    for (uint32_t fs = 8; fs <= 2000; ++fs) rates.push_back(fs);
    // High rates crowd the poles towards 1: at 100 MHz the margin is only about 1e-7.
    for (uint32_t fs : {8000u, 44100u, 192000u, 1000000u, 100000000u}) rates.push_back(fs);
    for (uint32_t fs : rates) {
        CAPTURE(fs);
        const BallisticsDesign d = DesignBallistics(fs);
        CHECK(PoleRadius(d.section1) < 1.0);
        CHECK(PoleRadius(d.section2) < 1.0);
        // A filter at rest has its poles at 0 and would pass the radius checks, so a positive b0
        // shows that a real design came back.
        CHECK(d.section1.b0 > 0.0);
        CHECK(d.section2.b0 > 0.0);
    }
}

TEST_CASE("adjustment gain reference values") {
    CHECK(AdjustmentGain(0.0) == 1.0);
    // Decibels of amplitude: 10^(12/20) = 3.981, and -12 gives the reciprocal.
    CHECK(MatchesDigits(AdjustmentGain(12.0), 3.981071706, 10));
    CHECK(MatchesDigits(AdjustmentGain(-12.0), 0.2511886432, 10));
    CHECK(MatchesDigits(AdjustmentGain(0.1), 1.011579454, 10));
    // Approx scales epsilon by 1 + 10, which allows 1.1e-14, about six steps of a double near 10.
    CHECK(AdjustmentGain(20.0) == doctest::Approx(10.0).epsilon(1e-15));
}
