// Frame range, thread count and fan-out over frame chunks for both kernels.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/chunk_fanout.hpp"
#include "common/frame_range.hpp"
#include "common/memory.hpp"
#include "common/unaligned.hpp"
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

inline std::int64_t chunk_count(const FrameWindow& w, std::int64_t n_threads) {
    return mdcore::chunk_count(w.end - w.first, n_threads);
}

// How the chunks of a call run, from everything it allocates whose size the
// caller controls: the (ssf_sum, k_count) pair of every chunk, the returned
// pair when chunks are summed, the per-chunk bookkeeping of the fan-out and
// the call's wave-vector tables. The dispatch templates run the kernels'
// argument checks before it, so every argument error still comes before a
// MemoryError.
struct ChunkRun {
    mdcore::ChunkPlan plan;
    mdcore::ChunkCost cost;
    std::string what;
};

inline ChunkRun plan_call(std::int64_t chunks, std::int32_t nbins, std::int64_t NK, bool shell_ids) {
    constexpr std::uint64_t pair_bytes = sizeof(double) + sizeof(std::int64_t);
    constexpr std::uint64_t chunk_bytes =
        sizeof(mdcore::FrameChunk) + sizeof(py::object) + sizeof(std::exception_ptr) + sizeof(std::thread);
    const std::uint64_t c = static_cast<std::uint64_t>(chunks);
    mdcore::MemoryBudget budget;
    if (c > 1) budget.add(c, chunk_bytes);
    budget.add(static_cast<std::uint64_t>(NK), 3 * sizeof(double));
    if (shell_ids) budget.add(static_cast<std::uint64_t>(NK), sizeof(std::int32_t));
    ChunkRun run;
    run.cost.results = mdcore::mul_bytes(static_cast<std::uint64_t>(nbins), pair_bytes);
    run.what = "the shell sums and counts (" + std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") +
               " of nbins = " + std::to_string(nbins) + ")";
    run.plan = mdcore::plan_chunks(budget, static_cast<std::size_t>(c), run.cost, run.what);
    return run;
}

// The call's own copies of k_int (and shell_id), made with the lock held.
inline WaveVectors read_wave_vectors(const py::buffer_info& k_int, const py::buffer_info* shell_id) {
    WaveVectors k;
    k.rows = k_int.shape[0];
    const std::uint64_t bytes = mdcore::mul_bytes(static_cast<std::uint64_t>(k.rows), 3 * sizeof(double) + 4);
    mdcore::allocating("the wave-vector tables", bytes, [&] {
        k.n = convert_k_int(k_int.ptr, k.rows);
        if (shell_id) k.shell_id = mdcore::copy_elements<std::int32_t>(shell_id->ptr, k.rows);
    });
    return k;
}

// One kernel call on the calling thread, or one per chunk as the plan says,
// with the chunk sums added in chunk order.
template <class Kernel>
py::tuple run_chunked(const FrameWindow& w, std::int64_t n_threads, const ChunkRun& run, std::int32_t nbins,
                      const Kernel& kernel) {
    if (chunk_count(w, n_threads) == 1) return kernel(w.first, w.end);
    const auto chunks = mdcore::split_frame_range(w.first, w.end, n_threads);
    return mdcore::run_frame_chunks<double, std::int64_t>(
        chunks, run.plan, run.cost, run.what, nbins,
        [&](std::int64_t b, std::int64_t e, const mdcore::MemoryLimit&) -> py::object { return kernel(b, e); });
}

template <class Real>
py::tuple ssf_shell_static_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                    const py::buffer_info& k_int, const py::buffer_info& shell_id, bool same,
                                    std::int64_t start, std::int64_t stop, std::int32_t nbins,
                                    std::int64_t n_threads) {
    const FrameWindow w = checked_frames(posA.shape[0], start, stop, n_threads);
    require_atoms_and_bins(posA.shape[1], posB.shape[1], nbins);
    const ChunkRun run = plan_call(chunk_count(w, n_threads), nbins, k_int.shape[0], true);
    const WaveVectors k = read_wave_vectors(k_int, &shell_id);
    return run_chunked(w, n_threads, run, nbins, [&](std::int64_t b, std::int64_t e) {
        return ssf_shell_static_kernel<Real>(posA, posB, k, same, b, e, nbins);
    });
}

template <class Real>
py::tuple ssf_shell_varcell_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                     const py::buffer_info& cell, const py::buffer_info& k_int, double k_min,
                                     double k_max, double dk_shell, bool same, std::int64_t start,
                                     std::int64_t stop, std::int32_t nbins, std::int64_t n_threads) {
    const FrameWindow w = checked_frames(posA.shape[0], start, stop, n_threads);
    require_atoms_and_bins(posA.shape[1], posB.shape[1], nbins);
    require_shell_window(k_min, k_max, dk_shell);
    const ChunkRun run = plan_call(chunk_count(w, n_threads), nbins, k_int.shape[0], false);
    const WaveVectors k = read_wave_vectors(k_int, nullptr);
    return run_chunked(w, n_threads, run, nbins, [&](std::int64_t b, std::int64_t e) {
        return ssf_shell_varcell_kernel<Real>(posA, posB, cell, k, k_min, k_max, dk_shell, same, b, e, nbins);
    });
}

}  // namespace kshellfac
