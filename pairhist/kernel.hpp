// Per-chunk histogram kernel of rdf.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/memory.hpp"

namespace pairhist {

namespace py = pybind11;

// C-contiguous, of element type T and aligned for it: NumPy copies any
// argument that is not, so the kernel's typed reads are always aligned.
inline constexpr int kCArrayFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

template <class T>
using CArray = py::array_t<T, kCArrayFlags>;

// The kernel's checks of its arguments, in its order; they depend on nothing
// but the arguments, so every chunk would fail them alike. Throws the first
// that fails.
template <class Real>
void check_rdf_arguments(const CArray<Real>& posA, const CArray<Real>& posB, const CArray<double>& cell,
                         const CArray<bool>& pbc, const CArray<double>& vol, double r_max, double dr, double skin,
                         std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int32_t mode_int);

// Pair counts and ideal-gas denominators of the frames [start, stop), as a
// new tuple of two float64 (nbins,) arrays. Called with the interpreter lock
// held; releases it around the frame loop. list_share is the chunk's share
// of the call's memory limit for its neighbour list.
template <class Real>
py::tuple rdf_chunk(const CArray<Real>& posA, const CArray<Real>& posB, const CArray<double>& cell,
                    const CArray<bool>& pbc, const CArray<double>& vol, double r_max, double dr, double skin,
                    bool periodic_all, bool cell_static, bool same, std::int64_t start, std::int64_t stop,
                    std::int32_t nbins, std::int32_t mode_int, mdcore::MemoryLimit list_share);

extern template void check_rdf_arguments<float>(const CArray<float>&, const CArray<float>&, const CArray<double>&,
                                                const CArray<bool>&, const CArray<double>&, double, double, double,
                                                std::int64_t, std::int64_t, std::int32_t, std::int32_t);
extern template void check_rdf_arguments<double>(const CArray<double>&, const CArray<double>&,
                                                 const CArray<double>&, const CArray<bool>&, const CArray<double>&,
                                                 double, double, double, std::int64_t, std::int64_t, std::int32_t,
                                                 std::int32_t);
extern template py::tuple rdf_chunk<float>(const CArray<float>&, const CArray<float>&, const CArray<double>&,
                                           const CArray<bool>&, const CArray<double>&, double, double, double, bool,
                                           bool, bool, std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                           mdcore::MemoryLimit);
extern template py::tuple rdf_chunk<double>(const CArray<double>&, const CArray<double>&, const CArray<double>&,
                                            const CArray<bool>&, const CArray<double>&, double, double, double, bool,
                                            bool, bool, std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                            mdcore::MemoryLimit);

}  // namespace pairhist
