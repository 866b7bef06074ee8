// Python-facing entry functions: argument checks in fixed order, then the
// float or double instance.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace kshellfac {

namespace py = pybind11;

// Buffers are read in place, so strides must be exactly those of a C-ordered
// array of the reported shape and item size.
void require_c_contiguous(const py::buffer_info& buf, const std::string& name);

py::tuple ssf_shell_static(const py::array& posA, const py::array& posB, const py::array& k_int,
                           const py::array& shell_id, bool same, std::int64_t start, std::int64_t stop,
                           std::int32_t nbins, std::int64_t n_threads);

py::tuple ssf_shell_varcell(const py::array& posA, const py::array& posB, const py::array& cell,
                            const py::array& k_int, double k_min, double k_max, double dk_shell, bool same,
                            std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int64_t n_threads);

}  // namespace kshellfac
