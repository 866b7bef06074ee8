// rdf: chooses the float or double instance by the dtype of posA, converts
// the arrays once, and runs the kernel on the calling thread or on one worker
// thread per frame chunk, summing the chunk results in chunk order.
#include "pairhist/entry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/chunk_fanout.hpp"
#include "common/frame_range.hpp"
#include "common/memory.hpp"
#include "pairhist/kernel.hpp"
#include "pairhist/lattice.hpp"
#include "pairhist/neighbor_list.hpp"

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

// Working storage of one chunk kernel whose size the caller controls,
// beside its two result arrays: its shell table, the neighbour list's fixed
// parts, the largest grid rebuild (a grid has at most max(4 NB, 64) cells),
// the batch scratch of the rebuild and of the histogram (a row or a grid
// cell holds at most NB atoms) and the sub-cell counts that bound a list
// near its share (at most 2^16 sub-cells). The 1D modes search all pairs
// and build no grid.
std::uint64_t chunk_working_bytes(std::uint64_t nbins, std::uint64_t na, std::uint64_t nb, std::uint64_t dim) {
    using mdcore::add_bytes;
    using mdcore::mul_bytes;
    const std::uint64_t batch = mul_bytes(nb, 2 * sizeof(std::int32_t) + sizeof(double));
    std::uint64_t b = mul_bytes(nbins, sizeof(double));
    b = add_bytes(b, mul_bytes(add_bytes(na, 1), sizeof(std::int32_t)));                     // offsets
    b = add_bytes(b, mul_bytes(mul_bytes(dim, add_bytes(na, nb)), sizeof(double)));         // reference coordinates
    b = add_bytes(b, mul_bytes(2, batch));
    b = add_bytes(b, std::uint64_t(2) << 18);                                                 // sub-cell counts
    if (dim == 1) return add_bytes(b, mul_bytes(na, sizeof(std::int32_t)));                   // visit order
    const std::uint64_t cells = std::max<std::uint64_t>(mul_bytes(nb, 4), 64);
    b = add_bytes(b, mul_bytes(na, 6 * sizeof(std::int32_t)));                                // visit order, query rows
    b = add_bytes(b, mul_bytes(add_bytes(cells, 1), 3 * sizeof(std::int32_t)));               // grid heads, cell starts
    return add_bytes(b, mul_bytes(nb, 2 * sizeof(std::int32_t) + dim * sizeof(double)));      // chains, cell-ordered B
}

// The measure (volume, area or length) of the mode's rows of the cell h.
double mode_measure(const double* h, const ProjectionMode& mode) {
    if (mode.dim == 3) {
        const double* a = h + 3 * mode.axes[0];
        const double* b = h + 3 * mode.axes[1];
        const double* c = h + 3 * mode.axes[2];
        return std::fabs((a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2])) +
                         a[2] * (b[0] * c[1] - b[1] * c[0]));
    }
    if (mode.dim == 2) return cell_area(h + 3 * mode.axes[0], h + 3 * mode.axes[1]);
    return cell_length(h + 3 * mode.axes[0]);
}

// Bytes a chunk's neighbour list is expected to take at its densest frame:
// the smallest cell of the frames it rebuilds in (each chunk's first frame
// with a static cell, any frame else), for atoms spread evenly.
std::uint64_t expected_list_bytes(const double* cell, const std::vector<mdcore::FrameChunk>& chunks,
                                  bool cell_static, const ProjectionMode& mode, std::int32_t na, std::int32_t nb,
                                  bool same, double r_list) {
    double most = 0.0;
    const auto frame = [&](std::int64_t t) {
        const double e = expected_entries(na, nb, same, mode.dim, r_list, mode_measure(cell + 9 * t, mode));
        if (e > most) most = e;
    };
    for (const mdcore::FrameChunk& c : chunks) {
        if (cell_static) frame(c.first);
        else
            for (std::int64_t t = c.first; t < c.end; ++t) frame(t);
    }
    const double bytes = most * static_cast<double>(kListEntryBytes);
    return bytes >= 1.8e19 ? mdcore::kBytesSaturated : static_cast<std::uint64_t>(bytes);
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
    const ProjectionMode mode = projection_mode(mode_int);
    const std::int32_t NA = static_cast<std::int32_t>(A.shape(1));
    const std::int32_t NB = static_cast<std::int32_t>(B.shape(1));
    const std::vector<mdcore::FrameChunk> chunks =
        mdcore::chunk_count(e - b, n_threads) == 1 ? std::vector<mdcore::FrameChunk>{{b, e}}
                                                   : mdcore::split_frame_range(b, e, n_threads);
    // The threads that take the chunks are as many as have, each, room for
    // the neighbour list a chunk is expected to build; chunks run alone have
    // what is left when the calling thread starts running them.
    mdcore::ChunkCost cost;
    cost.results = mdcore::mul_bytes(static_cast<std::uint64_t>(nbins), 2 * sizeof(double));
    cost.working = chunk_working_bytes(static_cast<std::uint64_t>(nbins), static_cast<std::uint64_t>(NA),
                                       static_cast<std::uint64_t>(NB), static_cast<std::uint64_t>(mode.dim));
    if (chunks.size() > 1) {
        const double skin_eff = skin > 0.0 ? skin : 0.0;
        cost.grown = expected_list_bytes(C.data(), chunks, cell_static, mode, NA, NB, same,
                                         skin_eff + dr * static_cast<double>(nbins));
    }
    const std::string what = "rdf histograms and neighbour lists";
    const mdcore::ChunkPlan plan = mdcore::plan_chunks(budget, chunks.size(), cost, what);

    const auto kernel = [&](std::int64_t first, std::int64_t end, const mdcore::MemoryLimit& list_share) -> py::object {
        return rdf_chunk<Real>(A, B, C, P, V, r_max, dr, skin, periodic_all, cell_static, same, first, end, nbins,
                               mode_int, list_share);
    };
    if (chunks.size() == 1) return py::tuple(kernel(b, e, plan.share));
    return mdcore::run_frame_chunks<double, double>(chunks, plan, cost, what, nbins, kernel);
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
