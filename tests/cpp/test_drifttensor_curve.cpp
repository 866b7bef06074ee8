/*
 * Checks that write_curve gives byte-identical output for the same sum columns and lag ranges
 * whether every range may get a thread or a RefuseAfter policy turns some down, so refused ranges
 * must be computed on the calling thread.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "drifttensor/curve.hpp"
#include "tests/cpp/refuse_after.hpp"

TEST(WriteCurve, RefusedRangesRunOnTheCallingThreadWithTheSameBits) {
    const std::int64_t T = 40;
    std::vector<double> S(3 * T);
    for (std::int64_t i = 0; i < 3 * T; ++i) S[i] = 0.37 * static_cast<double>(i * i % 11) - 1.1;
    const drifttensor::SumColumns cols{S.data(), S.data() + T, S.data() + 2 * T};
    const auto ranges = drifttensor::balanced_lag_ranges(T, 4);
    std::vector<double> all(9 * T, 0.0);
    drifttensor::write_curve(cols, T, 3, ranges, all.data());
    for (std::size_t k : {0, 1, 3}) {  // with 0 not one thread starts
        std::vector<double> out(9 * T, 0.0);
        drifttensor::write_curve(cols, T, 3, ranges, out.data(), RefuseAfter{k});
        EXPECT_EQ(std::memcmp(out.data(), all.data(), out.size() * sizeof(double)), 0) << k;
    }
}
