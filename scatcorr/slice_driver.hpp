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

#include <unistd.h>

#include "scatcorr/slice_context.hpp"

namespace scatcorr {

// c = min(n_threads, S), at least 1.
inline std::int64_t slice_thread_count(std::int32_t n_threads, std::int64_t S) {
    const std::int64_t c = std::min<std::int64_t>(n_threads, S);
    return c < 1 ? 1 : c;
}

// Starts a worker thread; a parameter of run_slices so that a refused start
// can be exercised.
struct ThreadStarter {
    template <class F>
    std::thread operator()(std::int64_t, F&& f) const {
        return std::thread(std::forward<F>(f));
    }
};

// Deals slices cyclically (slice s to thread s mod c) and runs
// worker(s, slot_of_thread) for each, in increasing s per thread. A failing
// slice does not stop its thread. After joining, the first non-empty slot in
// thread order is rethrown. When the system refuses to start a thread, the
// calling thread runs that thread's share (and every later one's) itself,
// with the same slots: records do not depend on who fills them, so the
// results are unchanged.
template <class Worker, class Starter = ThreadStarter>
void run_slices(std::int64_t S, std::int32_t n_threads, const Worker& worker, const Starter& start = Starter()) {
    const std::int64_t c = slice_thread_count(n_threads, S);
    std::vector<std::exception_ptr> slots(static_cast<std::size_t>(c));
    const auto share = [&](std::int64_t i) {
        for (std::int64_t s = i; s < S; s += c) worker(s, slots[static_cast<std::size_t>(i)]);
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(c));
    std::int64_t started = 0;
    for (; started < c; ++started) {
        try {
            threads.emplace_back(start(started, [&share, started] { share(started); }));
        } catch (...) {
            break;
        }
    }
    for (std::int64_t i = started; i < c; ++i) share(i);
    for (auto& t : threads) t.join();
    for (const auto& e : slots)
        if (e) std::rethrow_exception(e);
}

// Bytes of physical memory, or 0 when unknown.
inline std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// The records of all slices live until the reduction, and each holds
// min(T, stop) x nbins doubles and counts. With memory overcommitted, sizing
// them beyond physical memory would not fail but get the process killed
// while they are zero-filled, so the whole need (results included) is
// checked first and refused as an allocation failure.
inline void require_memory_for_records(const std::int32_t* t1_slices, std::int64_t S, std::int32_t T,
                                       std::int32_t nbins, std::uint64_t limit_bytes) {
    if (limit_bytes == 0) return;
    const std::uint64_t per_cell = sizeof(double) + sizeof(std::int64_t);
    const std::uint64_t limit_cells = limit_bytes / per_cell;
    const std::uint64_t nb = static_cast<std::uint64_t>(nbins);
    // Results: (T, nbins) sums and counts plus (T,) pair counts.
    std::uint64_t cells = static_cast<std::uint64_t>(T) * nb + static_cast<std::uint64_t>(T);
    if (static_cast<std::uint64_t>(S) > limit_bytes / sizeof(SliceAccumulator)) throw std::bad_alloc();
    cells += static_cast<std::uint64_t>(S) * sizeof(SliceAccumulator) / per_cell;
    if (cells > limit_cells) throw std::bad_alloc();
    for (std::int64_t s = 0; s < S; ++s) {
        const SliceBounds b = slice_bounds(t1_slices, s, T);
        if (b.hi <= b.lo) continue;
        const std::uint64_t rows = static_cast<std::uint64_t>(b.hi);
        cells += rows * nb + rows;  // each term < 2^63, compared before it can wrap
        if (cells > limit_cells) throw std::bad_alloc();
    }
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
