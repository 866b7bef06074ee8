// Per-chunk histogram kernel of rdf.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace pairhist {

namespace py = pybind11;

template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Pair counts and ideal-gas denominators of the frames [start, stop), as a
// new tuple of two float64 (nbins,) arrays. Called with the interpreter lock
// held; releases it around the frame loop.
template <class Real>
py::tuple rdf_chunk(const CArray<Real>& posA, const CArray<Real>& posB, const CArray<double>& cell,
                    const CArray<bool>& pbc, const CArray<double>& vol, double r_max, double dr, double skin,
                    bool periodic_all, bool cell_static, bool same, std::int64_t start, std::int64_t stop,
                    std::int32_t nbins, std::int32_t mode_int);

extern template py::tuple rdf_chunk<float>(const CArray<float>&, const CArray<float>&, const CArray<double>&,
                                           const CArray<bool>&, const CArray<double>&, double, double, double, bool,
                                           bool, bool, std::int64_t, std::int64_t, std::int32_t, std::int32_t);
extern template py::tuple rdf_chunk<double>(const CArray<double>&, const CArray<double>&, const CArray<double>&,
                                            const CArray<bool>&, const CArray<double>&, double, double, double, bool,
                                            bool, bool, std::int64_t, std::int64_t, std::int32_t, std::int32_t);

}  // namespace pairhist
