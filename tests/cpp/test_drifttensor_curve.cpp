#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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

TEST(WriteCurve, RefusedRangesRunOnTheCallingThreadAndNoneStartingNamesNThreads) {
    const std::int64_t T = 40;
    std::vector<double> S(3 * T);
    for (std::int64_t i = 0; i < 3 * T; ++i) S[i] = 0.37 * static_cast<double>(i * i % 11) - 1.1;
    const drifttensor::SumColumns cols{S.data(), S.data() + T, S.data() + 2 * T};
    const auto ranges = drifttensor::balanced_lag_ranges(T, 4);
    std::vector<double> all(9 * T, 0.0);
    drifttensor::write_curve(cols, T, 3, ranges, 4, all.data());
    for (std::size_t k : {1, 3}) {
        std::vector<double> out(9 * T, 0.0);
        drifttensor::write_curve(cols, T, 3, ranges, 4, out.data(), RefuseAfter{k});
        EXPECT_EQ(std::memcmp(out.data(), all.data(), out.size() * sizeof(double)), 0) << k;
    }
    std::vector<double> out(9 * T, 0.0);
    try {
        drifttensor::write_curve(cols, T, 3, ranges, 4, out.data(), RefuseAfter{0});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string reason = std::make_error_code(std::errc::resource_unavailable_try_again).message();
        EXPECT_EQ(std::string(e.what()), "Could not start a worker thread (n_threads = 4): " + reason);
    }
}
