// The envelope at rest: a buffer of digital silence on a state that zero
// input keeps as it is needs no filter arithmetic. Included by envelope.cpp.
#pragma once

#include <cstdint>

#include "envelope.h"

namespace envelope_detail {

// When every metered sample of the buffer is zero and each metered channel's
// state is a fixed point of the recurrence under zero input (or is below
// kRestThreshold, and is then set to zero, the fixed point that every
// design here has), writes the entries, the ring and its position as the
// recurrence would and returns true. Otherwise returns false and changes
// nothing.
bool RunAtRest(const EnvelopeJob& job, const int16_t* samples, uint32_t& written);
bool RunAtRest(const EnvelopeJob& job, const float* samples, uint32_t& written);

// 2^-600. Why a state below it may be set to zero on a silent buffer:
// - no entry can show it: with zero input the envelope stays of the order of
//   the state (the filter is stable), far below the smallest float (2^-149),
//   so every entry narrows to +0.0f either way; and no envelope value is -0.0
//   (the rectified input is +0.0, so section 1's first sum is +0.0 and so
//   section 2's), so no maximum can be -0.0 either;
// - nothing later can show it: the first frame whose input is not zero
//   brings b0 |x| >= about 2^-149 * 2^-61 (the smallest float, the smallest
//   b0 of any rate below 2^32 Hz) into sums of terms of one sign (the input
//   coefficients and the first feedback term are positive), and each of the
//   two frames in which the old state is still read adds its products to a
//   sum whose half unit in the last place is more than 2^-600 times any
//   coefficient: they add nothing. From the third frame on the state is
//   made only of the new frames' values, the same bits either way.
// So a silent stream never decays into subnormal doubles (which run several
// times slower), and the entries are those of the full recurrence.
constexpr double kRestThreshold = 2.409919865102884e-181;  // 2^-600

}  // namespace envelope_detail
