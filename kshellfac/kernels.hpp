// Single-thread structure-factor kernels over a frame range. Called with the
// interpreter lock held; they create their own zero-filled (ssf_sum, k_count)
// arrays, release the lock for the frame loop and return with it held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace kshellfac {

namespace py = pybind11;

template <class Real>
py::tuple ssf_shell_static_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                  const py::buffer_info& k_int, const py::buffer_info& shell_id, bool same,
                                  std::int64_t start, std::int64_t stop, std::int32_t nbins);

template <class Real>
py::tuple ssf_shell_varcell_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                   const py::buffer_info& cell, const py::buffer_info& k_int, double k_min,
                                   double k_max, double dk_shell, bool same, std::int64_t start,
                                   std::int64_t stop, std::int32_t nbins);

extern template py::tuple ssf_shell_static_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                         const py::buffer_info&, const py::buffer_info&, bool,
                                                         std::int64_t, std::int64_t, std::int32_t);
extern template py::tuple ssf_shell_static_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                          const py::buffer_info&, const py::buffer_info&, bool,
                                                          std::int64_t, std::int64_t, std::int32_t);
extern template py::tuple ssf_shell_varcell_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                          const py::buffer_info&, const py::buffer_info&, double,
                                                          double, double, bool, std::int64_t, std::int64_t,
                                                          std::int32_t);
extern template py::tuple ssf_shell_varcell_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                           const py::buffer_info&, const py::buffer_info&, double,
                                                           double, double, bool, std::int64_t, std::int64_t,
                                                           std::int32_t);

}  // namespace kshellfac
