// The instruction floor of the envelope: each section's loop-carried chain
// is one multiply and two adds a frame (y1[n-1] times its coefficient, plus
// the partial sum, plus the last product), and stereo in one register has
// the same chain. This loop is exactly that chain and nothing else, in asm so
// that no compiler can shorten or lengthen it: no exact kernel can run a
// frame faster. (y converges to 1.0, so it stays a normal double.)
#pragma once

#include <cstdint>

namespace bench {

inline void RunFloor(uint32_t frames, double& y) {
    if (frames == 0) return;
    const double k = 0.5, p = 0.25, q = 0.25;
    uint32_t n = frames;
    __asm__ volatile(
        "1:\n\t"
        "mulsd %[k], %[y]\n\t"
        "addsd %[p], %[y]\n\t"
        "addsd %[q], %[y]\n\t"
        "dec %[n]\n\t"
        "jnz 1b\n\t"
        : [y] "+x"(y), [n] "+r"(n)
        : [k] "x"(k), [p] "x"(p), [q] "x"(q)
        : "cc");
}

}  // namespace bench
