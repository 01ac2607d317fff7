// The envelope kernel, the 60 Hz snapshot grid and the readout index: the
// metering arithmetic without any platform dependency, so it is tested and
// benchmarked natively and can be replaced by a faster kernel that keeps the
// same results bit for bit.
#pragma once

#include <cstdint>

#include "ballistics.h"

// One 60 Hz snapshot: the largest envelope value of channel 0 and 1 since
// the previous snapshot, linear full scale, without the adjustment gain.
struct LevelSnapshotEntry {
    float left;
    float right;
};

enum : int {
    kEnvelopeRingSize = 64,  // doubles in the state ring shared by both channels
    kEnvelopeRingMask = kEnvelopeRingSize - 1,
    kSlotsPerChannel = 9,    // x, y1, y2, each at n-2, n-1, n
    kSnapshotsPerSecond = 60
};

// Number of snapshots of a buffer: ceil(60 N / fs), evaluated as
// (fs - 1 + 60 N) / fs in unsigned 32-bit arithmetic. A rate of 0 gives 0.
uint32_t SnapshotEntryCount(uint32_t frames, uint32_t sampleRateHz);

// What one call of the kernel works on. The ring and its position belong to
// the caller and carry over from call to call; the tick grid and the running
// maxima start afresh in every call.
struct EnvelopeJob {
    const BiquadCoeffs* section1;
    const BiquadCoeffs* section2;
    double* ring;              // kEnvelopeRingSize doubles
    int* ringPos;              // 0 .. 63
    uint32_t frames;
    uint32_t channels;         // interleaved channels; only 0 and 1 are metered
    uint32_t sampleRateHz;     // at least 1 when frames and channels are nonzero
    LevelSnapshotEntry* entries;  // room for entryCount entries (may be null if 0)
    uint32_t entryCount;
};

// Rectifies channels 0 and 1 of every frame, runs each through the two
// sections (direct form I, in the ring) and writes the per-tick maxima.
// Returns the number of entries written. 16-bit samples are scaled by 2^-15;
// a float sample that is not finite (NaN, an infinity) is read as full scale
// (1.0), so nothing non-finite enters the ring or the entries, and an entry
// is held at FLT_MAX where the envelope of the largest floats overshoots it.
//
// A whole buffer of silence (every metered sample zero) on a state that zero
// input leaves as it is costs no filter arithmetic. A state so small that no
// entry can show it (below 2^-600: far below the smallest float, and absorbed
// by the first sample that is not zero) is set to zero at such a buffer, so
// the envelope never decays into subnormal doubles: the entries stay the
// recurrence's bit for bit, and so does the ring from the third frame of
// sound on; until then its resting values read 0.0 (envelope_rest.h).
uint32_t RunEnvelopePcm16(const EnvelopeJob& job, const int16_t* samples);
uint32_t RunEnvelopeFloat32(const EnvelopeJob& job, const float* samples);

// The kernel's forms by instruction set, with the same results bit for bit.
// RunEnvelope* run the fastest one this CPU and OS run; the tests and the
// benchmarks run each form by name. A form that is not available runs as SSE2.
enum class EnvelopeForm { Sse2, Avx };
bool EnvelopeFormAvailable(EnvelopeForm form);
EnvelopeForm FastestEnvelopeForm();
uint32_t RunEnvelopePcm16With(EnvelopeForm form, const EnvelopeJob& job, const int16_t* samples);
uint32_t RunEnvelopeFloat32With(EnvelopeForm form, const EnvelopeJob& job, const float* samples);

// Index of the snapshot to show: whole 1/60 s periods since the stamp,
// (elapsed * 60) / frequency truncated toward zero, clamped to the entries.
// Returns -1 when there is no entry to show.
int32_t ReadoutIndex(int64_t elapsedCounts, int64_t countsPerSecond, int32_t entryCount);
