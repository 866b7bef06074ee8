// Numeric loops of the block-averaged tensors (no interpreter objects).
//
// Element [i, b] is the tensor of lag lags[i] over the origins of block b.
// Its six sums receive their terms in origin order and, for the per-atom
// tensor, in atom order within an origin, one addition per term. Elements are
// independent, so several lags are computed side by side in vector lanes:
// each lane performs exactly the scalar sequence of its own element.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <stdexcept>
#include <vector>

#include "common/disp_tensor.hpp"
#include "common/unaligned.hpp"

namespace tensorblocks {

using mdcore::TensorSums;

// Input buffers are read in place and need not be aligned.
using mdcore::load_unaligned;

// Positions (in `lags`) and values of the nonzero lags, ordered by value
// (ties in index order): lags computed side by side then read later frames
// that lie close together, which the caches can share. Elements are
// independent, so the order of computing them does not change any bit.
struct NonzeroLags {
    std::vector<std::int64_t> index;
    std::vector<std::int64_t> value;
};

// Peak working storage of nonzero_lags per lag, for the call's memory budget.
inline constexpr std::uint64_t kNonzeroLagBytes = sizeof(std::pair<std::int64_t, std::int64_t>) + 2 * sizeof(std::int64_t);

template <class Lag>
NonzeroLags nonzero_lags(const std::vector<Lag>& lags) {
    std::vector<std::pair<std::int64_t, std::int64_t>> found;  // (value, index)
    found.reserve(lags.size());
    for (std::size_t i = 0; i < lags.size(); ++i) {
        const std::int64_t L = static_cast<std::int64_t>(lags[i]);
        if (L != 0) found.emplace_back(L, static_cast<std::int64_t>(i));
    }
    std::sort(found.begin(), found.end());
    NonzeroLags nz;
    nz.index.reserve(found.size());
    nz.value.reserve(found.size());
    for (const auto& f : found) {
        nz.value.push_back(f.first);
        nz.index.push_back(f.second);
    }
    return nz;
}

// Blocks are only visited for nonzero lags; every nonzero lag visits all of
// them, so one pass over the edges decides for the whole call.
inline void require_nonempty_blocks(const std::int64_t* edges, std::int64_t n_block) {
    for (std::int64_t b = 0; b < n_block; ++b)
        if (load_unaligned(edges + b + 1) - load_unaligned(edges + b) < 1) throw std::invalid_argument("empty block in edges");
}

namespace detail {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef float v2f __attribute__((vector_size(8)));

#define TB_INLINE static inline __attribute__((always_inline))

// Components c, c+1 of two lanes' atoms in one vector: (a[0], a[1], b[0], b[1]),
// float components widened exactly.
TB_INLINE v4d join_pairs(const double* a, const double* b) {
    const v2d u = load_unaligned<v2d>(a), v = load_unaligned<v2d>(b);
    return __builtin_shufflevector(u, v, 0, 1, 2, 3);
}
TB_INLINE v4d join_pairs(const float* a, const float* b) {
    const v2f u = load_unaligned<v2f>(a), v = load_unaligned<v2f>(b);
    return __builtin_convertvector(__builtin_shufflevector(u, v, 0, 1, 2, 3), v4d);
}
// With A = join(lane 0, lane 2) and B = join(lane 1, lane 3) of one offset:
// first components of lanes 0..3, and second components of lanes 0..3.
TB_INLINE v4d firsts(v4d A, v4d B) { return __builtin_shufflevector(A, B, 0, 4, 2, 6); }
TB_INLINE v4d seconds(v4d A, v4d B) { return __builtin_shufflevector(A, B, 1, 5, 3, 7); }

struct Sums4 {
    v4d xx, yy, zz, xy, xz, yz;
};

TB_INLINE void add_term(Sums4& s, v4d dx, v4d dy, v4d dz) {
    s.xx += dx * dx;
    s.yy += dy * dy;
    s.zz += dz * dz;
    s.xy += dx * dy;
    s.xz += dx * dz;
    s.yz += dy * dz;
}

// Per-atom sums of 4*G lags over origins [s, e); lane k holds lag L[k]. The
// lanes' later-frame components are regrouped with pair loads and shuffles;
// atoms go two per step (x0 y0 | z0 x1 | y1 z1), the lower one added first.
template <int G, class Real>
TB_INLINE void msd_lanes(const Real* pos, std::int64_t N, const std::int64_t* L, std::int64_t s, std::int64_t e,
                         TensorSums* out) {
    Sums4 acc[G] = {};
    const std::int64_t frame = 3 * N;
    const Real* q[4 * G];
    for (std::int64_t t0 = s; t0 < e; ++t0) {
        const Real* p0 = pos + t0 * frame;
        for (int k = 0; k < 4 * G; ++k) q[k] = pos + (t0 + L[k]) * frame;
        std::int64_t a = 0;
        for (; a + 6 <= frame; a += 6) {
            const double x0 = load_unaligned(p0 + a), y0 = load_unaligned(p0 + a + 1), z0 = load_unaligned(p0 + a + 2);
            const double x1 = load_unaligned(p0 + a + 3), y1 = load_unaligned(p0 + a + 4), z1 = load_unaligned(p0 + a + 5);
            for (int g = 0; g < G; ++g) {
                const Real* const* r = q + 4 * g;
                const v4d A = join_pairs(r[0] + a, r[2] + a), B = join_pairs(r[1] + a, r[3] + a);
                const v4d C = join_pairs(r[0] + a + 2, r[2] + a + 2), D = join_pairs(r[1] + a + 2, r[3] + a + 2);
                const v4d E = join_pairs(r[0] + a + 4, r[2] + a + 4), F = join_pairs(r[1] + a + 4, r[3] + a + 4);
                add_term(acc[g], firsts(A, B) - x0, seconds(A, B) - y0, firsts(C, D) - z0);
                add_term(acc[g], seconds(C, D) - x1, firsts(E, F) - y1, seconds(E, F) - z1);
            }
        }
        if (a < frame) {  // odd atom count: the last atom alone (x y | y z)
            const double x0 = load_unaligned(p0 + a), y0 = load_unaligned(p0 + a + 1), z0 = load_unaligned(p0 + a + 2);
            for (int g = 0; g < G; ++g) {
                const Real* const* r = q + 4 * g;
                const v4d A = join_pairs(r[0] + a, r[2] + a), B = join_pairs(r[1] + a, r[3] + a);
                const v4d C = join_pairs(r[0] + a + 1, r[2] + a + 1), D = join_pairs(r[1] + a + 1, r[3] + a + 1);
                add_term(acc[g], firsts(A, B) - x0, seconds(A, B) - y0, seconds(C, D) - z0);
            }
        }
    }
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < 4; ++k) {
            TensorSums& o = out[4 * g + k];
            o.xx = acc[g].xx[k]; o.yy = acc[g].yy[k]; o.zz = acc[g].zz[k];
            o.xy = acc[g].xy[k]; o.xz = acc[g].xz[k]; o.yz = acc[g].yz[k];
        }
}

#undef TB_INLINE

// Built for AVX2 as well where the processor has it: the lanes are plain IEEE
// subtractions, products and sums either way (no FMA), so results match.
#define TB_CLONES __attribute__((target_clones("avx2", "default"), noinline))

TB_CLONES inline void msd_lanes8(const double* pos, std::int64_t N, const std::int64_t* L, std::int64_t s,
                                 std::int64_t e, TensorSums* out) {
    msd_lanes<2>(pos, N, L, s, e, out);
}
TB_CLONES inline void msd_lanes4(const double* pos, std::int64_t N, const std::int64_t* L, std::int64_t s,
                                 std::int64_t e, TensorSums* out) {
    msd_lanes<1>(pos, N, L, s, e, out);
}
TB_CLONES inline void msd_lanes8(const float* pos, std::int64_t N, const std::int64_t* L, std::int64_t s,
                                 std::int64_t e, TensorSums* out) {
    msd_lanes<2>(pos, N, L, s, e, out);
}
TB_CLONES inline void msd_lanes4(const float* pos, std::int64_t N, const std::int64_t* L, std::int64_t s,
                                 std::int64_t e, TensorSums* out) {
    msd_lanes<1>(pos, N, L, s, e, out);
}

#undef TB_CLONES

template <class Real>
inline void msd_lanes(int W, const Real* pos, std::int64_t N, const std::int64_t* L, std::int64_t s,
                      std::int64_t e, TensorSums* out) {
    if (W == 8) msd_lanes8(pos, N, L, s, e, out);
    else msd_lanes4(pos, N, L, s, e, out);
}

}  // namespace detail

// Per-atom block tensors of the nonzero lags into out (n_lag, n_block, 3, 3);
// rows of zero lags are left as they are. Blocks must be non-empty.
template <class Real>
void msd_block_kernel(const Real* pos, std::int64_t N, const NonzeroLags& nz, const std::int64_t* edges,
                      std::int64_t n_block, double* out) {
    const std::int64_t n = static_cast<std::int64_t>(nz.value.size());
    for (std::int64_t g = 0; g < n;) {
        const std::int64_t rest = n - g;
        const int W = rest > 4 ? 8 : 4;
        const std::int64_t used = rest < W ? rest : W;
        // Spare lanes repeat the group's last lag; their sums are dropped.
        std::int64_t L[8];
        for (int k = 0; k < W; ++k) L[k] = nz.value[g + (k < used ? k : used - 1)];
        for (std::int64_t b = 0; b < n_block; ++b) {
            const std::int64_t s = load_unaligned(edges + b), e = load_unaligned(edges + b + 1);
            TensorSums sums[8];
            detail::msd_lanes(W, pos, N, L, s, e, sums);
            const double h = mdcore::tensor_factor(N, e - s);
            for (std::int64_t k = 0; k < used; ++k)
                mdcore::store_tensor(sums[k], h, out + 9 * (nz.index[g + k] * n_block + b));
        }
        g += used;
    }
}

// Collective block tensors of the nonzero lags from summed positions S
// (T rows of 3) into out (n_lag, n_block, 3, 3). Blocks must be non-empty.
template <class Real>
void cmsd_block_kernel(const Real* S, std::int64_t n_sel, const NonzeroLags& nz, const std::int64_t* edges,
                       std::int64_t n_block, double* out) {
    for (std::size_t j = 0; j < nz.value.size(); ++j) {
        const std::int64_t L = nz.value[j];
        for (std::int64_t b = 0; b < n_block; ++b) {
            const std::int64_t s = load_unaligned(edges + b), e = load_unaligned(edges + b + 1);
            TensorSums sums;
            for (std::int64_t t0 = s; t0 < e; ++t0) {
                const Real* p0 = S + 3 * t0;
                const Real* p1 = S + 3 * (t0 + L);
                sums.add(static_cast<double>(load_unaligned(p1)) - static_cast<double>(load_unaligned(p0)),
                         static_cast<double>(load_unaligned(p1 + 1)) - static_cast<double>(load_unaligned(p0 + 1)),
                         static_cast<double>(load_unaligned(p1 + 2)) - static_cast<double>(load_unaligned(p0 + 2)));
            }
            mdcore::store_tensor(sums, mdcore::tensor_factor(n_sel, e - s), out + 9 * (nz.index[j] * n_block + b));
        }
    }
}

}  // namespace tensorblocks
