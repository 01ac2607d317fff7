// What the libFuzzer targets share: a property check that names its line
// before the fuzzer records the input, and heap copies of exactly the bytes
// code under test may touch, so that AddressSanitizer sees any read past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define Check(ok) \
    do { \
        if (!(ok)) { \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #ok); \
            std::abort(); \
        } \
    } while (0)

// An empty copy still gets one byte, so that its pointer is a real one.
inline std::unique_ptr<uint8_t[]> Exact(const uint8_t* data, size_t n) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(p.get(), data, n);
    return p;
}
