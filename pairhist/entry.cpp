// rdf: chooses the float or double instance by the dtype of posA, converts
// the arrays once, and runs the kernel on the calling thread or on one worker
// thread per frame chunk, summing the chunk results in chunk order.
#include "pairhist/entry.hpp"

#include <stdexcept>
#include <vector>

#include "common/chunk_fanout.hpp"
#include "common/frame_range.hpp"
#include "pairhist/kernel.hpp"

namespace pairhist {

namespace {

template <class Real>
py::tuple rdf_dispatch(const py::array& posA, const py::array& posB, const py::array& cell, const py::array& pbc,
                       const py::array& vol, bool periodic_all, bool cell_static, bool same, std::int64_t start,
                       std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
                       double skin, std::int64_t n_threads) {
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

    if (e - b == 1 || n_threads == 1)
        return rdf_chunk<Real>(A, B, C, P, V, r_max, dr, skin, periodic_all, cell_static, same, b, e, nbins, mode_int);

    const std::vector<mdcore::FrameChunk> chunks = mdcore::split_frame_range(b, e, n_threads);
    // chunk_worker: runs the kernel on one chunk under the worker's own lock.
    const auto chunk_worker = [&](std::int64_t first, std::int64_t end) -> py::object {
        return rdf_chunk<Real>(A, B, C, P, V, r_max, dr, skin, periodic_all, cell_static, same, first, end, nbins,
                               mode_int);
    };
    const std::vector<py::object> results = mdcore::run_frame_chunks(chunks, n_threads, chunk_worker);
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
