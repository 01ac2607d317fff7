// Ratios to the limit measured in pairs: short stretches of the limit and of
// the loop under test run back to back, so that a change of the machine's
// load meets both, and the median of the pairs' ratios. (Ratios of medians
// taken minutes apart moved by tens of per cent on a shared machine.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "floor.h"

namespace bench {

// The limit: the instruction floor (floor.h), one call per buffer.
struct LimitRunner {
    double y = 0.0;
    __attribute__((noinline)) void operator()(uint32_t frames) { RunFloor(frames, y); }
};

// Frames per second of body(frames) over one stretch of at least minSeconds.
template <class Body>
double StretchRate(uint32_t frames, double minSeconds, Body& body) {
    using Clock = std::chrono::steady_clock;
    uint64_t done = 0;
    const Clock::time_point t0 = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 8; ++i, done += frames) body(frames);
        elapsed = Clock::now() - t0;
    } while (elapsed.count() < minSeconds);
    return double(done) / elapsed.count();
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Paired {
    double fps, limitFps, ratio;  // medians
};

template <class Body>
Paired MeasurePaired(uint32_t frames, int pairs, double minSeconds, Body& body, LimitRunner& limit) {
    std::vector<double> rates, limits, ratios;
    for (int i = 0; i < pairs; ++i) {
        const double l = StretchRate(frames, minSeconds, limit);
        const double b = StretchRate(frames, minSeconds, body);
        limits.push_back(l);
        rates.push_back(b);
        ratios.push_back(b / l);
    }
    return {Median(rates), Median(limits), Median(ratios)};
}

}  // namespace bench
