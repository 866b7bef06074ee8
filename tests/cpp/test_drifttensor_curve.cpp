#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "drifttensor/curve.hpp"

namespace {

// Starts the first k threads, then refuses as pthread_create does without
// resources.
struct RefuseAfter {
    std::size_t k;
    template <class F>
    std::thread operator()(std::size_t i, F&& f) const {
        if (i >= k) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::forward<F>(f));
    }
};

}  // namespace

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
