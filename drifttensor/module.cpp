// Python module definition of drifttensor.
#include <pybind11/pybind11.h>

#include "drifttensor/cmsd.hpp"

namespace py = pybind11;

// Registers three kernels under the module name drifttensor. The py::arg names become each
// function's Python keyword names, in the order the C++ parameters are declared.
PYBIND11_MODULE(drifttensor, m) {
    m.doc() = "Collective MSD tensor kernels";
    m.def("cmsd_tensor", &drifttensor::cmsd_tensor, py::arg("pos"), py::arg("start_lag"), py::arg("stop_lag"),
          "Compute cMSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) float64.");
    // n_threads has no default here, so Python callers must always pass it, unlike the two other
    // functions, which take no thread count.
    m.def("cmsd_tensor_sumpos", &drifttensor::cmsd_tensor_sumpos, py::arg("sum_pos"), py::arg("N_sel"),
          py::arg("n_threads"),
          "Compute the full cMSD tensor curve for lags 0..T-1 from precomputed sum_pos (T,3) on worker threads, "
          "returning (T,3,3) float64.");
    m.def("cmsd_t1_partial_sumpos", &drifttensor::cmsd_t1_partial_sumpos, py::arg("sum_pos"), py::arg("start_t1"),
          py::arg("stop_t1"),
          "Compute partial numerator sums over a slice of t1 for cMSD, given precomputed sum_pos (T,3). Returns "
          "(stop_t1,3,3) float64.");
}
