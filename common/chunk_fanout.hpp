// Thread fan-out over frame chunks for kernels that create their own result
// arrays: each worker takes the interpreter lock around its kernel call (the
// kernel releases it again for its loops), stores the result tuple in its own
// slot and any exception in its own error slot.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "common/frame_range.hpp"
#include "common/workers.hpp"

namespace mdcore {

namespace py = pybind11;

// Runs kernel(first, end, alone) -> py::object for every chunk on its own
// thread, or, with max_threads below the chunk count, on that many threads
// in turn; a chunk whose thread the system refuses runs on the calling
// thread (its worker takes the lock the same way). alone is true when the
// calling thread runs every chunk in turn, with max_threads 0 or when not
// one thread starts: no other chunk's storage exists beside it. With
// again_alone, a chunk refused storage while workers ran runs once more
// with alone true on the calling thread, once every worker has joined (see
// run_workers); the kernel may then use what the workers held. Called with
// the lock held; returns the per-chunk results in chunk order after all
// workers have joined. The exception of the lowest-numbered failing chunk
// is rethrown, whatever failed first in time.
template <class Kernel>
std::vector<py::object> run_frame_chunks(const std::vector<FrameChunk>& chunks, const Kernel& kernel,
                                         std::size_t max_threads, bool again_alone) {
    std::vector<py::object> results(chunks.size());
    for (auto& slot : results) slot = py::tuple();
    {
        // A rethrown error takes the lock back as it leaves this scope.
        py::gil_scoped_release release;
        const auto run = [&](std::size_t j, bool alone) {
            make_exception_state();
            // The guard ends (lock released) before an exception reaches the slot.
            py::gil_scoped_acquire acquire;
            py::object result = kernel(chunks[j].first, chunks[j].end, alone);
            results[j] = std::move(result);
        };
        if (again_alone)
            run_workers(chunks.size(), run, ThreadStarter(), max_threads, [&](std::size_t j) { run(j, true); });
        else
            run_workers(chunks.size(), run, ThreadStarter(), max_threads);
    }
    return results;
}

// Adds per-chunk (A[nbins], B[nbins]) tuples element-wise in chunk order into
// two new zero-filled arrays and returns them as a tuple.
template <class A, class B>
py::tuple sum_chunk_pairs(const std::vector<py::object>& results, py::ssize_t nbins) {
    py::array_t<A> total_a(nbins);
    py::array_t<B> total_b(nbins);
    A* ta = total_a.mutable_data();
    B* tb = total_b.mutable_data();
    for (py::ssize_t i = 0; i < nbins; ++i) {
        ta[i] = A(0);
        tb[i] = B(0);
    }
    for (const auto& obj : results) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(obj);
        auto a = py::cast<py::array_t<A, py::array::c_style>>(t[0]);
        auto b = py::cast<py::array_t<B, py::array::c_style>>(t[1]);
        const A* pa = a.data();
        const B* pb = b.data();
        for (py::ssize_t i = 0; i < nbins; ++i) {
            ta[i] += pa[i];
            tb[i] += pb[i];
        }
    }
    return py::make_tuple(std::move(total_a), std::move(total_b));
}

}  // namespace mdcore
