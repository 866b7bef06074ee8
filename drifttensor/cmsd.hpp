// Entry functions of the collective MSD tensor module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace drifttensor {

namespace py = pybind11;

using Result = py::array_t<double, py::array::c_style>;

// Row k holds lag start_lag + k for lags up to min(stop_lag, T); a range empty after clipping
// returns zero rows.
Result cmsd_tensor(const py::array& pos, std::int64_t start_lag, std::int64_t stop_lag);
// Returns T rows, row 0 zero.
Result cmsd_tensor_sumpos(const py::array& sum_pos, std::int64_t N_sel, std::int64_t n_threads);
// Unnormalised sums over later frames in [start_t1, stop_t1).
Result cmsd_t1_partial_sumpos(const py::array& sum_pos, std::int64_t start_t1, std::int64_t stop_t1);

}  // namespace drifttensor
