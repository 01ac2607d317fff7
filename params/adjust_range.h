// The meter adjustment's range in dB, shared by every way a value comes in:
// the setters, a loaded stream, a preset and the stored per-user default.
#pragma once

constexpr double kMinAdjustDb = -12.0;
constexpr double kMaxAdjustDb = 12.0;

// NaN passes through unchanged; callers refuse it before clamping.
inline double ClampAdjust(double db) {
    if (db < kMinAdjustDb) return kMinAdjustDb;
    if (db > kMaxAdjustDb) return kMaxAdjustDb;
    return db;
}
