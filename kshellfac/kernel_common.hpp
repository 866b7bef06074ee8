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
#include <vector>

#include "common/same_atoms.hpp"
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

// Checks of the variable-cell kernel that follow require_atoms_and_bins. Plain
// ordered comparisons: NaN parameters pass and then admit nothing.
inline void require_shell_window(double k_min, double k_max, double dk_shell) {
    if (dk_shell <= 0.0) throw std::runtime_error("dk_shell must be > 0.");
    if (k_max <= 0.0 || k_min < 0.0 || k_min >= k_max) throw std::runtime_error("Invalid k_min/k_max.");
}

// The integer inputs of one call, read once while the lock is held and shared
// read-only by every chunk. Another Python thread may write the caller's
// arrays as soon as the lock is released: the shell ids a chunk validates must
// be the ids it indexes with, and every chunk must see the same ones.
struct WaveVectors {
    std::vector<double> n;               // k_int converted to double, three per row
    std::vector<std::int32_t> shell_id;  // one per row; empty for the variable cell
    std::int64_t rows = 0;
};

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

// Whether posB holds the same atoms as posA over frames [first, end), so that
// one set of sums per frame serves both. Only asked when the kernel would
// otherwise form both sets (same is false); the entry has matched the element
// types and the C layout of both buffers.
inline bool shares_sums(const py::buffer_info& posA, const py::buffer_info& posB, std::int64_t first,
                        std::int64_t end) {
    const auto stack = [](const py::buffer_info& b) {
        mdcore::PositionStack p;
        p.data = static_cast<const unsigned char*>(b.ptr);
        p.item_size = b.itemsize;
        for (int i = 0; i < 3; ++i) {
            p.shape[i] = b.shape[static_cast<std::size_t>(i)];
            p.strides[i] = b.strides[static_cast<std::size_t>(i)];
        }
        return p;
    };
    return mdcore::same_atoms(stack(posA), stack(posB), first, end);
}

// k_int rows as doubles; the buffer may sit at any address.
inline std::vector<double> convert_k_int(const void* k_int, std::int64_t rows) {
    std::vector<double> n(static_cast<std::size_t>(rows) * 3);
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<double>(mdcore::load_element<std::int32_t>(k_int, static_cast<std::int64_t>(i)));
    return n;
}

}  // namespace kshellfac
