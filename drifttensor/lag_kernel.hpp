// Per-lag displacement sums from summed positions held as three double
// columns. Four lags are processed per step, one vector lane each; every lane
// performs exactly the scalar sequence of its own lag (differences, then the
// six products added in increasing later frame), so a row does not depend on
// how lags are grouped into lanes or threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/disp_tensor.hpp"
#include "common/unaligned.hpp"

namespace drifttensor {

using mdcore::TensorSums;

struct SumColumns {
    const double* x;
    const double* y;
    const double* z;
};

typedef double v4d __attribute__((vector_size(32)));

inline v4d load4(const double* p) { return mdcore::load_unaligned<v4d>(p); }

inline void add_pair(TensorSums& s, const SumColumns& S, std::int64_t t1, std::int64_t t0) {
    s.add(S.x[t1] - S.x[t0], S.y[t1] - S.y[t0], S.z[t1] - S.z[t0]);
}

// Sums of lag L over the later frames t1 in [max(start, L), stop), in
// increasing t1 (origin t0 = t1 - L). Requires L >= 1.
inline TensorSums lag_sums(const SumColumns& S, std::int64_t L, std::int64_t start, std::int64_t stop) {
    TensorSums s;
    for (std::int64_t t1 = std::max(start, L); t1 < stop; ++t1) add_pair(s, S, t1, t1 - L);
    return s;
}

// The sums of lags L .. L+3 at once; out[k] belongs to lag L + k. Built for
// AVX2 as well where the processor has it: the lanes are plain IEEE
// subtractions, products and sums either way (no FMA), so results match.
__attribute__((target_clones("avx2", "default"), noinline)) inline void lag_sums4(const SumColumns& S, std::int64_t L, std::int64_t start, std::int64_t stop,
                      TensorSums out[4]) {
    // Lane j holds lag L + 3 - j, so that its earlier frames t1 - L - 3 + j
    // are contiguous for j = 0..3.
    const std::int64_t common = std::max(start, L + 3);
    // Frames before `common` exist only for the shorter lags: add them first.
    for (int k = 0; k < 4; ++k) {
        out[k] = TensorSums();
        const std::int64_t end = std::min(common, stop);
        for (std::int64_t t1 = std::max(start, L + k); t1 < end; ++t1) add_pair(out[k], S, t1, t1 - L - k);
    }
    if (common >= stop) return;
    v4d xx, yy, zz, xy, xz, yz;
    for (int j = 0; j < 4; ++j) {
        const TensorSums& s = out[3 - j];
        xx[j] = s.xx; yy[j] = s.yy; zz[j] = s.zz;
        xy[j] = s.xy; xz[j] = s.xz; yz[j] = s.yz;
    }
    const std::int64_t off = L + 3;
    for (std::int64_t t1 = common; t1 < stop; ++t1) {
        const v4d dx = S.x[t1] - load4(S.x + (t1 - off));
        const v4d dy = S.y[t1] - load4(S.y + (t1 - off));
        const v4d dz = S.z[t1] - load4(S.z + (t1 - off));
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    for (int j = 0; j < 4; ++j) {
        TensorSums& s = out[3 - j];
        s.xx = xx[j]; s.yy = yy[j]; s.zz = zz[j];
        s.xy = xy[j]; s.xz = xz[j]; s.yz = yz[j];
    }
}

// Calls emit(L, sums) for every lag L in [lo, hi) with L >= 1, the sums taken
// over the later frames t1 in [max(start, L), stop).
template <class Emit>
void for_each_lag_sums(const SumColumns& S, std::int64_t lo, std::int64_t hi, std::int64_t start,
                       std::int64_t stop, Emit&& emit) {
    std::int64_t L = std::max<std::int64_t>(lo, 1);
    TensorSums four[4];
    for (; L + 4 <= hi; L += 4) {
        lag_sums4(S, L, start, stop, four);
        for (int k = 0; k < 4; ++k) emit(L + k, four[k]);
    }
    for (; L < hi; ++L) emit(L, lag_sums(S, L, start, stop));
}

}  // namespace drifttensor
