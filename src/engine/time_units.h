// Time arithmetic shared by the converter and the worker: 100 ns ticks in records
// (kTicksPerSecond), seconds (double) at the host interfaces.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "tolva/records.h"

// Truncation toward zero that saturates instead of overflowing: host values (clip times,
// frame rates) may be huge, infinite or NaN, and a plain cast of those is undefined.
inline int64_t TruncToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

inline uint64_t TruncToUint64(double value) {
    if (std::isnan(value) || value <= 0.0) {
        return 0;
    }
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}
