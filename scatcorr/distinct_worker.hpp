// Distinct intermediate-scattering sums of one slice of later frames.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include "common/workers.hpp"
#include "scatcorr/slice_context.hpp"

namespace scatcorr {

// Fills record s: for every later frame t1 of slice s and origin t0 <= t1,
// Re(B sums at t1 times conj(A sums at t0 in t1's cell)) per kept row, less
// the self terms when same, with pair and sample counts. Every exception is
// stored in slot (replacing what it held); none escapes.
template <class E>
void isf_distinct_slice_worker(const SliceContext<E>& ctx, std::int64_t s, std::exception_ptr& slot) noexcept {
    const SliceBounds bounds = slice_bounds(ctx.t1_slices, s, ctx.T);
    if (bounds.hi <= bounds.lo) return;
    mdcore::make_exception_state();
    try {
        SliceAccumulator& rec = ctx.records[s];
        size_record(rec, bounds.hi, ctx.nbins);
        const std::int32_t nbins = ctx.nbins;
        const std::int32_t NA = ctx.NA;
        const std::int32_t NB = ctx.NB;
        const std::int64_t strideA = 3 * static_cast<std::int64_t>(NA);
        const std::int64_t strideB = 3 * static_cast<std::int64_t>(NB);

        // With a fixed cell the A sums of an origin are the same for every
        // later frame (positions unmapped, rows fixed), and the B sums of a
        // later frame the same in every slice. The call's table holds both
        // when it fits; otherwise the A sums are kept per origin for this
        // slice, formed on first use exactly as they would be per pair. With
        // shared sums (posB holds the same atoms as posA) a frame's B sums
        // are its A sums: the cache row of the later frame serves as both,
        // and without a cache the B sums stand for the A sums at lag 0.
        const std::int64_t NQ = ctx.NQ;
        const bool shared = ctx.cell_static && ctx.shared_sums;
        const bool use_table = ctx.cell_static && ctx.origin_cos != nullptr;

        LaterFrameSelection sel(ctx);
        std::vector<double> posA_mapped;
        if (!use_table) posA_mapped.assign(static_cast<std::size_t>(strideA), 0.0);
        std::vector<double> disp_frac;
        if (ctx.same) disp_frac.assign(static_cast<std::size_t>(strideA), 0.0);
        std::vector<double> cos_B, sin_B;

        const bool cache_origins = ctx.cell_static && !use_table && origin_cache_applies(ctx, bounds.hi);
        std::vector<double> origin_cos, origin_sin;
        std::vector<char> origin_ready;
        if (cache_origins) {
            origin_cos.assign(static_cast<std::size_t>(bounds.hi * NQ), 0.0);
            origin_sin.assign(static_cast<std::size_t>(bounds.hi * NQ), 0.0);
            origin_ready.assign(static_cast<std::size_t>(bounds.hi), 0);
        }

        // The cached A sums of origin t0, formed on first use.
        const auto cached_origin = [&](std::int32_t t0) {
            double* cache_c = origin_cos.data() + t0 * NQ;
            double* cache_s = origin_sin.data() + t0 * NQ;
            if (!origin_ready[static_cast<std::size_t>(t0)]) {
                const E* a0 = ctx.posA + t0 * strideA;
                for (std::int32_t k = 0; k < sel.kept; ++k) {
                    const std::int32_t* q = ctx.q_int + 3 * static_cast<std::int64_t>(sel.rows[k]);
                    fourier_sums(a0, NA, static_cast<double>(q[0]), static_cast<double>(q[1]),
                                 static_cast<double>(q[2]), cache_c[k], cache_s[k]);
                }
                origin_ready[static_cast<std::size_t>(t0)] = 1;
            }
        };

        for (std::int32_t t1 = bounds.lo; t1 < bounds.hi; ++t1) {
            if (!sel.select(ctx, t1)) continue;  // singular cell: frame skipped whole
            const double* H = sel.H;

            // B-side sums at the later frame, reused by every origin.
            const double* cB;
            const double* sB;
            if (use_table) {
                cB = ctx.later_cos + t1 * NQ;
                sB = ctx.later_sin + t1 * NQ;
            } else if (shared && cache_origins) {
                cached_origin(t1);
                cB = origin_cos.data() + t1 * NQ;
                sB = origin_sin.data() + t1 * NQ;
            } else {
                cos_B.assign(static_cast<std::size_t>(sel.kept), 0.0);
                sin_B.assign(static_cast<std::size_t>(sel.kept), 0.0);
                const E* b1 = ctx.posB + t1 * strideB;
                for (std::int32_t k = 0; k < sel.kept; ++k) {
                    const std::int32_t* q = ctx.q_int + 3 * static_cast<std::int64_t>(sel.rows[k]);
                    fourier_sums(b1, NB, static_cast<double>(q[0]), static_cast<double>(q[1]),
                                 static_cast<double>(q[2]), cos_B[static_cast<std::size_t>(k)],
                                 sin_B[static_cast<std::size_t>(k)]);
                }
                cB = cos_B.data();
                sB = sin_B.data();
            }

            const E* u1 = ctx.posA_unwrap + t1 * strideA;
            for (std::int32_t tau = 0; tau <= t1; ++tau) {
                const std::int32_t t0 = t1 - tau;
                const E* a0 = ctx.posA + t0 * strideA;
                const double* origin_c = nullptr;
                const double* origin_s = nullptr;
                if (use_table) {
                    // Static kept rows are 0 .. NQ-1: row k of the table is q row k.
                    origin_c = ctx.origin_cos + t0 * NQ;
                    origin_s = ctx.origin_sin + t0 * NQ;
                } else if (cache_origins) {
                    cached_origin(t0);
                    origin_c = origin_cos.data() + t0 * NQ;
                    origin_s = origin_sin.data() + t0 * NQ;
                } else if (shared && tau == 0) {
                    origin_c = cB;  // t0 = t1: this frame's B sums are its A sums
                    origin_s = sB;
                } else if (ctx.cell_static) {
                    for (std::int64_t i = 0; i < strideA; ++i)
                        posA_mapped[static_cast<std::size_t>(i)] = static_cast<double>(a0[i]);
                } else {
                    // M = h(t0) . h(t1)^-1 takes fractional coordinates of the
                    // origin's cell into those of the later frame's cell.
                    const double* g = ctx.cell + 9 * static_cast<std::int64_t>(t0);
                    double M[9];
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j)
                            M[3 * i + j] = (g[3 * i] * H[j] + g[3 * i + 1] * H[3 + j]) + g[3 * i + 2] * H[6 + j];
                    double* out = posA_mapped.data();
                    for (std::int32_t a = 0; a < NA; ++a) {
                        const std::int64_t o = 3 * static_cast<std::int64_t>(a);
                        const double x = static_cast<double>(a0[o]);
                        const double y = static_cast<double>(a0[o + 1]);
                        const double z = static_cast<double>(a0[o + 2]);
                        out[o] = (x * M[0] + y * M[3]) + z * M[6];
                        out[o + 1] = (x * M[1] + y * M[4]) + z * M[7];
                        out[o + 2] = (x * M[2] + y * M[5]) + z * M[8];
                    }
                }
                if (ctx.same) map_displacements(u1, ctx.posA_unwrap + t0 * strideA, NA, H, disp_frac.data());

                rec.pair_count[static_cast<std::size_t>(tau)] += 1;
                std::int64_t* samples = rec.sample_count.data() + static_cast<std::int64_t>(tau) * nbins;
                double* sums = rec.isf_sum.data() + static_cast<std::int64_t>(tau) * nbins;
                for (std::int32_t b = 0; b < nbins; ++b) samples[b] += sel.counts[b];

                for (std::int32_t k = 0; k < sel.kept; ++k) {
                    const std::int32_t* q = ctx.q_int + 3 * static_cast<std::int64_t>(sel.rows[k]);
                    const double n0 = static_cast<double>(q[0]);
                    const double n1 = static_cast<double>(q[1]);
                    const double n2 = static_cast<double>(q[2]);
                    double CA, SA;
                    if (origin_c != nullptr) {
                        CA = origin_c[k];
                        SA = origin_s[k];
                    } else {
                        fourier_sums(posA_mapped.data(), NA, n0, n1, n2, CA, SA);
                    }
                    const std::size_t kk = static_cast<std::size_t>(k);
                    double v = CA * cB[kk] + SA * sB[kk];
                    if (ctx.same) v = v - cos_sum(disp_frac.data(), NA, n0, n1, n2);
                    const std::int32_t b = sel.bins[k];
                    sums[b] = v + sums[b];
                }
            }
        }
    } catch (...) {
        store_failure(slot, slice_scratch_bytes(ctx, true, ctx.cell_static && ctx.origin_cos != nullptr, bounds.hi));
    }
}

// Compiled once, in distinct_worker.cpp.
extern template void isf_distinct_slice_worker<float>(const SliceContext<float>&, std::int64_t,
                                                      std::exception_ptr&) noexcept;
extern template void isf_distinct_slice_worker<double>(const SliceContext<double>&, std::int64_t,
                                                       std::exception_ptr&) noexcept;

}  // namespace scatcorr
