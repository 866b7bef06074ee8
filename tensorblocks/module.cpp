// Python module definition of tensorblocks.
#include <pybind11/pybind11.h>

#include "tensorblocks/blocks.hpp"

namespace py = pybind11;

// Exposes the three entry functions under their C++ names, with keyword names taken from the
// py::arg lists.
PYBIND11_MODULE(tensorblocks, m) {
    // With T = 100 and a largest lag of 30, origin_count is 70, so the edges must lie in 0..70.
    m.doc() = "Block-averaged MSD/cMSD tensor curves for block covariance / MCMC (origin_count = T - lag_max).";
    m.def("msd_block_tensor", &tensorblocks::msd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
          "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs.");
    // Takes the same arguments as msd_block_tensor.
    m.def("cmsd_block_tensor", &tensorblocks::cmsd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
          "Computes sum_pos internally (O(T*N)); prefer cmsd_block_tensor_sumpos when available.");
    // N_sel arrives as a Python int converted to std::int64_t.
    m.def("cmsd_block_tensor_sumpos", &tensorblocks::cmsd_block_tensor_sumpos, py::arg("sum_pos"), py::arg("N_sel"),
          py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor from precomputed sum_pos.\n"
          "sum_pos must be (T,3) C-contiguous, unwrapped sum of positions for selected atoms.");
}
