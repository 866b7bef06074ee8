// Argument checks of the block-averaged tensor functions.
#include "tensorblocks/checks.hpp"

#include <stdexcept>
#include "common/unaligned.hpp"

namespace tensorblocks {

// Texts thrown when pos fails a layout check; the third entry is null.
const mdcore::PosLayoutMessages kPosLayout{
    "pos must be a 3D array (T,N,3)",
    "pos last dim must be 3",
    nullptr,
    "pos must be C-contiguous",
};

// The same for sum_pos, shaped (T,3).
const mdcore::SumPosLayoutMessages kSumPosLayout{
    "sum_pos must be a 2D array (T,3)",
    "sum_pos last dim must be 3",
    nullptr,
    "sum_pos must be C-contiguous",
};

// The stride must equal the item size, so a strided view of otherwise valid lags throws too; int64
// lags with stride 16, for example, are refused.
LagInt lag_type(const py::array& lags, const py::buffer_info& info) {
    if (info.ndim == 1) {
        if (has_element_type(lags, kNpyInt32) && info.strides[0] == 4) return LagInt::i32;
        if (has_element_type(lags, kNpyInt64) && info.strides[0] == 8) return LagInt::i64;
    }
    throw std::invalid_argument("lags must be int32 or int64 and 1D C-contiguous");
}

// Looks at the element type only, not at shape or layout.
Real real_type(const py::array& arr, const char* message) {
    if (has_element_type(arr, kNpyFloat32)) return Real::f32;
    if (has_element_type(arr, kNpyFloat64)) return Real::f64;
    throw std::invalid_argument(message);
}

// Copies the edges into owned int64 storage, then requires a first edge of at least 0, every edge
// at most origin_count and no decrease; equal neighbours pass. With origin_count 10, {0,5,10} and
// {3,3} pass, while {0,11} and {5,3} throw.
BlockEdges load_block_edges(const py::array& edges, std::int64_t origin_count) {
    BlockEdges be;
    const py::buffer_info info = mdcore::request_with_own_strides(edges);
    if (info.ndim != 1) throw std::invalid_argument("edges must be 1D");
    const std::int64_t count = info.shape[0];
    // Refused before any copy is made.
    if (count < 2) throw std::invalid_argument("edges must have length >= 2");
    // Copied, not read in place: the values validated below are the ones the
    // kernels index with, even if another thread writes to `edges` while the
    // lock is released.
    const std::uint64_t bytes = mdcore::mul_bytes(static_cast<std::uint64_t>(count), sizeof(std::int64_t));
    if (has_element_type(edges, kNpyInt64) && info.strides[0] == 8) {
        be.storage = mdcore::allocating("a copy of edges", bytes,
                                        [&] { return mdcore::copy_elements<std::int64_t>(info.ptr, count); });
    } else if (has_element_type(edges, kNpyInt32) && info.strides[0] == 4) {
        // int32 edges are widened one element at a time after sizing; only the resize runs under
        // allocating.
        mdcore::allocating("a copy of edges", bytes, [&] { be.storage.resize(static_cast<std::size_t>(count)); });
        for (std::int64_t k = 0; k < count; ++k) be.storage[k] = mdcore::load_element<std::int32_t>(info.ptr, k);
    } else {
        throw std::invalid_argument("edges must be int64 or int32 and 1D C-contiguous");
    }
    // Set after storage has its final size; moving the record keeps the vector's buffer, so the
    // pointer stays valid.
    be.values = be.storage.data();
    be.count = count;
    const std::int64_t first = be.values[0];
    if (first < 0 || first > origin_count) throw std::invalid_argument("edges out of range [0, origin_count]");
    std::int64_t prev = first;
    // Later edges need only the upper bound: not decreasing from a non-negative first edge keeps
    // them non-negative.
    for (std::int64_t k = 1; k < count; ++k) {
        const std::int64_t v = be.values[k];
        if (v < prev) throw std::invalid_argument("edges must be non-decreasing");
        if (v > origin_count) throw std::invalid_argument("edges out of range [0, origin_count]");
        prev = v;
    }
    return be;
}

}  // namespace tensorblocks
