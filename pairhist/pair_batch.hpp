// Minimum-image search over a batch of differences, laid out for the
// compiler's vector units. Each lane computes exactly the expressions of
// PairSearch, so the values are bit for bit those of the scalar search. Pure
// C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pairhist/lattice.hpp"
#include "common/unaligned.hpp"

namespace pairhist {

// Growable scratch for the batch loops; grows only when a longer batch
// arrives, so steady frames allocate nothing.
struct BatchScratch {
    std::vector<double> q;
    std::vector<std::int32_t> keep;

    void reserve(std::size_t n) {
        if (q.size() >= n) return;
        q.resize(n);
        keep.resize(n);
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

// Two lanes (SSE2, the baseline of the target); every lane evaluates the
// scalar expressions in the scalar order.
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));

inline v2d load(const double* p) { return mdcore::load_unaligned<v2d>(p); }
inline v2d vabs(v2d x) {
    const v2l mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return reinterpret_cast<v2d>(reinterpret_cast<v2l>(x) & mask);
}

template <int D>
struct BatchSearch {
    PairSearch<D> scalar;
    double one[3];  // 1 on a periodic axis, 0 on an open one
    double lim[3];  // nearest-shift rule holds for |d| < lim
    double w[3];    // windows

    BatchSearch(const FrameMetric& metric, const bool* periodic, double R) : scalar(metric, periodic, R) {
        for (int k = 0; k < 3; ++k) {
            const bool per = scalar.periodic[k];
            one[k] = per ? 1.0 : 0.0;
            lim[k] = per ? 1.5 : std::numeric_limits<double>::infinity();
            w[k] = scalar.ax[k].w;
        }
    }

    // Lanes of one batch: e = d - nearest shift, the window and nearness
    // masks and q; the scalar expressions lane by lane.
    struct Lanes {
        v2d q;
        v2l ok;    // inside the windows, q < 1e300 and q < r2
        v2l near;  // the nearest-shift rule holds
    };

    // Broadcast constants, held in locals by the loops: stores to the output
    // arrays could otherwise alias them and force reloads.
    struct Consts {
        v2d G00, G11, G22, G01, G02, G12;
        v2d one[3], w[3], lim[3];
        v2d half, mhalf, big, r2;
    };

    Consts consts(double r2) const {
        const FrameMetric& f = scalar.f;
        Consts c;
        c.G00 = v2d{f.G[0][0], f.G[0][0]};
        c.G11 = v2d{f.G[1][1], f.G[1][1]};
        c.G22 = v2d{f.G[2][2], f.G[2][2]};
        c.G01 = v2d{f.G[0][1], f.G[0][1]};
        c.G02 = v2d{f.G[0][2], f.G[0][2]};
        c.G12 = v2d{f.G[1][2], f.G[1][2]};
        for (int k = 0; k < 3; ++k) {
            c.one[k] = v2d{one[k], one[k]};
            c.w[k] = v2d{w[k], w[k]};
            c.lim[k] = v2d{lim[k], lim[k]};
        }
        c.half = v2d{0.5, 0.5};
        c.mhalf = v2d{-0.5, -0.5};
        c.big = v2d{1e300, 1e300};
        c.r2 = v2d{r2, r2};
        return c;
    }

    static inline v2d pick(v2l m, v2d v) { return reinterpret_cast<v2d>(m & reinterpret_cast<v2l>(v)); }

    static inline Lanes lanes(const Consts& c, v2d x0, v2d x1, v2d x2) {
        const v2d e0 = x0 - (pick(x0 > c.half, c.one[0]) - pick(x0 < c.mhalf, c.one[0]));
        v2l inside = vabs(e0) <= c.w[0];
        v2l near = vabs(x0) < c.lim[0];
        v2d qq;
        if constexpr (D == 1) {
            (void)x1;
            (void)x2;
            qq = (e0 * e0) * c.G00;
        } else {
            const v2d e1 = x1 - (pick(x1 > c.half, c.one[1]) - pick(x1 < c.mhalf, c.one[1]));
            inside &= vabs(e1) <= c.w[1];
            near &= vabs(x1) < c.lim[1];
            const v2d u0 = e0 + e0;
            if constexpr (D == 2) {
                (void)x2;
                qq = ((e0 * e0) * c.G00 + (e1 * u0) * c.G01) + (e1 * e1) * c.G11;
            } else {
                const v2d e2 = x2 - (pick(x2 > c.half, c.one[2]) - pick(x2 < c.mhalf, c.one[2]));
                inside &= vabs(e2) <= c.w[2];
                near &= vabs(x2) < c.lim[2];
                const v2d u1 = e1 + e1;
                const v2d s01 = (e0 * e0) * c.G00 + (e1 * e1) * c.G11;
                qq = (((s01 + (e2 * e2) * c.G22) + (e1 * u0) * c.G01) + (e2 * u0) * c.G02) + (e2 * u1) * c.G12;
            }
        }
        const v2l ok = inside & (qq < c.big) & (qq < c.r2);
        return Lanes{qq, ok, near};
    }

    // True when the fused filters may be used: the windows are narrow and
    // the search is not the direct open 1D value.
    bool fused() const { return scalar.fast && !(D == 1 && !scalar.periodic[0]); }

    // For m < n with differences x_k = c_k[m] - a_k: writes the m whose search
    // value is below r2 to keep (ascending) and their values to qk; returns
    // their number. Returns -1 when some difference falls outside the
    // nearest-shift rule (the caller then takes the scalar search).
    std::int32_t filter_block(const double* const* c, const double* a, std::int32_t n, double r2,
                              std::int32_t* keep, double* qk) const {
        const Consts K = consts(r2);
        const v2d zero = {0.0, 0.0};
        v2l far_v = {0, 0};
        std::int32_t nk = 0;
        std::int32_t m = 0;
        const v2d a0 = {a[0], a[0]};
        const v2d a1 = {D > 1 ? a[1] : 0.0, D > 1 ? a[1] : 0.0};
        const v2d a2 = {D > 2 ? a[2] : 0.0, D > 2 ? a[2] : 0.0};
        for (; m + 2 <= n; m += 2) {
            const v2d x0 = load(c[0] + m) - a0;
            const v2d x1 = D > 1 ? load(c[1] + m) - a1 : zero;
            const v2d x2 = D > 2 ? load(c[2] + m) - a2 : zero;
            const Lanes L = lanes(K, x0, x1, x2);
            far_v |= ~L.near;
            keep[nk] = m;
            qk[nk] = L.q[0];
            nk += L.ok[0] != 0;
            keep[nk] = m + 1;
            qk[nk] = L.q[1];
            nk += L.ok[1] != 0;
        }
        if (m < n) {
            const v2d x0 = {c[0][m] - a[0], 0.0};
            const v2d x1 = {D > 1 ? c[1][m] - a1[0] : 0.0, 0.0};
            const v2d x2 = {D > 2 ? c[2][m] - a2[0] : 0.0, 0.0};
            const Lanes L = lanes(K, x0, x1, x2);
            far_v[0] |= ~L.near[0];
            keep[nk] = m;
            qk[nk] = L.q[0];
            nk += L.ok[0] != 0;
        }
        return (far_v[0] | far_v[1]) ? -1 : nk;
    }

    // The same for differences x_k = B[3 * idx[m] + ax[k]] - a_k.
    template <class Real>
    std::int32_t filter_gather(const Real* B, const std::int32_t* idx, const int* ax, const double* a,
                               std::int32_t n, double r2, std::int32_t* keep, double* qk) const {
        const Consts K = consts(r2);
        v2l far_v = {0, 0};
        std::int32_t nk = 0;
        std::int32_t m = 0;
        for (; m + 2 <= n; m += 2) {
            const Real* p = B + 3 * static_cast<std::size_t>(idx[m]);
            const Real* r = B + 3 * static_cast<std::size_t>(idx[m + 1]);
            const v2d x0 = {static_cast<double>(p[ax[0]]) - a[0], static_cast<double>(r[ax[0]]) - a[0]};
            v2d x1 = {0.0, 0.0}, x2 = {0.0, 0.0};
            if constexpr (D > 1) x1 = v2d{static_cast<double>(p[ax[1]]) - a[1], static_cast<double>(r[ax[1]]) - a[1]};
            if constexpr (D > 2) x2 = v2d{static_cast<double>(p[ax[2]]) - a[2], static_cast<double>(r[ax[2]]) - a[2]};
            const Lanes L = lanes(K, x0, x1, x2);
            far_v |= ~L.near;
            keep[nk] = m;
            qk[nk] = L.q[0];
            nk += L.ok[0] != 0;
            keep[nk] = m + 1;
            qk[nk] = L.q[1];
            nk += L.ok[1] != 0;
        }
        if (m < n) {
            const Real* p = B + 3 * static_cast<std::size_t>(idx[m]);
            const v2d x0 = {static_cast<double>(p[ax[0]]) - a[0], 0.0};
            v2d x1 = {0.0, 0.0}, x2 = {0.0, 0.0};
            if constexpr (D > 1) x1 = v2d{static_cast<double>(p[ax[1]]) - a[1], 0.0};
            if constexpr (D > 2) x2 = v2d{static_cast<double>(p[ax[2]]) - a[2], 0.0};
            const Lanes L = lanes(K, x0, x1, x2);
            far_v[0] |= ~L.near[0];
            keep[nk] = m;
            qk[nk] = L.q[0];
            nk += L.ok[0] != 0;
        }
        return (far_v[0] | far_v[1]) ? -1 : nk;
    }

};

}  // namespace pairhist
