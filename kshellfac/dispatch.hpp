// Frame range, thread count and fan-out over frame chunks for both kernels.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "common/chunk_fanout.hpp"
#include "common/frame_range.hpp"
#include "kshellfac/kernel_common.hpp"
#include "kshellfac/kernels.hpp"

namespace kshellfac {

namespace py = pybind11;

// The range test precedes the thread-count test.
inline FrameWindow checked_frames(std::int64_t T, std::int64_t start, std::int64_t stop, std::int64_t n_threads) {
    const FrameWindow w = clamp_frames(T, start, stop);
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
    return w;
}

// One kernel call on the calling thread, or one per chunk on worker threads
// with the chunk sums added in chunk order.
template <class Kernel>
py::tuple run_chunked(const FrameWindow& w, std::int64_t n_threads, std::int32_t nbins, const Kernel& kernel) {
    if (w.end - w.first == 1 || n_threads == 1) return kernel(w.first, w.end);
    const auto chunks = mdcore::split_frame_range(w.first, w.end, n_threads);
    const auto results = mdcore::run_frame_chunks(
        chunks, n_threads, [&](std::int64_t b, std::int64_t e) -> py::object { return kernel(b, e); });
    return mdcore::sum_chunk_pairs<double, std::int64_t>(results, nbins);
}

template <class Real>
py::tuple ssf_shell_static_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                    const py::buffer_info& k_int, const py::buffer_info& shell_id, bool same,
                                    std::int64_t start, std::int64_t stop, std::int32_t nbins,
                                    std::int64_t n_threads) {
    const FrameWindow w = checked_frames(posA.shape[0], start, stop, n_threads);
    return run_chunked(w, n_threads, nbins, [&](std::int64_t b, std::int64_t e) {
        return ssf_shell_static_kernel<Real>(posA, posB, k_int, shell_id, same, b, e, nbins);
    });
}

template <class Real>
py::tuple ssf_shell_varcell_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                     const py::buffer_info& cell, const py::buffer_info& k_int, double k_min,
                                     double k_max, double dk_shell, bool same, std::int64_t start,
                                     std::int64_t stop, std::int32_t nbins, std::int64_t n_threads) {
    const FrameWindow w = checked_frames(posA.shape[0], start, stop, n_threads);
    return run_chunked(w, n_threads, nbins, [&](std::int64_t b, std::int64_t e) {
        return ssf_shell_varcell_kernel<Real>(posA, posB, cell, k_int, k_min, k_max, dk_shell, same, b, e, nbins);
    });
}

}  // namespace kshellfac
