// Single-thread structure-factor kernels over a frame range. Called with the
// interpreter lock held; they create their own zero-filled (ssf_sum, k_count)
// arrays, release the lock for the frame loop and return with it held. The
// wave vectors (and shell ids) come from the call's own copies, made once by
// the dispatch template and shared by every chunk.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "kshellfac/kernel_common.hpp"

namespace kshellfac {

namespace py = pybind11;

template <class Real>
py::tuple ssf_shell_static_kernel(const py::buffer_info& posA, const py::buffer_info& posB, const WaveVectors& k,
                                  bool same, std::int64_t start, std::int64_t stop, std::int32_t nbins);

template <class Real>
py::tuple ssf_shell_varcell_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                   const py::buffer_info& cell, const WaveVectors& k, double k_min, double k_max,
                                   double dk_shell, bool same, std::int64_t start, std::int64_t stop,
                                   std::int32_t nbins);

extern template py::tuple ssf_shell_static_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                         const WaveVectors&, bool, std::int64_t, std::int64_t,
                                                         std::int32_t);
extern template py::tuple ssf_shell_static_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                          const WaveVectors&, bool, std::int64_t, std::int64_t,
                                                          std::int32_t);
extern template py::tuple ssf_shell_varcell_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                          const py::buffer_info&, const WaveVectors&, double,
                                                          double, double, bool, std::int64_t, std::int64_t,
                                                          std::int32_t);
extern template py::tuple ssf_shell_varcell_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                           const py::buffer_info&, const WaveVectors&, double,
                                                           double, double, bool, std::int64_t, std::int64_t,
                                                           std::int32_t);

}  // namespace kshellfac
