// rdf: chooses the float or double instance by the dtype of posA, converts
// the arrays once, and runs the kernel on the calling thread or on one worker
// thread per frame chunk, summing the chunk results in chunk order.
#include "pairhist/entry.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/chunk_fanout.hpp"
#include "common/frame_range.hpp"
#include "common/memory.hpp"
#include "pairhist/kernel.hpp"
#include "pairhist/lattice.hpp"

namespace pairhist {

namespace {

// Bytes of the copy that converting a to CArray<T> makes, 0 when it is read
// in place.
template <class T>
std::uint64_t conversion_bytes(const py::array& a) {
    const bool in_place = py::isinstance<py::array_t<T>>(a) && (a.flags() & py::array::c_style) != 0 &&
                          (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
    return in_place ? 0 : mdcore::mul_bytes(static_cast<std::uint64_t>(a.size()), sizeof(T));
}

// Working storage of one chunk kernel whose size the caller controls: its
// two result arrays and shell table, the neighbour list's fixed parts, and
// the largest grid rebuild (a grid has at most max(4 NB, 64) cells). The 1D
// modes search all pairs and build no grid.
void add_chunk_storage(mdcore::MemoryBudget& budget, std::uint64_t nbins, std::uint64_t na, std::uint64_t nb,
                       std::uint64_t dim) {
    const std::uint64_t cells = std::max<std::uint64_t>(mdcore::mul_bytes(nb, 4), 64);
    budget.add(nbins, 3 * sizeof(double));
    budget.add(mdcore::add_bytes(na, 1), sizeof(std::int32_t));       // offsets
    budget.add(mdcore::mul_bytes(dim, mdcore::add_bytes(na, nb)), sizeof(double));  // reference coordinates
    if (dim == 1) {
        budget.add(na, sizeof(std::int32_t));  // visit order
        return;
    }
    budget.add(na, 6 * sizeof(std::int32_t));                           // visit order, grid query rows
    budget.add(mdcore::add_bytes(cells, 1), 3 * sizeof(std::int32_t));  // grid heads, cell starts
    budget.add(nb, 2 * sizeof(std::int32_t) + dim * sizeof(double));    // chains, cell-ordered B
}

template <class Real>
py::tuple rdf_dispatch(const py::array& posA, const py::array& posB, const py::array& cell, const py::array& pbc,
                       const py::array& vol, bool periodic_all, bool cell_static, bool same, std::int64_t start,
                       std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
                       double skin, std::int64_t n_threads) {
    // Copies made by the conversions are sized before NumPy makes them.
    mdcore::MemoryBudget budget;
    budget.add(conversion_bytes<Real>(posA), 1)
        .add(conversion_bytes<Real>(posB), 1)
        .add(conversion_bytes<double>(cell), 1)
        .add(conversion_bytes<bool>(pbc), 1)
        .add(conversion_bytes<double>(vol), 1);
    budget.require("converted copies of the rdf input arrays");

    // The array_t constructor keeps NumPy's own conversion error.
    const CArray<Real> A(posA);
    const CArray<Real> B(posB);
    const CArray<double> C(cell);
    const CArray<bool> P(pbc);
    const CArray<double> V(vol);

    const std::int64_t T = A.shape(0);
    const std::int64_t b = start >= 0 ? start : 0;
    const std::int64_t e = stop < T ? stop : T;
    if (b >= e) throw std::runtime_error("Empty [start,stop).");
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");

    // Every chunk would fail these alike; made here, they precede the memory
    // check, as they precede the kernel's allocations.
    check_rdf_arguments<Real>(A, B, C, P, V, r_max, dr, skin, b, e, nbins, mode_int);
    const std::int64_t chunk_count = mdcore::chunk_count(e - b, n_threads);
    const std::uint64_t dim = static_cast<std::uint64_t>(projection_mode(mode_int).dim);
    for (std::int64_t j = 0; j < chunk_count; ++j)
        add_chunk_storage(budget, static_cast<std::uint64_t>(nbins), static_cast<std::uint64_t>(A.shape(1)),
                          static_cast<std::uint64_t>(B.shape(1)), dim);
    if (chunk_count > 1) budget.add(static_cast<std::uint64_t>(nbins), 2 * sizeof(double));  // the summed pair
    budget.require("rdf histograms and neighbour lists");
    // What is left beside the worker threads is shared by the neighbour
    // lists that exist at once, one per running chunk: every chunk's when
    // each has a thread, one per thread when fewer take the chunks in turn.
    // A chunk run alone may use all of it: each in turn when the calling
    // thread runs them all (no thread fits or starts), or one run again
    // after the workers (under the limits that count thread mappings). An
    // unknown limit leaves them unbounded but for 32-bit offsets.
    const std::size_t threads = chunk_count > 1 ? budget.threads_that_fit(static_cast<std::size_t>(chunk_count)) : 0;
    const mdcore::MemoryLimit alone_share = budget.left(0);
    mdcore::MemoryLimit list_share = budget.left(threads);
    if (list_share.known()) list_share.bytes /= std::max<std::uint64_t>(threads, 1);

    if (chunk_count == 1)
        return rdf_chunk<Real>(A, B, C, P, V, r_max, dr, skin, periodic_all, cell_static, same, b, e, nbins, mode_int,
                               list_share);

    const std::vector<mdcore::FrameChunk> chunks = mdcore::split_frame_range(b, e, n_threads);
    // chunk_worker: runs the kernel on one chunk under the worker's own lock.
    const auto chunk_worker = [&](std::int64_t first, std::int64_t end, bool alone) -> py::object {
        return rdf_chunk<Real>(A, B, C, P, V, r_max, dr, skin, periodic_all, cell_static, same, first, end, nbins,
                               mode_int, alone ? alone_share : list_share);
    };
    const std::vector<py::object> results =
        mdcore::run_frame_chunks(chunks, chunk_worker, threads, budget.limits_thread_mappings());
    return mdcore::sum_chunk_pairs<double, double>(results, nbins);
}

}  // namespace

py::tuple rdf(const py::array& posA, const py::array& posB, const py::array& cell, const py::array& pbc,
              const py::array& vol, bool periodic_all, bool cell_static, bool same, std::int64_t start,
              std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int, double skin,
              std::int64_t n_threads) {
    // NumPy dtype equivalence with native float32 (a byte-swapped float32 is not).
    if (py::isinstance<py::array_t<float>>(posA))
        return rdf_dispatch<float>(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop, r_max,
                                   dr, nbins, mode_int, skin, n_threads);
    return rdf_dispatch<double>(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop, r_max, dr,
                                nbins, mode_int, skin, n_threads);
}

}  // namespace pairhist
