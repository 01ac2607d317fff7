// The envelope recurrence in its straightforward form, the history kept in
// the ring in memory frame by frame, exactly as the product's kernel must
// leave it: the yardstick that every form of the kernel (history in
// registers) matches bit for bit, for the tests and the benchmarks. Not in
// the product.
#pragma once

#include <cstdint>

#include "envelope.h"

uint32_t RunEnvelopeReferencePcm16(const EnvelopeJob& job, const int16_t* samples);
uint32_t RunEnvelopeReferenceFloat32(const EnvelopeJob& job, const float* samples);
