// Partition of the lags 0 .. T-1 into n contiguous ranges of nearly equal
// work, where lag L costs T - L origin pairs. Pure C++ (unit-tested).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace drifttensor {

using LagRange = std::pair<std::int64_t, std::int64_t>;  // [lo, hi)

// Bound i is one past the last lag at which the cumulative pair count from
// lag 1 stays within i/n of the total: the root of the quadratic, in long
// double so that T up to ~1e9 cuts exactly.
inline std::vector<LagRange> balanced_lag_ranges(std::int64_t T, std::int64_t n) {
    const std::int64_t np = std::min(n, std::max<std::int64_t>(T, 1));
    std::vector<LagRange> ranges;
    if (np <= 1 || T <= 1) {
        ranges.emplace_back(0, T);
        return ranges;
    }
    const long double Tl = static_cast<long double>(T);
    const long double W = ((Tl - 1.0L) * Tl) * 0.5L;
    const long double b = (Tl + Tl) - 1.0L;
    const long double b2 = b * b;
    const long double npl = static_cast<long double>(np);

    std::vector<std::int64_t> bounds;
    bounds.reserve(static_cast<std::size_t>(np) + 1);
    bounds.push_back(0);
    for (std::int64_t i = 1; i < np; ++i) {
        const long double t = ((static_cast<long double>(i) * W) / npl) * 8.0L;
        const long double d = b2 - t;
        const long double e = d >= 0.0L ? sqrtl(d) : 0.0L;
        // (b - e) / 2 + 1 lies in [1, T + 1), so the conversion is in range.
        const std::int64_t g = static_cast<std::int64_t>(floorl((b - e) * 0.5L + 1.0L));
        const std::int64_t c = std::min(std::max(g, bounds.back() + 1), T - np + i);
        bounds.push_back(c);
    }
    bounds.push_back(T);
    for (std::size_t j = 1; j < bounds.size(); ++j)
        if (bounds[j - 1] < bounds[j]) ranges.emplace_back(bounds[j - 1], bounds[j]);
    return ranges;
}

}  // namespace drifttensor
