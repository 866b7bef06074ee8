#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "drifttensor/curve.hpp"

namespace {

// Refuses to start the second thread, as pthread_create does without resources.
struct RefuseSecond {
    template <class F>
    std::thread operator()(std::size_t i, F&& f) const {
        if (i == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::forward<F>(f));
    }
};

}  // namespace

TEST(WriteCurve, RefusedThreadNamesNThreadsWithoutPeriod) {
    const std::int64_t T = 40;
    const std::vector<double> S(3 * T, 1.0);
    std::vector<double> out(9 * T, 0.0);
    try {
        drifttensor::write_curve({S.data(), S.data() + T, S.data() + 2 * T}, T, 1,
                                 drifttensor::balanced_lag_ranges(T, 4), 4, out.data(), RefuseSecond());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string reason = std::make_error_code(std::errc::resource_unavailable_try_again).message();
        EXPECT_EQ(std::string(e.what()), "Could not start a worker thread (n_threads = 4): " + reason);
    }
}
