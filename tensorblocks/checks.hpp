// Argument checks of the block-averaged tensor functions: element types by
// descriptor identity, lags, and the block edges on the origin axis.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/layout.hpp"

namespace tensorblocks {

namespace py = pybind11;

extern const mdcore::PosLayoutMessages kPosLayout;
extern const mdcore::SumPosLayoutMessages kSumPosLayout;

enum class Real { f32, f64 };
enum class LagInt { i32, i64 };

// NumPy type numbers of the builtin descriptors accepted here (64-bit Linux).
constexpr int kNpyInt32 = 5;
constexpr int kNpyInt64 = 7;
constexpr int kNpyFloat32 = 11;
constexpr int kNpyFloat64 = 12;

// Read-only buffer checked against the array's own strides: NumPy exports
// canonical strides for any array it deems contiguous, which would hide a
// one-frame slice taken with a step. A zero-size array has nothing to read and
// arbitrary own strides (NumPy 2 sets them to 0), so its exported ones stand.
py::buffer_info request_buffer(const py::array& arr);

// True only when the array's descriptor is that very builtin object: a
// byte-swapped descriptor or one with metadata is a different object.
bool has_builtin_dtype(const py::array& arr, int type_num);

// Requires a 1-D int32 or int64 lags buffer whose stride is its item size.
LagInt lag_type(const py::array& lags, const py::buffer_info& info);

// Float32 or float64 by descriptor identity; otherwise throws `message`.
Real real_type(const py::array& arr, const char* message);

// Lag checks against T, lags scanned in index order; returns lag_max (the
// running maximum starts at 0).
template <class Lag>
std::int64_t checked_lag_max(const py::buffer_info& lags, std::int64_t T) {
    const std::int64_t n_lag = lags.shape[0];
    if (n_lag < 1) throw std::invalid_argument("lags must be non-empty");
    std::int64_t lag_max = 0;
    for (std::int64_t i = 0; i < n_lag; ++i) {
        Lag v;  // the buffer need not be aligned
        std::memcpy(&v, static_cast<const char*>(lags.ptr) + i * static_cast<std::int64_t>(sizeof v), sizeof v);
        const std::int64_t L = v;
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
    py::buffer_info view;

    std::int64_t at(std::int64_t k) const {
        std::int64_t v;
        std::memcpy(&v, values + k, sizeof v);
        return v;
    }

    BlockEdges() = default;
    BlockEdges(BlockEdges&&) = default;
    BlockEdges& operator=(BlockEdges&&) = default;
    BlockEdges(const BlockEdges&) = delete;
    BlockEdges& operator=(const BlockEdges&) = delete;
};

BlockEdges load_block_edges(const py::array& edges, std::int64_t origin_count);

}  // namespace tensorblocks
