// Self intermediate-scattering sums of one slice of later frames.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "common/workers.hpp"
#include "scatcorr/slice_context.hpp"

namespace scatcorr {

// Fills record s: for every later frame t1 of slice s and origin t0 <= t1,
// the sum over atoms of cos(2 pi n . (dr H)) per kept row, with pair and
// sample counts. Every exception is stored in slot (replacing what it held);
// none escapes.
template <class E>
void isf_self_slice_worker(const SliceContext<E>& ctx, std::int64_t s, std::exception_ptr& slot) noexcept {
    const SliceBounds bounds = slice_bounds(ctx.t1_slices, s, ctx.T);
    if (bounds.hi <= bounds.lo) return;
    mdcore::make_exception_state();
    try {
        SliceAccumulator& rec = ctx.records[s];
        size_record(rec, bounds.hi, ctx.nbins);
        const std::int32_t nbins = ctx.nbins;
        const std::int32_t NA = ctx.NA;
        const std::int64_t frame_stride = 3 * static_cast<std::int64_t>(NA);

        LaterFrameSelection sel(ctx);
        std::vector<double> disp_frac(static_cast<std::size_t>(frame_stride), 0.0);

        for (std::int32_t t1 = bounds.lo; t1 < bounds.hi; ++t1) {
            if (!sel.select(ctx, t1)) continue;  // singular cell: frame skipped whole
            const E* u1 = ctx.posA_unwrap + t1 * frame_stride;
            for (std::int32_t tau = 0; tau <= t1; ++tau) {
                const std::int32_t t0 = t1 - tau;
                rec.pair_count[static_cast<std::size_t>(tau)] += 1;
                std::int64_t* samples = rec.sample_count.data() + static_cast<std::int64_t>(tau) * nbins;
                double* sums = rec.isf_sum.data() + static_cast<std::int64_t>(tau) * nbins;
                for (std::int32_t b = 0; b < nbins; ++b) samples[b] += sel.counts[b];
                map_displacements(u1, ctx.posA_unwrap + t0 * frame_stride, NA, sel.H, disp_frac.data());
                for (std::int32_t k = 0; k < sel.kept; ++k) {
                    const std::int32_t* q = ctx.q_int + 3 * static_cast<std::int64_t>(sel.rows[k]);
                    const double g = cos_sum(disp_frac.data(), NA, static_cast<double>(q[0]),
                                             static_cast<double>(q[1]), static_cast<double>(q[2]));
                    const std::int32_t b = sel.bins[k];
                    sums[b] = g + sums[b];
                }
            }
        }
    } catch (...) {
        store_failure(slot, slice_scratch_bytes(ctx, false, false, bounds.hi));
    }
}

// Compiled once, in self_worker.cpp.
extern template void isf_self_slice_worker<float>(const SliceContext<float>&, std::int64_t,
                                                  std::exception_ptr&) noexcept;
extern template void isf_self_slice_worker<double>(const SliceContext<double>&, std::int64_t,
                                                   std::exception_ptr&) noexcept;

}  // namespace scatcorr
