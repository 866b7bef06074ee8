// Per-slice records, the read-only call context shared by the slice workers,
// and the later-frame shell selection both workers use. Pure C++: workers
// never touch interpreter objects.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "common/memory.hpp"
#include "scatcorr/cell_inverse.hpp"

namespace scatcorr {

// Partial sums of one row of t1_slices; lag-major (rows x nbins).
struct SliceAccumulator {
    std::int32_t rows = 0;
    std::vector<double> isf_sum;
    std::vector<std::int64_t> sample_count;
    std::vector<std::int64_t> pair_count;
};

// Everything a slice worker reads. Pointers alias the driver's converted
// arrays and fixed-cell tables for the duration of the call.
template <class E>
struct SliceContext {
    const std::int32_t* t1_slices = nullptr;  // (S, 2)
    std::int32_t T = 0;
    SliceAccumulator* records = nullptr;
    std::int32_t nbins = 0;
    std::int32_t NA = 0;
    bool same = false;
    bool cell_static = false;
    const double* static_inverse = nullptr;            // 9, row-major
    const std::int32_t* static_q_rows = nullptr;       // 0 .. NQ-1
    const std::int64_t* static_shell_counts = nullptr;  // nbins
    const double* cell = nullptr;                       // (T, 3, 3)
    const std::int32_t* q_int = nullptr;                // (NQ, 3)
    std::int32_t NQ = 0;
    double q_min = 0.0, q_max = 0.0, dq_shell = 0.0;
    std::int32_t NB = 0;
    const E* posB = nullptr;         // (T, NB, 3) fractional
    const E* posA = nullptr;         // (T, NA, 3) fractional
    const E* posA_unwrap = nullptr;  // (T, NA, 3) unwrapped Cartesian
    const std::int32_t* shell_id = nullptr;  // (NQ,), static cell only
    // Fixed cell only: posA and posB hold the same atoms in every frame the
    // slices read, so the A sums of a frame are also its B sums and are
    // formed once (bitwise what forming both would give).
    bool shared_sums = false;
    // Largest origins x rows table of A-side sums a distinct worker may keep
    // per slice with a fixed cell; 0 disables it.
    std::int64_t origin_cache_entries = 0;
    // Fixed cell only: the A sums of every origin and the B sums of every
    // later frame, (frames x NQ) row-major, formed once per call before the
    // slice workers run; with shared_sums the later pointers alias the
    // origin ones. Null when the call keeps per-slice caches instead.
    const double* origin_cos = nullptr;
    const double* origin_sin = nullptr;
    const double* later_cos = nullptr;
    const double* later_sin = nullptr;
};

// Bytes of the record of a slice ending at rows: rows x nbins sums and
// sample counts, rows pair counts (saturating).
inline std::uint64_t record_bytes(std::int32_t rows, std::int32_t nbins) {
    const std::uint64_t r = rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
    return mdcore::add_bytes(mdcore::mul_bytes(mdcore::mul_bytes(r, static_cast<std::uint64_t>(nbins)),
                                               sizeof(double) + sizeof(std::int64_t)),
                             mdcore::mul_bytes(r, sizeof(std::int64_t)));
}

// Element count of a rows x nbins table; refuses what a vector cannot hold
// as an allocation failure rather than a length error.
inline std::size_t table_size(std::int32_t rows, std::int32_t nbins) {
    const std::uint64_t n = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(nbins);
    if (n > std::vector<double>().max_size())
        throw mdcore::allocation_error(mdcore::allocation_message("a slice record", record_bytes(rows, nbins), mdcore::limit_at_failure()));
    return static_cast<std::size_t>(n);
}

// Sizes and zero-fills record rec for the lags 0 .. rows-1.
inline void size_record(SliceAccumulator& rec, std::int32_t rows, std::int32_t nbins) {
    const std::size_t n = table_size(rows, nbins);
    mdcore::allocating("a slice record", record_bytes(rows, nbins), [&] {
        rec.rows = rows;
        rec.isf_sum.assign(n, 0.0);
        rec.sample_count.assign(n, 0);
        rec.pair_count.assign(static_cast<std::size_t>(rows), 0);
    });
}

// Whether a distinct worker with a fixed cell and no call-wide table keeps
// the per-slice cache of origin sums for a slice ending at hi: within the
// cache bound.
template <class E>
bool origin_cache_applies(const SliceContext<E>& ctx, std::int32_t hi) {
    return ctx.origin_cache_entries > 0 && ctx.NQ > 0 &&
           static_cast<std::int64_t>(hi) <= ctx.origin_cache_entries / ctx.NQ;
}

// Bytes of private scratch a slice worker holds for a slice ending at hi:
// the later-frame selection lists, the mapped positions and displacements,
// and, for the distinct worker with a fixed cell and no call-wide table,
// the B sums unless its per-slice cache of origin sums holds them too, and
// that cache where the slice keeps one. The worker frees it all before its
// next slice.
template <class E>
std::uint64_t slice_scratch_bytes(const SliceContext<E>& ctx, bool distinct, bool table, std::int32_t hi) {
    using mdcore::add_bytes;
    using mdcore::mul_bytes;
    const std::uint64_t NA = static_cast<std::uint64_t>(ctx.NA);
    const std::uint64_t NQ = static_cast<std::uint64_t>(ctx.NQ);
    const std::uint64_t atoms3 = mul_bytes(NA, 3 * sizeof(double));
    std::uint64_t b = 0;
    if (!ctx.cell_static)
        b = add_bytes(mul_bytes(static_cast<std::uint64_t>(ctx.nbins), sizeof(std::int64_t)),
                      mul_bytes(NQ, 2 * sizeof(std::int32_t)));
    if (!distinct) return add_bytes(b, atoms3);
    if (ctx.same) b = add_bytes(b, atoms3);
    if (ctx.cell_static && table) return b;
    b = add_bytes(b, atoms3);
    const bool cache = ctx.cell_static && origin_cache_applies(ctx, hi);
    if (!(cache && ctx.shared_sums)) b = add_bytes(b, mul_bytes(NQ, 2 * sizeof(double)));
    if (cache) {
        const std::uint64_t h = hi > 0 ? static_cast<std::uint64_t>(hi) : 0;
        b = add_bytes(b, add_bytes(mul_bytes(mul_bytes(h, NQ), 2 * sizeof(double)), h));
    }
    return b;
}

// Called inside a catch block: stores the current exception in slot. A bare
// std::bad_alloc (scratch the system refused) is stored as an
// allocation_error naming it and its size.
inline void store_failure(std::exception_ptr& slot, std::uint64_t scratch_bytes) noexcept {
    try {
        throw;
    } catch (const mdcore::allocation_error&) {
        slot = std::current_exception();
    } catch (const std::bad_alloc&) {
        try {
            slot = std::make_exception_ptr(
                mdcore::allocation_error(mdcore::allocation_message("slice working storage", scratch_bytes, mdcore::limit_at_failure())));
        } catch (...) {
            slot = std::current_exception();
        }
    } catch (...) {
        slot = std::current_exception();
    }
}

// Slice row s clamped to [0, T): later frames lo .. hi-1, empty when hi <= lo.
struct SliceBounds {
    std::int32_t lo;
    std::int32_t hi;
};

inline SliceBounds slice_bounds(const std::int32_t* t1_slices, std::int64_t s, std::int32_t T) {
    const std::int32_t start = t1_slices[2 * s];
    const std::int32_t stop = t1_slices[2 * s + 1];
    return {start > 0 ? start : 0, stop < T ? stop : T};
}

// Kept wave-vector rows of one later frame with their shells and the number
// of rows per shell; the inverse cell H maps Cartesian displacements to
// fractional units of that frame's cell.
struct LaterFrameSelection {
    double H[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::int32_t* rows = nullptr;
    const std::int32_t* bins = nullptr;  // indexed like rows
    const std::int64_t* counts = nullptr;
    std::int32_t kept = 0;

    // Scratch for a varying cell, reused across later frames.
    std::vector<std::int64_t> t1_shell_counts;
    std::vector<std::int32_t> t1_q_rows;
    std::vector<std::int32_t> t1_q_bins;

    template <class E>
    explicit LaterFrameSelection(const SliceContext<E>& ctx) {
        if (ctx.cell_static) {
            for (int i = 0; i < 9; ++i) H[i] = ctx.static_inverse[i];
            rows = ctx.static_q_rows;
            // The static kept rows are 0 .. NQ-1, so shell_id is indexed like them.
            bins = ctx.shell_id;
            counts = ctx.static_shell_counts;
            kept = ctx.NQ;
        } else {
            t1_shell_counts.assign(static_cast<std::size_t>(ctx.nbins), 0);
            t1_q_rows.reserve(static_cast<std::size_t>(ctx.NQ));
            t1_q_bins.reserve(static_cast<std::size_t>(ctx.NQ));
        }
    }

    // Selects the rows of later frame t1. Returns false when the frame's cell
    // is singular and the frame is to be skipped whole.
    template <class E>
    bool select(const SliceContext<E>& ctx, std::int32_t t1) {
        if (ctx.cell_static) return true;
        t1_q_rows.clear();
        t1_q_bins.clear();
        for (auto& c : t1_shell_counts) c = 0;
        if (!invert3x3(ctx.cell + 9 * static_cast<std::int64_t>(t1), H)) return false;
        double B[9];
        for (int i = 0; i < 9; ++i) B[i] = H[i] * kTwoPi;
        const ShellWindow window(ctx.q_min, ctx.q_max, ctx.dq_shell, ctx.nbins);
        for (std::int32_t i = 0; i < ctx.NQ; ++i) {
            const std::int32_t* q = ctx.q_int + 3 * static_cast<std::int64_t>(i);
            const double n0 = static_cast<double>(q[0]);
            const double n1 = static_cast<double>(q[1]);
            const double n2 = static_cast<double>(q[2]);
            const double k2 = mdcore::k_norm2(B, n0, n1, n2);
            const std::int32_t b = window.bin(k2);
            if (b < 0) continue;
            t1_q_rows.push_back(i);
            t1_q_bins.push_back(b);
            t1_shell_counts[static_cast<std::size_t>(b)] += 1;
        }
        rows = t1_q_rows.data();
        bins = t1_q_bins.data();
        counts = t1_shell_counts.data();
        kept = static_cast<std::int32_t>(t1_q_rows.size());
        return true;
    }
};

// disp[a] = (u1[a] - u0[a]) . H, the row vector times H.
template <class E>
inline void map_displacements(const E* u1, const E* u0, std::int32_t NA, const double H[9], double* disp) {
    for (std::int32_t a = 0; a < NA; ++a) {
        const std::int64_t o = 3 * static_cast<std::int64_t>(a);
        const double d0 = static_cast<double>(u1[o]) - static_cast<double>(u0[o]);
        const double d1 = static_cast<double>(u1[o + 1]) - static_cast<double>(u0[o + 1]);
        const double d2 = static_cast<double>(u1[o + 2]) - static_cast<double>(u0[o + 2]);
        disp[o] = (d0 * H[0] + d1 * H[3]) + d2 * H[6];
        disp[o + 1] = (d0 * H[1] + d1 * H[4]) + d2 * H[7];
        disp[o + 2] = (d0 * H[2] + d1 * H[5]) + d2 * H[8];
    }
}

// Sum over atoms, in index order from 0.0, of cos(2 pi n . s) for the
// fractional displacements s (NA rows of 3).
inline double cos_sum(const double* disp, std::int32_t NA, double n0, double n1, double n2) {
    double g = 0.0;
    for (std::int32_t a = 0; a < NA; ++a) {
        const double* s = disp + 3 * static_cast<std::int64_t>(a);
        g = g + std::cos(((n0 * s[0] + n1 * s[1]) + n2 * s[2]) * kTwoPi);
    }
    return g;
}

// Sums of cos and sin of 2 pi n . p over atoms in index order from 0.0, one
// sincos call per atom; p is widened to double on read, so a float, a double
// and a widened copy of either give the same bits.
template <class P>
inline void fourier_sums(const P* pos, std::int32_t count, double n0, double n1, double n2, double& c_out,
                         double& s_out) {
    double c = 0.0, sn = 0.0;
    for (std::int32_t a = 0; a < count; ++a) {
        const P* p = pos + 3 * static_cast<std::int64_t>(a);
        const double x = static_cast<double>(p[0]);
        const double y = static_cast<double>(p[1]);
        const double z = static_cast<double>(p[2]);
        double sv, cv;
        ::sincos(((n0 * x + n1 * y) + n2 * z) * kTwoPi, &sv, &cv);
        c = c + cv;
        sn = sn + sv;
    }
    c_out = c;
    s_out = sn;
}

}  // namespace scatcorr
