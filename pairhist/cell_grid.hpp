// Linked-cell grids over the fractional coordinates of the B atoms along the
// mode axes (2D and 3D modes). Pure C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "pairhist/lattice.hpp"

namespace pairhist {

struct CellGrid2D {
    std::int32_t ncell[2] = {1, 1};
    std::int32_t half_width[2] = {0, 0};
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> next;
};

struct CellGrid3D {
    std::int32_t ncell[3] = {1, 1, 1};
    std::int32_t half_width[3] = {0, 0, 0};
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> next;
};

struct GridAxis {
    std::int32_t ncell;
    std::int32_t half_width;
};

namespace detail {
// half_width for an axis of n cells whose cutoff spans x of the period;
// raw_at_least_2 is the test floor(1/x) >= 2 made before any cap.
inline std::int32_t grid_half_width(double x, std::int32_t n, bool raw_at_least_2) {
    if (!raw_at_least_2) return 0;
    // n <= floor(1 / x), so x * n <= 1 up to rounding and the result is at
    // most 2; the clamp keeps the query's offset buffer bounded regardless.
    const double c = std::ceil(x * static_cast<double>(n));
    double top = static_cast<double>(n - 1);
    if (top > 2.0) top = 2.0;
    if (!(c < top)) return static_cast<std::int32_t>(top);  // also NaN
    return c < 0.0 ? 0 : static_cast<std::int32_t>(c);
}
}  // namespace detail

// Cells along one axis: floor(1 / x) with x = sqrt(ginv_kk) * r_list, at least
// 1 and at most cap. The floor is compared in double, so a tiny or NaN x
// never reaches the integer conversion (any count up to the cap finds the
// same neighbours).
inline GridAxis grid_axis(double ginv_kk, double r_list, std::int32_t cap) {
    const double x = std::sqrt(ginv_kk) * r_list;
    const double raw = std::floor(1.0 / x);
    std::int32_t n;
    if (!(raw >= 1.0)) n = 1;  // also NaN
    else if (raw >= static_cast<double>(cap)) n = cap;
    else n = static_cast<std::int32_t>(raw);
    return GridAxis{n, detail::grid_half_width(x, n, raw >= 2.0)};
}

// Lowers the cell counts while there are far more cells than atoms: halves
// the largest axis until the total is at most max(4 * nb, 64). Fewer cells
// are never thinner than the cutoff, so the query finds the same pairs; this
// keeps a tiny r_list from filling a huge head per rebuild.
inline void reduce_grid_cells(GridAxis* ax, const double* x, const bool* raw_at_least_2, int dim, std::int64_t nb) {
    const std::int64_t limit = nb * 4 > 64 ? nb * 4 : 64;
    for (;;) {
        std::int64_t total = 1;
        int big = 0;
        for (int k = 0; k < dim; ++k) {
            total *= ax[k].ncell;
            if (ax[k].ncell > ax[big].ncell) big = k;
        }
        if (total <= limit || ax[big].ncell <= 1) break;
        ax[big].ncell = (ax[big].ncell + 1) / 2;
    }
    for (int k = 0; k < dim; ++k) ax[k].half_width = detail::grid_half_width(x[k], ax[k].ncell, raw_at_least_2[k]);
}

// Cell of a coordinate along an axis of n cells: f = floor(n * s); 0 when
// f < 0, else min(f, n - 1). Decided in double (coordinates on non-periodic
// axes may hold any value); NaN lands in the last cell. floor(v) < 0 exactly
// when v < 0, and for 0 <= v < n - 1 truncation is the floor.
inline std::int32_t cell_of(double s, std::int32_t n) {
    const double v = static_cast<double>(n) * s;
    if (v < 0.0) return 0;
    if (!(v < static_cast<double>(n - 1))) return n - 1;
    return static_cast<std::int32_t>(v);
}

namespace detail {
template <int D>
void size_grid(GridAxis* ax, const double (&ginv)[D], double r_list, std::int32_t cap, std::int64_t nb) {
    double x[D];
    bool raw2[D];
    for (int k = 0; k < D; ++k) {
        ax[k] = grid_axis(ginv[k], r_list, cap);
        x[k] = std::sqrt(ginv[k]) * r_list;
        raw2[k] = std::floor(1.0 / x[k]) >= 2.0;
    }
    reduce_grid_cells(ax, x, raw2, D, nb);
}
}  // namespace detail

inline void build_cell_grid_2d(CellGrid2D& g, std::int32_t nb, const double* s0, const double* s1,
                               const LatticeMetric2D& m, double r_list) {
    GridAxis ax[2];
    const double ginv[2] = {m.Ginv[0][0], m.Ginv[1][1]};
    detail::size_grid<2>(ax, ginv, r_list, 1024, nb);
    for (int k = 0; k < 2; ++k) {
        g.ncell[k] = ax[k].ncell;
        g.half_width[k] = ax[k].half_width;
    }
    g.head.assign(static_cast<std::size_t>(g.ncell[0]) * static_cast<std::size_t>(g.ncell[1]), -1);
    g.next.assign(static_cast<std::size_t>(nb), -1);
    for (std::int32_t j = 0; j < nb; ++j) {
        const std::int32_t c = cell_of(s0[j], g.ncell[0]) + g.ncell[0] * cell_of(s1[j], g.ncell[1]);
        g.next[j] = g.head[c];
        g.head[c] = j;
    }
}

inline void build_cell_grid_3d(CellGrid3D& g, std::int32_t nb, const double* s0, const double* s1, const double* s2,
                               const LatticeMetric3D& m, double r_list) {
    GridAxis ax[3];
    const double ginv[3] = {m.Ginv[0][0], m.Ginv[1][1], m.Ginv[2][2]};
    detail::size_grid<3>(ax, ginv, r_list, 512, nb);
    for (int k = 0; k < 3; ++k) {
        g.ncell[k] = ax[k].ncell;
        g.half_width[k] = ax[k].half_width;
    }
    g.head.assign(static_cast<std::size_t>(g.ncell[0]) * static_cast<std::size_t>(g.ncell[1]) *
                      static_cast<std::size_t>(g.ncell[2]),
                  -1);
    g.next.assign(static_cast<std::size_t>(nb), -1);
    for (std::int32_t j = 0; j < nb; ++j) {
        const std::int32_t c = cell_of(s0[j], g.ncell[0]) +
                               g.ncell[0] * (cell_of(s1[j], g.ncell[1]) + g.ncell[1] * cell_of(s2[j], g.ncell[2]));
        g.next[j] = g.head[c];
        g.head[c] = j;
    }
}

// Cell coordinates visited along one axis from cell c: offsets -hw..hw in
// ascending order, wrapped on a periodic axis (each cell once, first offset
// wins), dropped outside the grid on a non-periodic one. Returns the count;
// out holds 2 * hw + 1 <= 5 entries.
inline int visit_cells(std::int32_t c, std::int32_t hw, std::int32_t n, bool periodic, std::int32_t* out) {
    int count = 0;
    for (std::int32_t d = -hw; d <= hw; ++d) {
        std::int32_t v = c + d;
        if (periodic) {
            v = ((v % n) + n) % n;
            bool seen = false;
            for (int i = 0; i < count; ++i) seen = seen || out[i] == v;
            if (seen) continue;
        } else if (v < 0 || v >= n) {
            continue;
        }
        out[count++] = v;
    }
    return count;
}

}  // namespace pairhist
