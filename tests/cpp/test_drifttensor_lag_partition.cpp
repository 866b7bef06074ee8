/*
 * Pins down how balanced_lag_ranges splits lags 0..T-1 into contiguous half-open ranges, one per
 * worker, balanced by the pair count T - l of each lag l. It covers worked splits, the
 * single-range cases, the partition rules over many sizes and the rule for where each cut falls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drifttensor/lag_partition.hpp"

using drifttensor::balanced_lag_ranges;
using drifttensor::LagRange;

TEST(BalancedLagRanges, WorkedValues) {
    // For T = 10, n = 3 the total over lags 1..9 is 45 and the running counts are 9, 17, 24, 30,
    // 35. The last lag within 15 is 1 and the last within 30 is 4, so the cuts fall at 2 and 5.
    EXPECT_EQ(balanced_lag_ranges(10, 3), (std::vector<LagRange>{{0, 2}, {2, 5}, {5, 10}}));
    EXPECT_EQ(balanced_lag_ranges(100, 4), (std::vector<LagRange>{{0, 14}, {14, 30}, {30, 50}, {50, 100}}));
    EXPECT_EQ(balanced_lag_ranges(10, 9), (std::vector<LagRange>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6},
                                                                  {6, 7}, {7, 8}, {8, 10}}));
}

TEST(BalancedLagRanges, SingleRangeForOneWorkerOrShortCurve) {
    EXPECT_EQ(balanced_lag_ranges(10, 1), (std::vector<LagRange>{{0, 10}}));
    EXPECT_EQ(balanced_lag_ranges(1, 5), (std::vector<LagRange>{{0, 1}}));
}

TEST(BalancedLagRanges, PartitionProperties) {
    for (std::int64_t T : {3, 4, 5, 7, 16, 97, 1000, 20000, 123457}) {
        for (std::int64_t n = 2; n <= T - 1 && n <= 70; ++n) {
            const auto r = balanced_lag_ranges(T, n);
            ASSERT_EQ(static_cast<std::int64_t>(r.size()), n) << T << " " << n;
            EXPECT_EQ(r.front().first, 0);
            EXPECT_EQ(r.back().second, T);
            for (std::size_t j = 0; j < r.size(); ++j) {
                EXPECT_LT(r[j].first, r[j].second);
                if (j > 0) EXPECT_EQ(r[j].first, r[j - 1].second);
            }
        }
    }
}

TEST(BalancedLagRanges, CutsAtCumulativeShare) {
    // Range i - 1 ends at the last lag whose cumulative pair count from lag 1
    // does not exceed i / n of the total.
    const std::int64_t T = 5000, n = 7;
    const auto r = balanced_lag_ranges(T, n);
    const double W = 0.5 * double(T - 1) * double(T);
    for (std::int64_t i = 1; i < n; ++i) {
        const std::int64_t c = r[i].first - 1;  // last lag of range i - 1
        // F sums T - l for l = 1..c, the pairs of all lags up to c; W is the same sum taken up to
        // T - 1.
        const double F = double(c) * double(T) - 0.5 * double(c) * double(c + 1);
        const double Fnext = F + double(T - c - 1);
        EXPECT_LE(F, W * double(i) / double(n));
        EXPECT_GT(Fnext, W * double(i) / double(n));
    }
}

TEST(BalancedLagRanges, EveryLagAlone) {
    const auto r = balanced_lag_ranges(6, 5);
    // Equality goes to the earlier range: for T = 6 the shares are 3, 6, 9, 12 and the running
    // counts are 5, 9, 12, so lags 2 and 3 close ranges exactly at 9 and 12.
    EXPECT_EQ(r, (std::vector<LagRange>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}}));
}
