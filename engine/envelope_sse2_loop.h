// The kernel's frame loop scheduled by hand in SSE2, for 32-bit x86: eight
// XMM registers hold exactly the section outputs' history (three registers
// each for y1 and y2, rotated by unrolling three frames, so no register
// moves), the running maximum and one temporary. The coefficients stay in
// memory as operands and the input history x[n-1], x[n-2] goes through three
// memory slots, all off the loop-carried chain. Left to the compiler, i686
// keeps part of the y2 history and the maximum in memory, and the store
// forwarding lands on the chain.
//
// The operations are those of the C++ loop in RunFast, in its order: the
// same products, summed left to right, "not less than" maximum as MAXPD
// (m, y). Included by envelope.cpp only.
#pragma once

// (x64 keeps the compiler's loop: with sixteen registers it was as fast.)
#if defined(__SSE2__) && defined(__i386__) && defined(__GNUC__)

#include <cstddef>
#include <cstdint>

#define VELNOR_ENVELOPE_SSE2_LOOP 1

namespace envelope_sse2 {

// Everything the loop reads or writes besides the samples, one 16-byte slot
// each (for mono only the low lane counts), at the byte offsets checked below.
struct alignas(16) LoopState {
    double b0[2], b1[2], b2[2], f1[2], f2[2];  //   0 ..  64
    double c0[2], c1[2], c2[2], g1[2], g2[2];  //  80 .. 144
    double absMask[2];                         // 160: all bits but the sign
    double x[3][2];                            // 176, 192, 208: x by frame index mod 3
    double a1[2], a2[2], e1[2], e2[2];         // 224 .. 272: y1, y2 at n-1, n-2
    double peak[2];                            // 288
};
// The loop addresses every field by these byte offsets.
static_assert(offsetof(LoopState, b0) == 0 && offsetof(LoopState, b1) == 16 && offsetof(LoopState, b2) == 32 &&
                  offsetof(LoopState, f1) == 48 && offsetof(LoopState, f2) == 64,
              "section 1 coefficients at 0, 16, 32, 48, 64");
static_assert(offsetof(LoopState, c0) == 80 && offsetof(LoopState, c1) == 96 && offsetof(LoopState, c2) == 112 &&
                  offsetof(LoopState, g1) == 128 && offsetof(LoopState, g2) == 144,
              "section 2 coefficients at 80, 96, 112, 128, 144");
static_assert(offsetof(LoopState, absMask) == 160 && offsetof(LoopState, x) == 176 &&
                  offsetof(LoopState, x[1]) == 192 && offsetof(LoopState, x[2]) == 208,
              "the mask at 160, x slots at 176, 192, 208");
static_assert(offsetof(LoopState, a1) == 224 && offsetof(LoopState, a2) == 240 && offsetof(LoopState, e1) == 256 &&
                  offsetof(LoopState, e2) == 272 && offsetof(LoopState, peak) == 288,
              "history at 224, 240, 256, 272, the peak at 288");

enum class Kind { StereoFloat, StereoPcm16, MonoFloat, MonoPcm16 };

// Input of one frame into xmm0, rectified: |x|, for 16-bit without the 2^-15
// (folded into b0..b2 by the caller).
#define VELNOR_LOAD_STEREO_FLOAT "movq (%[in]), %%xmm0\n\tcvtps2pd %%xmm0, %%xmm0\n\t"
// (16-bit stereo: |s| 2^16, each sample shuffled into the high half of a
// 32-bit lane, and 2^-31 folded.)
#define VELNOR_LOAD_STEREO_PCM16 \
    "movd (%[in]), %%xmm0\n\tpshuflw $0x72, %%xmm0, %%xmm0\n\tcvtdq2pd %%xmm0, %%xmm0\n\t"
#define VELNOR_LOAD_MONO_FLOAT "movss (%[in]), %%xmm0\n\tcvtss2sd %%xmm0, %%xmm0\n\t"
// CVTSI2SD keeps xmm0's high lane: without the PXOR it would wait for the
// previous frame's last product there, which puts the input on the chain.
#define VELNOR_LOAD_MONO_PCM16 \
    "movswl (%[in]), %[tmp]\n\tpxor %%xmm0, %%xmm0\n\tcvtsi2sdl %[tmp], %%xmm0\n\t"

// One frame. A, B: y1 at n-1, n-2; Y receives y1. E, F: y2 at n-1, n-2; Z
// receives y2. B and F are dead after the frame, so their last products are
// taken in place. XJ is this frame's x slot, XJ1 and XJ2 hold x[n-1], x[n-2].
// y1 = (((b1 x1 + b0 x) + b2 x2) + f1 a1) + f2 a2
// y2 = (((c1 a1 + c0 y1) + c2 a2) + g1 e1) + g2 e2
#define VELNOR_FRAME(LOAD, OP, A, B, Y, E, F, Z, XJ, XJ1, XJ2)                                        \
    LOAD "andpd 160(%[st]), %%xmm0\n\t"                                                             \
         "movapd %%xmm0, " XJ "(%[st])\n\t"                                                         \
         "mul" OP " 0(%[st]), %%xmm0\n\t"                                                           \
         "movapd 16(%[st]), %%" Y "\n\t"                                                            \
         "mul" OP " " XJ1 "(%[st]), %%" Y "\n\t"                                                    \
         "add" OP " %%xmm0, %%" Y "\n\t"                                                            \
         "movapd 32(%[st]), %%xmm0\n\t"                                                             \
         "mul" OP " " XJ2 "(%[st]), %%xmm0\n\t"                                                     \
         "add" OP " %%xmm0, %%" Y "\n\t"                                                            \
         "movapd %%" A ", %%xmm0\n\t"                                                               \
         "mul" OP " 48(%[st]), %%xmm0\n\t"                                                          \
         "add" OP " %%xmm0, %%" Y "\n\t"                                                            \
         "movapd %%" B ", %%xmm0\n\t"                                                               \
         "mul" OP " 64(%[st]), %%xmm0\n\t"                                                          \
         "add" OP " %%xmm0, %%" Y "\n\t"                                                            \
         "movapd %%" A ", %%" Z "\n\t"                                                              \
         "mul" OP " 96(%[st]), %%" Z "\n\t"                                                         \
         "movapd %%" Y ", %%xmm0\n\t"                                                               \
         "mul" OP " 80(%[st]), %%xmm0\n\t"                                                          \
         "add" OP " %%xmm0, %%" Z "\n\t"                                                            \
         "mul" OP " 112(%[st]), %%" B "\n\t"                                                        \
         "add" OP " %%" B ", %%" Z "\n\t"                                                           \
         "movapd %%" E ", %%xmm0\n\t"                                                               \
         "mul" OP " 128(%[st]), %%xmm0\n\t"                                                         \
         "add" OP " %%xmm0, %%" Z "\n\t"                                                            \
         "mul" OP " 144(%[st]), %%" F "\n\t"                                                        \
         "add" OP " %%" F ", %%" Z "\n\t"                                                           \
         "max" OP " %%" Z ", %%xmm1\n\t"                                                            \
         "add %[stride], %[in]\n\t"

// Frame positions 0, 1, 2 of the unrolled loop. Position 0 reads a1, a2 from
// xmm2, xmm3 and e1, e2 from xmm5, xmm6; each frame's outputs go to the
// registers that the frame two back last read.
#define VELNOR_LOOP(LOAD, OP)                                                                  \
    "movapd 288(%[st]), %%xmm1\n\t"                                                          \
    "cmp $1, %[entry]\n\t"                                                                   \
    "je 1f\n\t"                                                                              \
    "cmp $2, %[entry]\n\t"                                                                   \
    "je 2f\n\t"                                                                              \
    "movapd 224(%[st]), %%xmm2\n\tmovapd 240(%[st]), %%xmm3\n\t"                             \
    "movapd 256(%[st]), %%xmm5\n\tmovapd 272(%[st]), %%xmm6\n\t"                             \
    "jmp 10f\n"                                                                              \
    "1:\n\t"                                                                                 \
    "movapd 224(%[st]), %%xmm4\n\tmovapd 240(%[st]), %%xmm2\n\t"                             \
    "movapd 256(%[st]), %%xmm7\n\tmovapd 272(%[st]), %%xmm5\n\t"                             \
    "jmp 11f\n"                                                                              \
    "2:\n\t"                                                                                 \
    "movapd 224(%[st]), %%xmm3\n\tmovapd 240(%[st]), %%xmm4\n\t"                             \
    "movapd 256(%[st]), %%xmm6\n\tmovapd 272(%[st]), %%xmm7\n\t"                             \
    "jmp 12f\n"                                                                              \
    ".p2align 4\n"                                                                           \
    "10:\n\t" VELNOR_FRAME(LOAD, OP, "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "176", "208", "192") \
    "11:\n\t" VELNOR_FRAME(LOAD, OP, "xmm4", "xmm2", "xmm3", "xmm7", "xmm5", "xmm6", "192", "176", "208") \
    "12:\n\t" VELNOR_FRAME(LOAD, OP, "xmm3", "xmm4", "xmm2", "xmm6", "xmm7", "xmm5", "208", "192", "176") \
    "cmp %[end], %[in]\n\t"                                                                  \
    "jne 10b\n\t"                                                                            \
    "movapd %%xmm2, 224(%[st])\n\tmovapd %%xmm3, 240(%[st])\n\t"                             \
    "movapd %%xmm5, 256(%[st])\n\tmovapd %%xmm6, 272(%[st])\n\t"                             \
    "movapd %%xmm1, 288(%[st])\n\t"

// Runs `count` (at least 1) frames from `in`, `strideBytes` apart. On entry
// the state holds a1, a2, e1, e2, the peak, and x[n-1], x[n-2] in slots
// (entry + 2) % 3 and (entry + 1) % 3, where entry = (3 - count % 3) % 3;
// on return the same for the next frame, with x[n-1], x[n-2] in slots 2, 1.
template <Kind kKind>
inline void RunLoop(LoopState& st, const void* in, size_t strideBytes, size_t count, unsigned entry) {
    const char* p = static_cast<const char*>(in);
    const char* const end = p + count * strideBytes;
    int tmp;
    (void)tmp;
    if constexpr (kKind == Kind::StereoFloat) {
        __asm__ volatile(VELNOR_LOOP(VELNOR_LOAD_STEREO_FLOAT, "pd")
                         : [in] "+r"(p)
                         : [st] "r"(&st), [stride] "r"(strideBytes), [end] "r"(end), [entry] "r"(entry)
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
    } else if constexpr (kKind == Kind::StereoPcm16) {
        __asm__ volatile(VELNOR_LOOP(VELNOR_LOAD_STEREO_PCM16, "pd")
                         : [in] "+r"(p)
                         : [st] "r"(&st), [stride] "r"(strideBytes), [end] "r"(end), [entry] "r"(entry)
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
    } else if constexpr (kKind == Kind::MonoFloat) {
        __asm__ volatile(VELNOR_LOOP(VELNOR_LOAD_MONO_FLOAT, "sd")
                         : [in] "+r"(p)
                         : [st] "r"(&st), [stride] "r"(strideBytes), [end] "r"(end), [entry] "r"(entry)
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
    } else {
        __asm__ volatile(VELNOR_LOOP(VELNOR_LOAD_MONO_PCM16, "sd")
                         : [in] "+r"(p), [tmp] "=&r"(tmp)
                         : [st] "r"(&st), [stride] "r"(strideBytes), [end] "r"(end), [entry] "r"(entry)
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
    }
}

#undef VELNOR_LOAD_STEREO_FLOAT
#undef VELNOR_LOAD_STEREO_PCM16
#undef VELNOR_LOAD_MONO_FLOAT
#undef VELNOR_LOAD_MONO_PCM16
#undef VELNOR_FRAME
#undef VELNOR_LOOP

}  // namespace envelope_sse2

#endif
