// Minimum-image search over a batch of differences, laid out for the
// vector units: two, four or eight lanes of double, chosen at run time. Each
// lane computes exactly the expressions of PairSearch, so the values are bit
// for bit those of the scalar search. Pure C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "pairhist/lattice.hpp"

namespace pairhist {

// Room the filters need in keep and qk past the n entries they may keep:
// the widest instance stores whole vectors.
inline constexpr std::int32_t kBatchPad = 8;

// Growable scratch for the batch loops; grows only when a longer batch
// arrives, so steady frames allocate nothing.
struct BatchScratch {
    std::vector<double> q;
    std::vector<std::int32_t> keep;
    std::vector<std::int32_t> bins;

    void reserve(std::size_t n) {
        n += kBatchPad;
        if (q.size() >= n) return;
        q.resize(n);
        keep.resize(n);
        bins.resize(n);
    }
};

// Histogram bins of one frame: a pair whose search value q is below r2
// (r_max_eff^2) counts in bin floor(sqrt(q) / dr) when that lies in
// [0, nbins). Counts are sums of ones, exact in any order, so a pair may be
// counted wherever its value is known.
struct PairBins {
    double r2;
    double dr;
    double nbins;  // as a double
    double* counts;

    void count(double q) const {
        if (!(q < r2)) return;
        // for x >= 0 truncation is the floor
        const double x = std::sqrt(q) / dr;
        if (x >= 0.0 && x < nbins) counts[static_cast<std::int32_t>(x)] += 1.0;
    }
};

// Search constants of one frame and threshold, in the form the lanes read.
struct BatchParams {
    double G[3][3];
    double one[3];  // 1 on a periodic axis, 0 on an open one
    double lim[3];  // nearest-shift rule holds for |d| < lim
    double w[3];    // windows
};

}  // namespace pairhist

// One instance of the filters per lane count: two lanes (SSE2, the baseline
// of the target), four (AVX2) and eight (AVX-512), each compiled for its
// instruction set; batch_lanes() picks the widest the CPU runs.
#define PAIRHIST_LANES_NS pairhist::lanes2
#define PAIRHIST_LANES_W 2
#include "pairhist/pair_lanes.inc"
#undef PAIRHIST_LANES_NS
#undef PAIRHIST_LANES_W

#pragma GCC push_options
#pragma GCC target("avx2")
#define PAIRHIST_LANES_NS pairhist::lanes4
#define PAIRHIST_LANES_W 4
#include "pairhist/pair_lanes.inc"
#undef PAIRHIST_LANES_NS
#undef PAIRHIST_LANES_W
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
#define PAIRHIST_LANES_NS pairhist::lanes8
#define PAIRHIST_LANES_W 8
#include "pairhist/pair_lanes.inc"
#undef PAIRHIST_LANES_NS
#undef PAIRHIST_LANES_W
#pragma GCC pop_options

namespace pairhist {

// True when the CPU (and the operating system, for the vector state) runs
// the instance of the given lane count.
inline bool lanes_supported(int lanes) {
    if (lanes == 2) return true;
    __builtin_cpu_init();
    if (lanes == 4) return __builtin_cpu_supports("avx2");
    if (lanes == 8)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return false;
}

// The widest instance this CPU runs, chosen once. A build may cap it with
// PAIRHIST_MAX_LANES (benchmarks of the narrower instances).
inline int batch_lanes() {
    static const int lanes = [] {
        int w = lanes_supported(8) ? 8 : lanes_supported(4) ? 4 : 2;
#ifdef PAIRHIST_MAX_LANES
        while (w > PAIRHIST_MAX_LANES && w > 2) w /= 2;
#endif
        return w;
    }();
    return lanes;
}

template <int D>
struct BatchSearch {
    PairSearch<D> scalar;
    BatchParams p;
    int lanes;  // 2, 4 or 8: the instance the filters run

    BatchSearch(const FrameMetric& metric, const bool* periodic, double R, int lane_count = batch_lanes())
        : scalar(metric, periodic, R), lanes(lane_count) {
        for (int k = 0; k < 3; ++k) {
            for (int l = 0; l < 3; ++l) p.G[k][l] = scalar.f.G[k][l];
            const bool per = scalar.periodic[k];
            p.one[k] = per ? 1.0 : 0.0;
            p.lim[k] = per ? 1.5 : std::numeric_limits<double>::infinity();
            p.w[k] = scalar.ax[k].w;
        }
    }

    // True when the fused filters may be used: the windows are narrow and
    // the search is not the direct open 1D value.
    bool fused() const { return scalar.fast && !(D == 1 && !scalar.periodic[0]); }

    // For m < n with differences x_k = c_k[m] - a_k: writes the m whose search
    // value is below r2 to keep (ascending) and their values to qk; returns
    // their number. Returns -1 when some difference falls outside the
    // nearest-shift rule (the caller then takes the scalar search). keep and
    // qk hold n + kBatchPad entries.
    //
    // With pb, the histogram bins of the kept values (as PairBins::count
    // forms them) also go to bins and their number to *nbins.
    std::int32_t filter_block(const double* const* c, const double* a, std::int32_t n, double r2,
                              std::int32_t* keep, double* qk, const PairBins* pb = nullptr,
                              std::int32_t* bins = nullptr, std::int32_t* nbins = nullptr) const {
        if (lanes == 8) return lanes8::filter_block<D>(p, c, a, n, r2, keep, qk, pb, bins, nbins);
        if (lanes == 4) return lanes4::filter_block<D>(p, c, a, n, r2, keep, qk, pb, bins, nbins);
        return lanes2::filter_block<D>(p, c, a, n, r2, keep, qk, pb, bins, nbins);
    }

    // The same for differences x_k = B[3 * idx[m] + ax[k]] - a_k. With pb,
    // only the bins of the kept values are written, to keep.
    template <class Real>
    std::int32_t filter_gather(const Real* B, const std::int32_t* idx, const int* ax, const double* a,
                               std::int32_t n, double r2, std::int32_t* keep, double* qk,
                               const PairBins* pb = nullptr) const {
        if (lanes == 8) return lanes8::filter_gather<D, Real>(p, B, idx, ax, a, n, r2, keep, qk, pb);
        if (lanes == 4) return lanes4::filter_gather<D, Real>(p, B, idx, ax, a, n, r2, keep, qk, pb);
        return lanes2::filter_gather<D, Real>(p, B, idx, ax, a, n, r2, keep, qk, pb);
    }
};

}  // namespace pairhist
