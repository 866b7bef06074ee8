// Slice fan-out, reduction and normalisation. Pure C++ (no interpreter
// objects), so the dealing and error-slot rules can be unit-tested directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "common/workers.hpp"
#include "scatcorr/slice_context.hpp"

namespace scatcorr {

// c = min(n_threads, S), at least 1.
inline std::int64_t slice_thread_count(std::int32_t n_threads, std::int64_t S) {
    const std::int64_t c = std::min<std::int64_t>(n_threads, S);
    return c < 1 ? 1 : c;
}

// Deals slices cyclically (slice s to thread s mod c) and runs
// worker(s, slot_of_thread) for each, in increasing s per thread. A failing
// slice does not stop its thread. After joining, the first non-empty slot in
// thread order is rethrown. A thread's share whose start the system refuses
// runs on the calling thread with the same slot (all shares, in turn, when
// not one thread starts): records do not depend on who fills them, so the
// results are unchanged. A share whose slot holds an allocation failure
// runs once more on the calling thread after the join, its slot cleared:
// the stacks and scratch of the other threads are gone by then, so storage
// refused while every thread held its own may now be had (a worker sizes its
// record afresh). Shares the calling thread ran with no thread beside it had
// that room already and run once. With max_threads below c, that many
// threads take the c shares in turn (the calling thread all of them when 0),
// so a share's slices still run one at a time. Also deals the frames of the
// call-wide Fourier table.
template <class Worker, class Starter = mdcore::ThreadStarter>
void run_slices(std::int64_t S, std::int32_t n_threads, const Worker& worker, const Starter& start = Starter(),
                std::size_t max_threads = static_cast<std::size_t>(-1)) {
    const std::int64_t c = slice_thread_count(n_threads, S);
    std::vector<std::exception_ptr> slots(static_cast<std::size_t>(c));
    const auto share = [&](std::size_t i) {
        const std::int64_t first = static_cast<std::int64_t>(i);
        for (std::int64_t s = first; s < S; s += c) worker(s, slots[i]);
    };
    const bool alone =
        mdcore::run_on_threads(static_cast<std::size_t>(c), [&](std::size_t i, bool) { share(i); }, start, max_threads);
    if (!alone) mdcore::run_again_where_refused(slots, share);
    for (const auto& e : slots)
        if (e) std::rethrow_exception(e);
}

// What the records of all slices need together, and the latest later frame
// any slice reaches. All records live until the reduction, each holding
// min(T, stop) x nbins sums and counts; with memory overcommitted, sizing
// them beyond the memory limit would not fail but get the process killed
// while they are zero-filled, so the call adds this to its budget first.
struct RecordNeed {
    std::uint64_t bytes = 0;  // saturating
    std::int32_t max_hi = 0;  // 0 when every slice is empty
};

inline RecordNeed record_need(const std::int32_t* t1_slices, std::int64_t S, std::int32_t T, std::int32_t nbins) {
    RecordNeed need;
    need.bytes = mdcore::mul_bytes(static_cast<std::uint64_t>(S), sizeof(SliceAccumulator));
    for (std::int64_t s = 0; s < S; ++s) {
        const SliceBounds b = slice_bounds(t1_slices, s, T);
        if (b.hi <= b.lo) continue;
        need.bytes = mdcore::add_bytes(need.bytes, record_bytes(b.hi, nbins));
        if (b.hi > need.max_hi) need.max_hi = b.hi;
    }
    return need;
}

// Scratch the c threads of run_slices hold at once, for the slices of
// t1_slices: a worker frees one slice's scratch before its next, so thread
// i holds at most the largest bytes(hi) over the non-empty slices dealt to
// it (s = i, i + c, ...). The sum over the threads (saturating). A share
// run on the calling thread instead is held there one slice at a time.
template <class Bytes>
std::uint64_t dealt_scratch_bytes(const std::int32_t* t1_slices, std::int64_t S, std::int32_t T, std::int64_t c,
                                  const Bytes& bytes) {
    std::uint64_t total = 0;
    for (std::int64_t i = 0; i < c; ++i) {
        std::uint64_t most = 0;
        for (std::int64_t s = i; s < S; s += c) {
            const SliceBounds b = slice_bounds(t1_slices, s, T);
            if (b.hi <= b.lo) continue;
            const std::uint64_t n = bytes(b.hi);
            if (n > most) most = n;
        }
        total = mdcore::add_bytes(total, most);
    }
    return total;
}

// Adds the records into the (T, nbins) / (T,) results in slice order.
inline void reduce_records(const std::vector<SliceAccumulator>& records, std::int32_t nbins, double* isf,
                           std::int64_t* sample_count, std::int64_t* pair_count) {
    for (const SliceAccumulator& rec : records) {
        if (rec.rows <= 0) continue;
        for (std::int32_t tau = 0; tau < rec.rows; ++tau) {
            pair_count[tau] += rec.pair_count[static_cast<std::size_t>(tau)];
            const std::int64_t base = static_cast<std::int64_t>(tau) * nbins;
            for (std::int32_t b = 0; b < nbins; ++b) {
                sample_count[base + b] += rec.sample_count[static_cast<std::size_t>(base + b)];
                isf[base + b] += rec.isf_sum[static_cast<std::size_t>(base + b)];
            }
        }
    }
}

// isf /= NA * sample_count where the count is positive, quiet NaN elsewhere.
inline void normalise_isf(double* isf, const std::int64_t* sample_count, std::int64_t cells, std::int32_t NA) {
    const std::uint64_t qnan_bits = 0x7ff8000000000000ULL;
    double qnan;
    std::memcpy(&qnan, &qnan_bits, sizeof qnan);
    const double na = static_cast<double>(NA);
    for (std::int64_t i = 0; i < cells; ++i) {
        if (sample_count[i] > 0)
            isf[i] = isf[i] / (na * static_cast<double>(sample_count[i]));
        else
            isf[i] = qnan;
    }
}

}  // namespace scatcorr
