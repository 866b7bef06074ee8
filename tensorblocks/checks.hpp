// Argument checks of the block-averaged tensor functions: element types by
// type number (common/dtype.hpp), lags, and the block edges on the origin axis.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/dtype.hpp"
#include "common/layout.hpp"
#include "common/memory.hpp"
#include "common/unaligned.hpp"

namespace tensorblocks {

namespace py = pybind11;

extern const mdcore::PosLayoutMessages kPosLayout;
extern const mdcore::SumPosLayoutMessages kSumPosLayout;

enum class Real { f32, f64 };
enum class LagInt { i32, i64 };

using mdcore::has_element_type;
using mdcore::kNpyFloat32;
using mdcore::kNpyFloat64;
using mdcore::kNpyInt32;
using mdcore::kNpyInt64;

// Requires a 1-D int32 or int64 lags buffer whose stride is its item size.
LagInt lag_type(const py::array& lags, const py::buffer_info& info);

// Float32 or float64 by type number; otherwise throws `message`.
Real real_type(const py::array& arr, const char* message);

// Lag checks against T on the call's own copy of the lags, scanned in index
// order; returns lag_max (the running maximum starts at 0).
template <class Lag>
std::int64_t checked_lag_max(const std::vector<Lag>& lags, std::int64_t T) {
    const std::int64_t n_lag = static_cast<std::int64_t>(lags.size());
    if (n_lag < 1) throw std::invalid_argument("lags must be non-empty");
    std::int64_t lag_max = 0;
    for (std::int64_t i = 0; i < n_lag; ++i) {
        const std::int64_t L = lags[static_cast<std::size_t>(i)];
        if (L < 0) throw std::invalid_argument("lags must be non-negative");
        if (L > lag_max) lag_max = L;
    }
    if (lag_max >= T) throw std::invalid_argument("max(lags) must be < T");
    return lag_max;
}

// Block boundaries as the kernels read them: `values` points into `storage`,
// a copy of the edges taken with the lock held (int32 input sign-extended);
// the record is movable, not copyable, so `values` stays valid.
struct BlockEdges {
    const std::int64_t* values = nullptr;
    std::int64_t count = 0;
    std::vector<std::int64_t> storage;

    BlockEdges() = default;
    BlockEdges(BlockEdges&&) = default;
    BlockEdges& operator=(BlockEdges&&) = default;
    BlockEdges(const BlockEdges&) = delete;
    BlockEdges& operator=(const BlockEdges&) = delete;
};

// Number of values load_block_edges copies (0 when edges is not 1-D), for
// sizing the call's memory before anything is copied.
inline std::int64_t edge_count(const py::array& edges) { return edges.ndim() == 1 ? edges.shape(0) : 0; }

BlockEdges load_block_edges(const py::array& edges, std::int64_t origin_count);

}  // namespace tensorblocks
