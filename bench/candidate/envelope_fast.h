// The envelope kernel with the per-channel history in registers: both metered
// channels share one SSE2 register of two doubles, so a stereo frame costs the
// loop-carried chain of one channel. Same entries, ring and position as the
// memory-ring form, bit for bit.
#pragma once

#include <cstdint>

#include "envelope.h"

uint32_t RunEnvelopeFastPcm16(const EnvelopeJob& job, const int16_t* samples);
uint32_t RunEnvelopeFastFloat32(const EnvelopeJob& job, const float* samples);
