// Entry of rdf: element-type choice, conversions, frame range, fan-out.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace pairhist {

namespace py = pybind11;

py::tuple rdf(const py::array& posA, const py::array& posB, const py::array& cell, const py::array& pbc,
              const py::array& vol, bool periodic_all, bool cell_static, bool same, std::int64_t start,
              std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int, double skin,
              std::int64_t n_threads);

}  // namespace pairhist
