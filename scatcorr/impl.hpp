// Bound entries and the per-element-type computation templates.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace scatcorr {

namespace py = pybind11;

// C-contiguous, forced-cast conversion. Alignment is requested as well: an
// unaligned view (e.g. from a byte buffer at an odd offset) would otherwise
// reach the kernels uncopied.
inline constexpr int kConvFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// Arrays converted with these flags are C-contiguous, cast to T and aligned, so the kernels can
// index their raw data with plain row-major strides and never see a strided or misaligned view.
template <class T>
using conv_array = py::array_t<T, kConvFlags>;

// Rejects bad shapes, mismatched frame counts, sizes above the int32 range and empty T, NA or NQ,
// then returns the (T, nbins) sums, the (T, nbins) sample counts and the (T,) pair counts. With
// cell_static set, shell_id is required and cell[0] must be invertible. Instances exist for float
// and double only.
template <class E>
py::tuple isf_self_impl(const conv_array<E>& posA_unwrap, const conv_array<double>& cell,
                        const conv_array<std::int32_t>& q_int, const py::object& shell_id, double q_min,
                        double q_max, double dq_shell, std::int32_t nbins, std::int32_t n_threads,
                        const conv_array<std::int32_t>& t1_slices, bool cell_static);

// Adds to the self checks that posB and posA_unwrap have posA's frame count, that posA_unwrap has
// posA's atom count, and that same=True needs equal atom counts.
template <class E>
py::tuple isf_distinct_impl(const conv_array<E>& posA, const conv_array<E>& posB, const conv_array<E>& posA_unwrap,
                            const conv_array<double>& cell, const conv_array<std::int32_t>& q_int,
                            const py::object& shell_id, double q_min, double q_max, double dq_shell,
                            std::int32_t nbins, bool same, std::int32_t n_threads,
                            const conv_array<std::int32_t>& t1_slices, bool cell_static);

// Bound as isf_self with the same argument order as isf_self_impl.
py::tuple isf_self(const py::array& posA_unwrap, const py::array& cell, const py::array& q_int,
                   const py::object& shell_id, double q_min, double q_max, double dq_shell, std::int32_t nbins,
                   std::int32_t n_threads, const py::array& t1_slices, bool cell_static);

// Bound as isf_distinct with the same argument order as isf_distinct_impl.
py::tuple isf_distinct(const py::array& posA, const py::array& posB, const py::array& posA_unwrap,
                       const py::array& cell, const py::array& q_int, const py::object& shell_id, double q_min,
                       double q_max, double dq_shell, std::int32_t nbins, bool same, std::int32_t n_threads,
                       const py::array& t1_slices, bool cell_static);

}  // namespace scatcorr
