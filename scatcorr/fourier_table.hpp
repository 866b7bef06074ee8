// Call-wide table of the distinct Fourier sums with a fixed cell. Pure C++.
//
// With cell[0] serving every frame, the A sums of an origin frame and the B
// sums of a later frame depend on that frame and the q row only, not on the
// pair or the slice. Forming them once per call, threaded over frames, makes
// the cost independent of how the caller cuts t1_slices. Each sum is formed
// by fourier_sums, as the per-slice path forms it, so the records are the
// same bits either way. When posA and posB hold the same atoms, the A sums of
// a frame are also its B sums: the table then holds one set.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "common/memory.hpp"
#include "common/same_atoms.hpp"
#include "scatcorr/slice_context.hpp"
#include "scatcorr/slice_driver.hpp"

namespace scatcorr {

// Frames 0 .. frames-1: every origin a slice ending at hi pairs with lies
// below hi, so frames is the latest stop reached (RecordNeed::max_hi).
// With shared, the B sums are the A sums, and b_cos, b_sin and later stay
// empty.
struct FourierTable {
    std::int32_t frames = 0;
    bool shared = false;
    std::vector<char> later;  // 1 where some slice holds that later frame
    std::vector<double> a_cos, a_sin, b_cos, b_sin;  // frames x NQ, row-major
};

// Bytes of a table of frames x NQ (saturating).
inline std::uint64_t fourier_table_bytes(std::int32_t frames, std::int32_t NQ, bool shared) {
    const std::uint64_t f = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
    const std::uint64_t entries = mdcore::mul_bytes(f, static_cast<std::uint64_t>(NQ));
    if (shared) return mdcore::mul_bytes(entries, 2 * sizeof(double));
    return mdcore::add_bytes(mdcore::mul_bytes(entries, 4 * sizeof(double)), f);
}

// Whether posA and posB hold the same atoms in frames 0 .. frames-1, every
// origin and later frame the slices reach (RecordNeed::max_hi), so that one
// set of sums per frame serves both sides. Only a fixed cell leaves the A
// sums of a frame unmapped; with a varying cell they depend on the pair.
template <class E>
bool fourier_sums_shared(const SliceContext<E>& ctx, std::int32_t frames) {
    if (!ctx.cell_static || frames <= 0) return false;
    return mdcore::same_atoms(mdcore::c_ordered_stack(ctx.posA, ctx.T, ctx.NA),
                              mdcore::c_ordered_stack(ctx.posB, ctx.T, ctx.NB), 0, frames);
}

// Whether the call takes the table path: its total on that path (the
// table, the rest of the call and that path's scratch) fits the limit.
// Otherwise the per-slice path, which needs no table, runs. An unknown
// limit keeps the per-slice caches, which are bounded per thread.
inline bool use_fourier_table(std::uint64_t total, const mdcore::MemoryLimit& limit) {
    return limit.known() && mdcore::with_slack(total) <= limit.bytes;
}

// Sizes the table for frames 0 .. frames-1 and marks the later frames of the
// slices (by a difference count, so overlapping slices cost nothing extra).
inline void size_fourier_table(FourierTable& tab, const std::int32_t* t1_slices, std::int64_t S, std::int32_t T,
                               std::int32_t frames, std::int32_t NQ, bool shared) {
    mdcore::allocating("the Fourier sums table", fourier_table_bytes(frames, NQ, shared), [&] {
        const std::size_t f = static_cast<std::size_t>(frames);
        const std::size_t n = f * static_cast<std::size_t>(NQ);
        tab.frames = frames;
        tab.shared = shared;
        tab.a_cos.assign(n, 0.0);
        tab.a_sin.assign(n, 0.0);
        if (shared) return;  // every frame's sums are formed once, as A sums
        tab.b_cos.assign(n, 0.0);
        tab.b_sin.assign(n, 0.0);
        std::vector<std::int64_t> edges(f + 1, 0);
        for (std::int64_t s = 0; s < S; ++s) {
            const SliceBounds b = slice_bounds(t1_slices, s, T);
            if (b.hi <= b.lo) continue;
            edges[static_cast<std::size_t>(b.lo)] += 1;
            edges[static_cast<std::size_t>(b.hi)] -= 1;
        }
        tab.later.assign(f, 0);
        std::int64_t open = 0;
        for (std::size_t t = 0; t < f; ++t) {
            open += edges[t];
            tab.later[t] = open > 0 ? 1 : 0;
        }
    });
}

// Forms the A sums of every frame and the B sums of every later frame (none
// when they are shared), the frames dealt cyclically to min(n_threads,
// frames) shares (at least one) on at most max_threads threads. Nothing here
// allocates or throws.
template <class E>
void fill_fourier_table(FourierTable& tab, const SliceContext<E>& ctx, std::int32_t n_threads,
                        std::size_t max_threads) {
    const std::int64_t NQ = ctx.NQ;
    const std::int64_t strideA = 3 * static_cast<std::int64_t>(ctx.NA);
    const std::int64_t strideB = 3 * static_cast<std::int64_t>(ctx.NB);
    run_slices(tab.frames, n_threads, [&](std::int64_t t, std::exception_ptr&) {
        const E* a = ctx.posA + t * strideA;
        const E* b = ctx.posB + t * strideB;
        const bool later = !tab.shared && tab.later[static_cast<std::size_t>(t)] != 0;
        for (std::int64_t r = 0; r < NQ; ++r) {
            const std::int32_t* q = ctx.q_int + 3 * r;
            const double n0 = static_cast<double>(q[0]);
            const double n1 = static_cast<double>(q[1]);
            const double n2 = static_cast<double>(q[2]);
            const std::size_t i = static_cast<std::size_t>(t * NQ + r);
            fourier_sums(a, ctx.NA, n0, n1, n2, tab.a_cos[i], tab.a_sin[i]);
            if (later) fourier_sums(b, ctx.NB, n0, n1, n2, tab.b_cos[i], tab.b_sin[i]);
        }
    }, mdcore::ThreadStarter(), max_threads);
}

template <class E>
void attach_fourier_table(SliceContext<E>& ctx, const FourierTable& tab) {
    ctx.origin_cos = tab.a_cos.data();
    ctx.origin_sin = tab.a_sin.data();
    ctx.later_cos = tab.shared ? tab.a_cos.data() : tab.b_cos.data();
    ctx.later_sin = tab.shared ? tab.a_sin.data() : tab.b_sin.data();
}

// Everything of one call after the results and records exist, with the
// interpreter lock released: the table pass (when a table is given), the
// slice threads, the reduction in slice order and the normalisation. Both
// passes start at most max_threads threads.
template <class E, class Worker>
void compute_slices(const SliceContext<E>& ctx, FourierTable* table, std::int64_t S, std::int32_t n_threads,
                    std::size_t max_threads, const Worker& worker, const std::vector<SliceAccumulator>& records,
                    double* isf, std::int64_t* sample_count, std::int64_t* pair_count) {
    if (table != nullptr) fill_fourier_table(*table, ctx, n_threads, max_threads);
    run_slices(S, n_threads, [&](std::int64_t s, std::exception_ptr& slot) { worker(ctx, s, slot); },
               mdcore::ThreadStarter(), max_threads);
    reduce_records(records, ctx.nbins, isf, sample_count, pair_count);
    normalise_isf(isf, sample_count, static_cast<std::int64_t>(ctx.T) * ctx.nbins, ctx.NA);
}

}  // namespace scatcorr
