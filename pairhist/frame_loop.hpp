// Frame loop of the per-chunk kernel: per-frame measure and denominators,
// the reuse test of the neighbour list, and the pair histogram. Pure C++; runs
// with the interpreter lock released.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "pairhist/lattice.hpp"
#include "pairhist/neighbor_list.hpp"
#include "pairhist/pair_batch.hpp"

namespace pairhist {

// Everything the loop reads, fixed before it starts.
template <class Real>
struct ChunkInputs {
    const Real* posA;   // (T, NA, 3)
    const Real* posB;   // (T, NB, 3)
    const double* cell; // (T, 3, 3)
    const unsigned char* pbc;  // (T, 3) NumPy bools: true where nonzero
    const double* vol;  // (T,)
    std::int32_t NA;
    std::int32_t NB;
    bool periodic_all;
    bool cell_static;
    bool same;
    double dr;
    std::int32_t nbins;
    double r_max_eff;
    double r_max_eff2;
    double skin_eff;
    RebuildSetup setup;        // mode, same, r_list, r_list^2, static metric
    const double* shell;       // shell measure per bin
};

// Cell measure of frame t: vol[t] (3D), area of the two mode rows (2D),
// length of the mode row (1D).
inline double cell_measure(const ProjectionMode& mode, const double* h, const double* vol, std::int64_t t) {
    if (mode.dim == 3) return vol[t];
    if (mode.dim == 2) return cell_area(h + 3 * mode.axes[0], h + 3 * mode.axes[1]);
    return cell_length(h + 3 * mode.axes[0]);
}

// Per-pair density factor max(NB - same, 0) / measure * NA.
inline double density_factor(std::int32_t NA, std::int32_t NB, bool same, double measure) {
    const double nb = static_cast<double>(NB) - (same ? 1.0 : 0.0);
    return ((nb > 0.0 ? nb : 0.0) / measure) * static_cast<double>(NA);
}

// The histogram of one frame over a list built earlier: every entry is
// measured with search and counted in bins; with skip_self an atom's own
// entry is passed over (a rebuild under skip_self lists none, so the batch
// search, which bins in its lanes, need not look).
template <class Real, int D>
void count_listed_pairs(const NeighborList& nl, const BatchSearch<D>& search, const Real* A, const Real* B,
                        const int* ax, bool skip_self, const PairBins& bins, BatchScratch& scratch) {
    const std::int32_t* off = nl.offsets.data();
    const std::int32_t* nbr = nl.neighbors.data();
    // Counts are sums of ones, exact in any order: visit A atoms in the
    // list's cache-friendly order.
    const std::int32_t* order = nl.order.data();
    for (std::int32_t ii = 0; ii < nl.NA; ++ii) {
        const std::int32_t i = order[ii];
        const std::int32_t begin = off[i];
        const std::int32_t n = off[i + 1] - begin;
        scratch.reserve(static_cast<std::size_t>(n));
        double a[3];
        for (int k = 0; k < D; ++k) a[k] = static_cast<double>(A[3 * static_cast<std::size_t>(i) + ax[k]]);
        std::int32_t* keep = scratch.keep.data();
        double* q = scratch.q.data();
        if (search.fused()) {
            // The lanes leave in keep the bins of the pairs they counted.
            const std::int32_t nb = search.filter_gather(B, nbr + begin, ax, a, n, bins.r2, keep, q, &bins);
            if (nb >= 0) {
                for (std::int32_t m = 0; m < nb; ++m) bins.counts[keep[m]] += 1.0;
                continue;
            }
        }
        std::int32_t nk = 0;
        for (std::int32_t m = 0; m < n; ++m) {
            const Real* pb = B + 3 * static_cast<std::size_t>(nbr[begin + m]);
            double d[3];
            for (int k = 0; k < D; ++k) d[k] = static_cast<double>(pb[ax[k]]) - a[k];
            const double d2 = search.scalar(d);
            keep[nk] = m;
            q[nk] = d2;
            nk += d2 < bins.r2;
        }
        for (std::int32_t m = 0; m < nk; ++m) {
            if (skip_self && nbr[begin + keep[m]] == i) continue;
            bins.count(q[m]);
        }
    }
}

namespace detail {

template <class Real, int D>
void run_frames(const ChunkInputs<Real>& in, NeighborList& nl, std::int64_t b, std::int64_t e, double* counts,
                double* denoms) {
    const ProjectionMode& mode = in.setup.mode;
    const std::size_t na3 = static_cast<std::size_t>(in.NA) * 3;
    const std::size_t nb3 = static_cast<std::size_t>(in.NB) * 3;
    const bool skip_self = in.same && in.NA == in.NB;
    const double nbins_d = static_cast<double>(in.nbins);
    const double sqrt_dim = std::sqrt(static_cast<double>(D));
    int ax[3] = {mode.axes[0], mode.axes[1], mode.axes[2]};
    BatchScratch scratch;  // grows only with the longest row
    const PairBins bins{in.r_max_eff2, in.dr, nbins_d, counts};

    for (std::int64_t t = b; t < e; ++t) {
        const double* h = in.cell + 9 * t;
        const Real* A = in.posA + static_cast<std::size_t>(t) * na3;
        const Real* B = in.posB + static_cast<std::size_t>(t) * nb3;

        // 1. Measure and denominators of a changing cell.
        if (!in.cell_static) {
            const double measure = cell_measure(mode, h, in.vol, t);
            if (!(measure > 0.0)) continue;
            const double c = density_factor(in.NA, in.NB, in.same, measure);
            for (std::int32_t k = 0; k < in.nbins; ++k) denoms[k] = denoms[k] + in.shell[k] * c;
        }

        bool periodic[3] = {false, false, false};
        for (int k = 0; k < D; ++k) periodic[k] = in.periodic_all || in.pbc[3 * t + ax[k]] != 0;

        // The frame metric; a pure function of the cell, formed once per frame
        // for the reuse test, the rebuild and the histogram alike.
        ModeMetric own;
        const ModeMetric* mm = in.setup.static_metric;
        if (mm == nullptr) {
            own = mode_metric(h, mode, in.setup.r_list);
            mm = &own;
        }
        const FrameMetric& f = mm->f;

        // 2. Reuse test.
        bool rebuild = !nl.valid || !(in.skin_eff > 0.0);
        for (int k = 0; k < D && !rebuild; ++k) rebuild = periodic[k] != nl.ref_periodic[k];
        if (!rebuild) {
            double S = 0.0;
            for (int k = 0; k < D; ++k)
                for (int c = 0; c < 3; ++c) {
                    const double x = h[3 * ax[k] + c] - nl.ref_cell[3 * ax[k] + c];
                    S += x * x;
                }
            const double thr = 0.5 * (in.skin_eff - sqrt_dim * std::sqrt(S));
            if (thr <= 0.0) {
                rebuild = true;
            } else {
                if (nl.built_with_grid)
                    for (int k = 0; k < D; ++k) rebuild = rebuild || (periodic[k] && f.image[k] >= 2);
                if (!rebuild) {
                    const double thr2 = thr * thr;
                    const PairSearch<D> search(f, periodic, thr);
                    for (std::int32_t i = 0; i < in.NA && !rebuild; ++i) {
                        double d[3];
                        for (int k = 0; k < D; ++k) d[k] = static_cast<double>(A[3 * static_cast<std::size_t>(i) + ax[k]]) - nl.refA[k][i];
                        rebuild = search(d) > thr2;
                    }
                    for (std::int32_t j = 0; j < in.NB && !rebuild; ++j) {
                        double d[3];
                        for (int k = 0; k < D; ++k) d[k] = static_cast<double>(B[3 * static_cast<std::size_t>(j) + ax[k]]) - nl.refB[k][j];
                        rebuild = search(d) > thr2;
                    }
                }
            }
        }
        // 3. Histogram. A rebuild counts the frame's pairs as it lists them;
        // a reused list is measured again.
        if (rebuild) {
            rebuild_list(nl, in.setup, A, B, h, periodic, &bins);
            continue;
        }
        count_listed_pairs<Real, D>(nl, BatchSearch<D>(f, periodic, in.r_max_eff, in.setup.lanes), A, B, ax,
                                    skip_self, bins, scratch);
    }
}

}  // namespace detail

template <class Real>
void run_frames(const ChunkInputs<Real>& in, NeighborList& nl, std::int64_t b, std::int64_t e, double* counts,
                double* denoms) {
    if (in.setup.mode.dim == 3) detail::run_frames<Real, 3>(in, nl, b, e, counts, denoms);
    else if (in.setup.mode.dim == 2) detail::run_frames<Real, 2>(in, nl, b, e, counts, denoms);
    else detail::run_frames<Real, 1>(in, nl, b, e, counts, denoms);
}

}  // namespace pairhist
