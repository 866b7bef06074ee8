// Entry functions of the block-averaged displacement tensor module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace tensorblocks {

namespace py = pybind11;

using Result = py::array_t<double, py::array::c_style>;

// MSD tensor per lag and block from positions, lags and block edges; the result is a C-ordered
// float64 array.
Result msd_block_tensor(const py::array& pos, const py::array& lags, const py::array& edges);
// Same inputs as msd_block_tensor, giving the cMSD tensor.
Result cmsd_block_tensor(const py::array& pos, const py::array& lags, const py::array& edges);
// cMSD tensor from precomputed position sums over N_sel atoms.
Result cmsd_block_tensor_sumpos(const py::array& sum_pos, std::int64_t N_sel, const py::array& lags,
                                const py::array& edges);

}  // namespace tensorblocks
