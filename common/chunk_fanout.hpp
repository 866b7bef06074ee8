// Thread fan-out over frame chunks for kernels that create their own result
// arrays: each worker takes the interpreter lock around its kernel call (the
// kernel releases it again for its loops), stores the result tuple in its own
// slot and any exception in its own error slot; the results are added in
// chunk order.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/chunk_plan.hpp"
#include "common/frame_range.hpp"
#include "common/workers.hpp"

namespace mdcore {

namespace py = pybind11;

// Per-chunk (A[nbins], B[nbins]) tuples added element-wise, in the order
// given, into two arrays zero-filled when the first is added.
template <class A, class B>
class ChunkSums {
public:
    explicit ChunkSums(py::ssize_t nbins) : nbins_(nbins) {}

    bool made() const { return made_; }

    void add(const py::object& obj) {
        if (!made_) {
            a_ = py::array_t<A>(nbins_);
            b_ = py::array_t<B>(nbins_);
            A* ta = a_.mutable_data();
            B* tb = b_.mutable_data();
            for (py::ssize_t i = 0; i < nbins_; ++i) {
                ta[i] = A(0);
                tb[i] = B(0);
            }
            made_ = true;
        }
        py::tuple t = py::reinterpret_borrow<py::tuple>(obj);
        auto a = py::cast<py::array_t<A, py::array::c_style>>(t[0]);
        auto b = py::cast<py::array_t<B, py::array::c_style>>(t[1]);
        const A* pa = a.data();
        const B* pb = b.data();
        A* ta = a_.mutable_data();
        B* tb = b_.mutable_data();
        for (py::ssize_t i = 0; i < nbins_; ++i) {
            ta[i] += pa[i];
            tb[i] += pb[i];
        }
    }

    py::tuple take() { return py::make_tuple(std::move(a_), std::move(b_)); }

private:
    py::ssize_t nbins_;
    bool made_ = false;
    py::array_t<A> a_;
    py::array_t<B> b_;
};

// Runs kernel(first, end, share) -> (A[nbins], B[nbins]) for every chunk on
// the plan's threads, or, with none, on the calling thread in turn, and
// returns the sums of the chunk results in chunk order. A chunk whose thread
// the system refuses runs on the calling thread beside the others; with not
// one thread started the calling thread runs every chunk, as with none
// planned. A chunk run beside others grows within the plan's share; a chunk
// run alone within what is left when the first chunk runs alone
// (alone_share), and its results are added as soon as every earlier chunk's
// are, so that they do not pile up. A chunk refused storage beside others
// runs once more alone after the join: their threads and storage are gone by
// then. Called with the lock held; the exception of the lowest-numbered
// failing chunk is rethrown, whatever failed first in time.
template <class A, class B, class Kernel>
py::tuple run_frame_chunks(const std::vector<FrameChunk>& chunks, const ChunkPlan& plan, const ChunkCost& cost,
                           const std::string& what, py::ssize_t nbins, const Kernel& kernel) {
    ChunkSums<A, B> sums(nbins);
    std::vector<py::object> results(chunks.size());
    for (auto& slot : results) slot = py::tuple();
    std::size_t next = 0;       // the chunks before it are in the sums
    bool stopped = false;       // a chunk run alone failed: the later ones cannot change the error raised
    // Measured when the first chunk runs alone and kept for the later ones:
    // each frees what it held (freed heap blocks, which the limits go on
    // counting, serve the next chunk), and the sums were counted already.
    MemoryLimit alone_room;
    bool measured = false;
    {
        // A rethrown error takes the lock back as it leaves this scope.
        py::gil_scoped_release release;
        const auto run = [&](std::size_t j, bool alone) {
            make_exception_state();
            // The guard ends (lock released) before an exception reaches the slot.
            py::gil_scoped_acquire acquire;
            if (alone && stopped) return;
            try {
                if (alone && !measured) {
                    // the limits read now, after whatever threads tried or ran before left behind
                    alone_room = alone_share(MemoryBudget(), cost, !sums.made(), what);
                    measured = true;
                }
                const MemoryLimit share = alone ? alone_room : plan.share;
                py::object result = kernel(chunks[j].first, chunks[j].end, share);
                if (alone && j == next) {
                    sums.add(result);
                    ++next;
                } else {
                    results[j] = std::move(result);
                }
            } catch (...) {
                stopped = stopped || alone;
                throw;
            }
        };
        run_workers(chunks.size(), run, ThreadStarter(), plan.threads, [&](std::size_t j) { run(j, true); });
    }
    for (std::size_t j = next; j < chunks.size(); ++j) sums.add(results[j]);
    return sums.take();
}

}  // namespace mdcore
