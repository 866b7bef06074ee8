// Pieces shared by the two kernels: the result pair and the per-call
// normalisations.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include "common/unaligned.hpp"

namespace kshellfac {

namespace py = pybind11;

struct ShellResult {
    py::array_t<double> ssf_sum;
    py::array_t<std::int64_t> k_count;
    double* sum;
    std::int64_t* count;

    explicit ShellResult(std::int32_t nbins) : ssf_sum(nbins), k_count(nbins) {
        sum = ssf_sum.mutable_data();
        count = k_count.mutable_data();
        std::memset(sum, 0, sizeof(double) * static_cast<std::size_t>(nbins));
        std::memset(count, 0, sizeof(std::int64_t) * static_cast<std::size_t>(nbins));
    }

    py::tuple take() { return py::make_tuple(std::move(ssf_sum), std::move(k_count)); }
};

struct Normalisation {
    double inv_NA;
    double inv_root;
    Normalisation(std::int64_t na, std::int64_t nb)
        : inv_NA(1.0 / static_cast<double>(na)),
          inv_root(1.0 / std::sqrt(static_cast<double>(nb) * static_cast<double>(na))) {}
};

// Checks both kernels make first, in this order.
inline void require_atoms_and_bins(std::int64_t NA, std::int64_t NB, std::int32_t nbins) {
    if (NA <= 0 || NB <= 0) throw std::runtime_error("NA/NB must be positive.");
    if (nbins <= 0) throw std::runtime_error("nbins must be >= 1.");
}

struct FrameWindow {
    std::int64_t first;
    std::int64_t end;
};

// [start, stop) clamped to [0, T]: only start is raised and only stop lowered.
inline FrameWindow clamp_frames(std::int64_t T, std::int64_t start, std::int64_t stop) {
    const FrameWindow w{std::max<std::int64_t>(start, 0), std::min<std::int64_t>(stop, T)};
    if (w.first >= w.end) throw std::runtime_error("Invalid frame range.");
    return w;
}

inline std::int32_t load_i32(const unsigned char* p) { return mdcore::load_unaligned<std::int32_t>(p); }

}  // namespace kshellfac
