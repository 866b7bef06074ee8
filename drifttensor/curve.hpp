// Rows of the cMSD tensor curve from summed-position columns, on the calling
// thread or one worker per lag range. Pure C++ (unit-tested).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/disp_tensor.hpp"
#include "common/workers.hpp"
#include "drifttensor/lag_kernel.hpp"
#include "drifttensor/lag_partition.hpp"

namespace drifttensor {

// Writes the normalised tensors of lags [lo, hi) over all origins; lag L goes
// to row L - first_lag of out. Lag 0 is left untouched (zero).
inline void write_curve_rows(const SumColumns& S, std::int64_t T, std::int64_t lo, std::int64_t hi,
                             std::int64_t n_norm, double* out, std::int64_t first_lag) {
    for_each_lag_sums(S, lo, hi, 0, T, [&](std::int64_t L, const TensorSums& s) {
        mdcore::store_tensor(s, mdcore::tensor_factor(n_norm, T - L), out + 9 * (L - first_lag));
    });
}

// Rows 0 .. T-1 of the curve into out: on the calling thread when there is at
// most one range, else one worker per range (at most max_threads, which then
// take the ranges in turn), each writing only its own rows. A range whose
// thread the system refuses runs on the calling thread, every range in turn
// when not one thread starts.
template <class Starter = mdcore::ThreadStarter>
void write_curve(const SumColumns& S, std::int64_t T, std::int64_t n_norm, const std::vector<LagRange>& ranges,
                 double* out, const Starter& start = Starter(),
                 std::size_t max_threads = static_cast<std::size_t>(-1)) {
    if (ranges.size() <= 1) {
        write_curve_rows(S, T, 0, T, n_norm, out, 0);
        return;
    }
    mdcore::run_workers(ranges.size(), [&](std::size_t i, bool) {
        write_curve_rows(S, T, ranges[i].first, ranges[i].second, n_norm, out, 0);
    }, start, max_threads);
}

}  // namespace drifttensor
