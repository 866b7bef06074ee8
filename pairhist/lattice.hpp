// Projection modes, lattice metrics of one frame's cell, cell measures, image
// ranges and the minimum-image search in the metric of the mode. Pure C++ so
// that the arithmetic can be tested without an interpreter.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace pairhist {

struct ProjectionMode {
    std::int32_t dim;
    std::int32_t axes[3];
};

// Row mode_int - 1: (dim, axes[0], axes[1], axes[2]).
inline constexpr std::int32_t mode_axes[7][4] = {
    {3, 0, 1, 2},  // xyz
    {2, 0, 1, 0},  // xy
    {2, 0, 2, 0},  // xz
    {2, 1, 2, 0},  // yz
    {1, 0, 0, 0},  // x
    {1, 1, 0, 0},  // y
    {1, 2, 0, 0},  // z
};

// mode_int must already be in 1..7.
inline ProjectionMode projection_mode(std::int32_t mode_int) {
    const std::int32_t* row = mode_axes[mode_int - 1];
    return ProjectionMode{row[0], {row[1], row[2], row[3]}};
}

struct LatticeMetric3D {
    double G[3][3];
    double Ginv[3][3];
    double recip_norm[3];
};

struct LatticeMetric2D {
    double G[2][2];
    double Ginv[2][2];
    double recip_norm[2];
};

struct LatticeMetric1D {
    double len2;
    double inv_len;
};

// (x0*y0 + x1*y1) + x2*y2
inline double dot3(const double* x, const double* y) { return (x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]; }

// h: 3x3 row-major, row i = lattice vector a_i.
inline LatticeMetric3D lattice_metric_3d(const double* h, const std::int32_t* axes) {
    const double* a = h + 3 * axes[0];
    const double* b = h + 3 * axes[1];
    const double* c = h + 3 * axes[2];
    LatticeMetric3D m;
    const double G00 = dot3(a, a), G01 = dot3(a, b), G02 = dot3(a, c);
    const double G11 = dot3(b, b), G12 = dot3(b, c), G22 = dot3(c, c);
    m.G[0][0] = G00; m.G[0][1] = G01; m.G[0][2] = G02;
    m.G[1][0] = G01; m.G[1][1] = G11; m.G[1][2] = G12;
    m.G[2][0] = G02; m.G[2][1] = G12; m.G[2][2] = G22;
    const double C00 = G11 * G22 - G12 * G12;
    const double C01 = G12 * G02 - G22 * G01;
    const double C02 = G12 * G01 - G11 * G02;
    const double C11 = G00 * G22 - G02 * G02;
    const double C12 = G02 * G01 - G12 * G00;
    const double C22 = G00 * G11 - G01 * G01;
    const double det = (G00 * C00 + G01 * C01) + G02 * C02;
    if (!(det > 0.0)) throw std::runtime_error("Bad cell metric det<=0.");
    const double inv = 1.0 / det;
    m.Ginv[0][0] = C00 * inv; m.Ginv[0][1] = C01 * inv; m.Ginv[0][2] = C02 * inv;
    m.Ginv[1][1] = C11 * inv; m.Ginv[1][2] = C12 * inv; m.Ginv[2][2] = C22 * inv;
    m.Ginv[1][0] = m.Ginv[0][1];
    m.Ginv[2][0] = m.Ginv[0][2];
    m.Ginv[2][1] = m.Ginv[1][2];
    for (int k = 0; k < 3; ++k) {
        double v[3];
        for (int r = 0; r < 3; ++r) v[r] = (m.Ginv[k][0] * a[r] + m.Ginv[k][1] * b[r]) + m.Ginv[k][2] * c[r];
        m.recip_norm[k] = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    return m;
}

inline LatticeMetric2D lattice_metric_2d(const double* h, std::int32_t i, std::int32_t j) {
    const double* a = h + 3 * i;
    const double* b = h + 3 * j;
    LatticeMetric2D m;
    const double G00 = dot3(a, a), G11 = dot3(b, b), G01 = dot3(a, b);
    m.G[0][0] = G00; m.G[0][1] = G01; m.G[1][0] = G01; m.G[1][1] = G11;
    const double det = G11 * G00 - G01 * G01;
    if (!(det > 0.0)) throw std::runtime_error("Bad 2D metric det<=0.");
    const double inv = 1.0 / det;
    m.Ginv[0][0] = G11 * inv;
    m.Ginv[1][1] = G00 * inv;
    m.Ginv[0][1] = inv * (-G01);
    m.Ginv[1][0] = m.Ginv[0][1];
    for (int k = 0; k < 2; ++k) {
        double v[3];
        for (int r = 0; r < 3; ++r) v[r] = m.Ginv[k][0] * a[r] + m.Ginv[k][1] * b[r];
        m.recip_norm[k] = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    return m;
}

inline LatticeMetric1D lattice_metric_1d(const double* h, std::int32_t i) {
    const double* a = h + 3 * i;
    LatticeMetric1D m;
    m.len2 = dot3(a, a);
    if (!(m.len2 > 0.0)) throw std::runtime_error("Bad 1D metric <=0.");
    m.inv_len = 1.0 / std::sqrt(m.len2);
    return m;
}

// |a x c| of two cell rows.
inline double cell_area(const double* a, const double* c) {
    const double cx = a[1] * c[2] - a[2] * c[1];
    const double cy = a[2] * c[0] - a[0] * c[2];
    const double cz = a[0] * c[1] - a[1] * c[0];
    return std::sqrt((cy * cy + cx * cx) + cz * cz);
}

inline double cell_length(const double* a) { return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]); }

// Largest lattice shift tried along an axis: ceil(recip * r_list + 1e-12).
// Decided in double so that a NaN or huge value never reaches the integer
// conversion; NaN (a non-finite metric, where every distance is NaN anyway)
// gives 1, values beyond the 32-bit range the largest 32-bit value.
inline std::int32_t image_range(double recip, double r_list) {
    const double x = std::ceil(recip * r_list + 1e-12);
    if (!(x == x)) return 1;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483647.0) return -2147483647;
    return static_cast<std::int32_t>(x);
}

// The metric of one frame in the form the distance loops use: the Gram
// matrix of the mode rows (1D: G[0][0] = len2), the image ranges, and a
// per-axis window scale win[k] = sqrt(Ginv[k][k]) with a safety margin.
//
// The window serves to skip lattice shifts that cannot matter: for a
// threshold R, a shift whose fractional offset |e_k| exceeds R * win[k] has a
// computed quadratic form strictly above R^2 (exact q >= e_k^2 / Ginv[k][k],
// and the rounding error of q is bounded by a few ulp times
// dim^2 * max_k(G[k][k] * Ginv[k][k]) * q). Only such shifts are skipped, so
// the minimum over the remaining shifts equals the minimum over all shifts
// whenever that minimum is at most R^2, bit for bit. When the bound is not
// safely small (nearly degenerate cells, non-finite metrics) the windows are
// infinite and every shift is tried.
struct FrameMetric {
    std::int32_t dim = 0;
    double G[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    std::int32_t image[3] = {0, 0, 0};
    double win[3] = {0, 0, 0};
};

namespace detail {
// Windows are used only where the error bound above is comfortably small:
// max_k G[k][k] * Ginv[k][k] <= 1e3 (a cell no closer to degenerate than a
// tilt of about two degrees), entries far from overflow and underflow; the
// margin of 1e-4 on the window is far above the rounding of Ginv itself.
inline void set_windows(FrameMetric& f, const double (&G)[3][3], const double* ginv_diag, int dim) {
    bool safe = true;
    for (int i = 0; i < dim; ++i) {
        for (int j = 0; j < dim; ++j)
            if (!(std::fabs(G[i][j]) <= 1e100)) safe = false;
        if (!(G[i][i] >= 1e-100)) safe = false;
        if (!(ginv_diag[i] > 0.0 && G[i][i] * ginv_diag[i] <= 1e3)) safe = false;
    }
    for (int k = 0; k < 3; ++k)
        f.win[k] = (safe && k < dim) ? std::sqrt(ginv_diag[k]) * (1.0 + 1e-4) : std::numeric_limits<double>::infinity();
}
}  // namespace detail

namespace detail {
// 3D and 2D metrics carry G, Ginv and the reciprocal norms alike.
template <int D, class Metric>
inline FrameMetric square_frame_metric(const Metric& m, double r_list) {
    FrameMetric f;
    f.dim = D;
    double gid[D];
    for (int i = 0; i < D; ++i) {
        for (int j = 0; j < D; ++j) f.G[i][j] = m.G[i][j];
        f.image[i] = image_range(m.recip_norm[i], r_list);
        gid[i] = m.Ginv[i][i];
    }
    set_windows(f, f.G, gid, D);
    return f;
}
}  // namespace detail

inline FrameMetric frame_metric(const LatticeMetric3D& m, double r_list) {
    return detail::square_frame_metric<3>(m, r_list);
}

inline FrameMetric frame_metric(const LatticeMetric2D& m, double r_list) {
    return detail::square_frame_metric<2>(m, r_list);
}

inline FrameMetric frame_metric(const LatticeMetric1D& m, double r_list) {
    FrameMetric f;
    f.dim = 1;
    f.G[0][0] = m.len2;
    f.image[0] = image_range(m.inv_len, r_list);
    // q = e^2 * len2 has a single rounding chain; 1/len2 bounds it directly.
    const double gi = 1.0 / m.len2;
    detail::set_windows(f, f.G, &gi, 1);
    return f;
}

// The metric records of the mode and the loop form, for one cell.
struct ModeMetric {
    LatticeMetric3D m3{};
    LatticeMetric2D m2{};
    LatticeMetric1D m1{};
    FrameMetric f;
};

inline ModeMetric mode_metric(const double* h, const ProjectionMode& mode, double r_list) {
    ModeMetric mm;
    if (mode.dim == 3) {
        mm.m3 = lattice_metric_3d(h, mode.axes);
        mm.f = frame_metric(mm.m3, r_list);
    } else if (mode.dim == 2) {
        mm.m2 = lattice_metric_2d(h, mode.axes[0], mode.axes[1]);
        mm.f = frame_metric(mm.m2, r_list);
    } else {
        mm.m1 = lattice_metric_1d(h, mode.axes[0]);
        mm.f = frame_metric(mm.m1, r_list);
    }
    return mm;
}

// Shifts along one axis: -image..image when periodic, else only 0.
struct AxisShifts {
    std::int64_t n;  // largest shift; 0 on a non-periodic axis
    double w;        // window: shifts with |d - shift| > w are skipped
};

// Range [lo, hi] within [-n, n] holding every shift whose offset
// e = d - shift satisfies |e| <= w, computed as the searches compute e, so
// that only shifts outside the window are left out. False when none is left.
inline bool shift_range(double d, const AxisShifts& ax, std::int64_t& lo, std::int64_t& hi) {
    // A NaN or infinite difference makes every q NaN or infinite, and those
    // never become the minimum.
    if (!(std::fabs(d) <= std::numeric_limits<double>::max())) return false;
    lo = -ax.n;
    hi = ax.n;
    if (ax.n > 4) {
        // Long ranges: start from the floor/ceil estimate widened by one.
        const double a = std::ceil(d - ax.w) - 1.0;
        const double b = std::floor(d + ax.w) + 1.0;
        const double n = static_cast<double>(ax.n);
        if (a > -n) lo = a > n ? ax.n + 1 : static_cast<std::int64_t>(a);
        if (b < n) hi = b < -n ? -ax.n - 1 : static_cast<std::int64_t>(b);
        // NaN estimates keep the full range; the trims below settle it.
    }
    while (lo <= hi && !(std::fabs(d - static_cast<double>(lo)) <= ax.w)) ++lo;
    while (hi >= lo && !(std::fabs(d - static_cast<double>(hi)) <= ax.w)) --hi;
    return lo <= hi;
}

inline AxisShifts axis_shifts(const FrameMetric& f, int k, bool periodic, double R) {
    // Tiny or non-finite thresholds: no skipping (keeps the bound clear of underflow).
    double w = R * f.win[k];
    if (!(R >= 1e-100 && R <= 1e100) || !(w >= 0.0)) w = std::numeric_limits<double>::infinity();
    return AxisShifts{periodic ? static_cast<std::int64_t>(f.image[k]) : 0, w};
}

// Metric norm of d - n for one shift, with the expressions (and so the
// roundings) of the search loops below.
template <int D>
inline double shift_norm(const double* d, const double (&G)[3][3], const std::int64_t* n) {
    const double e0 = d[0] - static_cast<double>(n[0]);
    const double t00 = (e0 * e0) * G[0][0];
    if constexpr (D == 1) {
        return t00;
    } else {
        const double u0 = e0 + e0;
        const double e1 = d[1] - static_cast<double>(n[1]);
        if constexpr (D == 2) {
            return (t00 + (e1 * u0) * G[0][1]) + (e1 * e1) * G[1][1];
        } else {
            const double s01 = t00 + (e1 * e1) * G[1][1];
            const double c01 = (e1 * u0) * G[0][1];
            const double u1 = e1 + e1;
            const double e2 = d[2] - static_cast<double>(n[2]);
            return (((s01 + (e2 * e2) * G[2][2]) + c01) + (e2 * u0) * G[0][2]) + (e2 * u1) * G[1][2];
        }
    }
}

// Enumeration of the shifts of a long range (a nearly flat cell, or a
// threshold many plane spacings long) that can hold the minimum, one lattice
// index at a time, each bounded given the ones already chosen.
//
// With levels l = 0 .. D-1 (open axes first, then periodic ones, any order
// gives the same minimum) the form factors as q(e) = sum_l piv[l] (e_l - c_l)^2
// with centre c_l = -sum_{j<l} mu[l][j] e_j, so the partial sum over the
// levels chosen so far bounds q of every completion from below. A shift is
// left out only when that bound, shrunk by the relative slack keep, exceeds
// min(threshold^2, best so far): the computed q of a shift is at least
// (1 - gamma * cS) times its exact value (gamma a few ulp, cS =
// (sum_k sqrt(G_kk Ginv_kk))^2), and the centres carry the rounding of the
// factorisation, so every shift left out has a computed q above the minimum
// found. The minimum over the rest is therefore the minimum over the whole
// range, bit for bit, whenever that minimum is at most the threshold.
struct ShiftEnum {
    bool ok = false;
    int axis[3] = {0, 0, 0};          // mode axis of each level
    double piv[3] = {0, 0, 0};
    double mu[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double centre_slack[3] = {0, 0, 0};  // relative error of each centre
    double keep = 0.0;                 // bounds are scaled by keep before the test
};

template <int D>
inline ShiftEnum make_shift_enum(const double (&G)[3][3], const bool* periodic) {
    ShiftEnum s;
    int l = 0;
    for (int k = 0; k < D; ++k)
        if (!periodic[k]) s.axis[l++] = k;
    for (int k = 0; k < D; ++k)
        if (periodic[k]) s.axis[l++] = k;
    double A[3][3];
    double gmax = 0.0;
    for (int i = 0; i < D; ++i) {
        for (int j = 0; j < D; ++j) {
            A[i][j] = G[s.axis[i]][s.axis[j]];
            if (!(std::fabs(A[i][j]) <= 1e150)) return s;
        }
        if (A[i][i] > gmax) gmax = A[i][i];
    }
    // Diagonal of the inverse, for the rounding bound of q.
    double ginv[3] = {0, 0, 0};
    if (D == 1) {
        ginv[0] = 1.0 / G[0][0];
    } else if (D == 2) {
        const double det = G[0][0] * G[1][1] - G[0][1] * G[0][1];
        ginv[0] = G[1][1] / det;
        ginv[1] = G[0][0] / det;
    } else {
        const double c00 = G[1][1] * G[2][2] - G[1][2] * G[1][2];
        const double c11 = G[0][0] * G[2][2] - G[0][2] * G[0][2];
        const double c22 = G[0][0] * G[1][1] - G[0][1] * G[0][1];
        const double det = (G[0][0] * c00 + G[0][1] * (G[1][2] * G[0][2] - G[2][2] * G[0][1])) +
                           G[0][2] * (G[1][2] * G[0][1] - G[1][1] * G[0][2]);
        ginv[0] = c00 / det;
        ginv[1] = c11 / det;
        ginv[2] = c22 / det;
    }
    double root = 0.0;
    for (int k = 0; k < D; ++k) {
        if (!(ginv[k] > 0.0 && G[k][k] > 0.0)) return s;
        root += std::sqrt(G[k][k] * ginv[k]);
    }
    const double u = std::numeric_limits<double>::epsilon() * 0.5;
    for (int lv = D - 1; lv >= 0; --lv) {
        s.piv[lv] = A[lv][lv];
        if (!(s.piv[lv] > 0.0 && s.piv[lv] <= 1e300)) return s;
        for (int j = 0; j < lv; ++j) s.mu[lv][j] = A[lv][j] / A[lv][lv];
        for (int i = 0; i < lv; ++i)
            for (int j = 0; j < lv; ++j) A[i][j] = A[i][j] - A[i][lv] * s.mu[lv][j];
        s.centre_slack[lv] = 64.0 * u * (gmax / s.piv[lv]);
    }
    const double eta = 256.0 * u * root * root;
    // Beyond eta = 1/2 (cells flat to about 1e-7 of their edges) the bound is
    // no longer a guarantee; the search still ends and finds the nearest
    // image up to that rounding.
    s.keep = eta < 0.5 ? 1.0 - eta : 0.5;
    s.ok = true;
    return s;
}

// Steps one pair's walk may take. A walk within the cells the bound above
// covers takes a few hundred; only cells flat beyond that, with differences
// far outside [-1, 1] on their periodic axes, come near it, and such a call
// would otherwise run for hours.
inline constexpr std::int64_t kMaxShiftSteps = std::int64_t{1} << 24;

namespace detail {
template <int D>
struct ShiftWalk {
    const double* d;
    const double (*G)[3][3];
    const ShiftEnum* se;
    const std::int64_t* lo;  // per mode axis
    const std::int64_t* hi;
    double tau;   // threshold^2 (or +inf)
    double best = 1e300;
    std::int64_t n[3] = {0, 0, 0};
    double e[3] = {0, 0, 0};  // per level
    std::int64_t steps = 0;

    void level(int l, double partial) {
        if (l == D) {
            const double q = shift_norm<D>(d, *G, n);
            if (q < best) best = q;
            return;
        }
        if (box_bound(l, partial) * se->keep > (best < tau ? best : tau)) return;
        const int k = se->axis[l];
        double c = 0.0, mag = 0.0;
        for (int j = 0; j < l; ++j) {
            c -= se->mu[l][j] * e[j];
            mag += (1.0 + std::fabs(se->mu[l][j])) * std::fabs(e[j]);
        }
        // e_l = d_k - n_k lies near c: n_k near x.
        const double x = d[k] - c;
        const double slack = se->centre_slack[l] * (mag + 1.0) + 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(x);
        const double piv = se->piv[l];
        double start = std::floor(x + 0.5);
        const double lo_d = static_cast<double>(lo[k]), hi_d = static_cast<double>(hi[k]);
        if (!(start >= lo_d)) start = lo_d;  // also NaN
        if (start > hi_d) start = hi_d;
        const std::int64_t n0 = static_cast<std::int64_t>(start);
        // Upwards from n0, then downwards from n0 - 1; |n - x| grows along each.
        for (std::int64_t v = n0; v <= hi[k]; ++v)
            if (!visit(l, k, v, x, slack, piv, partial)) break;
        for (std::int64_t v = n0 - 1; v >= lo[k]; --v)
            if (!visit(l, k, v, x, slack, piv, partial)) break;
    }

    // A lower bound of q over every completion of the levels chosen so far
    // that keeps the remaining indices inside their ranges: each remaining
    // residual and centre taken as an interval. Without it a difference far
    // outside the ranges (coordinates well outside [0, 1) on a periodic
    // axis) has the walk try every index of the early levels before the
    // last one finds its range empty. The remaining terms count only half,
    // which covers the rounding of the interval sums many times over.
    double box_bound(int l, double partial) const {
        double elo[3], ehi[3];
        for (int j = 0; j < D; ++j) {
            if (j < l) {
                elo[j] = ehi[j] = e[j];
            } else {
                const int k = se->axis[j];
                elo[j] = d[k] - static_cast<double>(hi[k]);
                ehi[j] = d[k] - static_cast<double>(lo[k]);
            }
        }
        double extra = 0.0;
        for (int m = l; m < D; ++m) {
            double clo = 0.0, chi = 0.0, mag = std::fabs(elo[m]) + std::fabs(ehi[m]);
            for (int j = 0; j < m; ++j) {
                const double a = -se->mu[m][j] * elo[j], b = -se->mu[m][j] * ehi[j];
                clo += a < b ? a : b;
                chi += a < b ? b : a;
                mag += std::fabs(a) + std::fabs(b);
            }
            const double w = 1e-9 * mag + 1e-6;
            const double rlo = elo[m] - chi, rhi = ehi[m] - clo;
            const double gap = rlo > w ? rlo - w : (rhi < -w ? -rhi - w : 0.0);
            extra += se->piv[m] * (gap * gap);
        }
        return partial + 0.5 * extra;
    }

    bool visit(int l, int k, std::int64_t v, double x, double slack, double piv, double partial) {
        if (++steps > kMaxShiftSteps) throw std::runtime_error("Image search too long: cell too flat for the list radius.");
        double dist = std::fabs(static_cast<double>(v) - x) - slack;
        if (!(dist > 0.0)) dist = 0.0;
        const double bound = partial + piv * (dist * dist);
        const double limit = best < tau ? best : tau;
        if (bound * se->keep > limit) return false;
        n[k] = v;
        e[l] = d[k] - static_cast<double>(v);
        level(l + 1, bound);
        return true;
    }
};
}  // namespace detail

// Ranges with more shifts than this are enumerated; shorter ones are looped.
inline constexpr std::int64_t kDirectShifts = 64;

template <int D>
inline double min_image_enum(const double* d, const double (&G)[3][3], const ShiftEnum& se,
                             const std::int64_t* lo, const std::int64_t* hi, double tau) {
    detail::ShiftWalk<D> w;
    w.d = d;
    w.G = &G;
    w.se = &se;
    w.lo = lo;
    w.hi = hi;
    w.tau = tau;
    w.level(0, 0.0);
    return w.best;
}

// Number of shifts in the ranges, saturating.
inline std::int64_t shift_count(const std::int64_t* lo, const std::int64_t* hi, int D) {
    std::int64_t total = 1;
    for (int k = 0; k < D; ++k) {
        const std::int64_t len = hi[k] - lo[k] + 1;
        if (total > (std::int64_t{1} << 40) / len) return std::int64_t{1} << 40;
        total *= len;
    }
    return total;
}

// Long ranges: the enumeration above, given a factorisation and the
// threshold^2 it may rely on.
struct LongRange {
    const ShiftEnum* se = nullptr;
    double tau = std::numeric_limits<double>::infinity();
};

// Minimum over lattice shifts of the metric norm of d - n, starting at
// 1e300; NaN values never replace it. Exact whenever the true minimum is at
// most R^2 of the windows in ax (see FrameMetric), otherwise >= that minimum.
inline double min_image_3d(const double* d, const double (&G)[3][3], const AxisShifts* ax,
                           const LongRange& big = LongRange()) {
    double best = 1e300;
    std::int64_t lo[3], hi[3];
    if (!shift_range(d[0], ax[0], lo[0], hi[0]) || !shift_range(d[1], ax[1], lo[1], hi[1]) ||
        !shift_range(d[2], ax[2], lo[2], hi[2]))
        return best;
    if (big.se != nullptr && big.se->ok && shift_count(lo, hi, 3) > kDirectShifts)
        return min_image_enum<3>(d, G, *big.se, lo, hi, big.tau);
    const std::int64_t lo0 = lo[0], hi0 = hi[0], lo1 = lo[1], hi1 = hi[1], lo2 = lo[2], hi2 = hi[2];
    const double G00 = G[0][0], G11 = G[1][1], G22 = G[2][2], G01 = G[0][1], G02 = G[0][2], G12 = G[1][2];
    for (std::int64_t n0 = lo0; n0 <= hi0; ++n0) {
        const double e0 = d[0] - static_cast<double>(n0);
        const double t00 = (e0 * e0) * G00;
        const double u0 = e0 + e0;
        for (std::int64_t n1 = lo1; n1 <= hi1; ++n1) {
            const double e1 = d[1] - static_cast<double>(n1);
            const double s01 = t00 + (e1 * e1) * G11;
            const double c01 = (e1 * u0) * G01;
            const double u1 = e1 + e1;
            for (std::int64_t n2 = lo2; n2 <= hi2; ++n2) {
                const double e2 = d[2] - static_cast<double>(n2);
                const double q = (((s01 + (e2 * e2) * G22) + c01) + (e2 * u0) * G02) + (e2 * u1) * G12;
                if (q < best) best = q;
            }
        }
    }
    return best;
}

inline double min_image_2d(const double* d, const double (&G)[3][3], const AxisShifts* ax,
                           const LongRange& big = LongRange()) {
    double best = 1e300;
    std::int64_t lo[2], hi[2];
    if (!shift_range(d[0], ax[0], lo[0], hi[0]) || !shift_range(d[1], ax[1], lo[1], hi[1])) return best;
    if (big.se != nullptr && big.se->ok && shift_count(lo, hi, 2) > kDirectShifts)
        return min_image_enum<2>(d, G, *big.se, lo, hi, big.tau);
    const std::int64_t lo0 = lo[0], hi0 = hi[0], lo1 = lo[1], hi1 = hi[1];
    const double G00 = G[0][0], G11 = G[1][1], G01 = G[0][1];
    for (std::int64_t n0 = lo0; n0 <= hi0; ++n0) {
        const double e0 = d[0] - static_cast<double>(n0);
        const double t00 = (e0 * e0) * G00;
        const double u0 = e0 + e0;
        for (std::int64_t n1 = lo1; n1 <= hi1; ++n1) {
            const double e1 = d[1] - static_cast<double>(n1);
            const double q = (t00 + (e1 * u0) * G01) + (e1 * e1) * G11;
            if (q < best) best = q;
        }
    }
    return best;
}

// 1D: periodic axis, minimum over shifts; non-periodic, the direct value.
inline double min_image_1d(double d, double len2, const AxisShifts& ax, bool periodic,
                           const LongRange& big = LongRange()) {
    if (!periodic) return (d * d) * len2;
    double best = 1e300;
    std::int64_t lo, hi;
    if (!shift_range(d, ax, lo, hi)) return best;
    if (big.se != nullptr && big.se->ok && hi - lo + 1 > kDirectShifts) {
        const double G[3][3] = {{len2, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        return min_image_enum<1>(&d, G, *big.se, &lo, &hi, big.tau);
    }
    for (std::int64_t n = lo; n <= hi; ++n) {
        const double e = d - static_cast<double>(n);
        const double q = (e * e) * len2;
        if (q < best) best = q;
    }
    return best;
}

// Same searches with every shift of the range tried (the reference form).
inline double min_image_full(const double* d, const FrameMetric& f, const bool* periodic) {
    AxisShifts ax[3];
    for (int k = 0; k < 3; ++k)
        ax[k] = AxisShifts{(k < f.dim && periodic[k]) ? static_cast<std::int64_t>(f.image[k]) : 0,
                           std::numeric_limits<double>::infinity()};
    if (f.dim == 3) return min_image_3d(d, f.G, ax);
    if (f.dim == 2) return min_image_2d(d, f.G, ax);
    return min_image_1d(d[0], f.G[0][0], ax[0], periodic[0]);
}


// Minimum-image search of one frame for one threshold R, as the loops use it.
// With every window below half a period (the usual case: the threshold is
// well below the plane spacings) at most one shift per axis lies within its
// window, the nearest integer of d; that shift alone is evaluated, with the
// same expressions as the full search, so the value is the windowed search's.
template <int D>
struct PairSearch {
    FrameMetric f;
    AxisShifts ax[3];
    bool periodic[3];
    bool fast;
    ShiftEnum se;  // for long shift ranges
    double tau = std::numeric_limits<double>::infinity();

    PairSearch(const FrameMetric& metric, const bool* per, double R) : f(metric) {
        fast = true;
        bool any_long = false;
        for (int k = 0; k < 3; ++k) {
            periodic[k] = k < D && per[k];
            ax[k] = axis_shifts(f, k, periodic[k], R);
            if (k < D && !(ax[k].w <= 0.49)) fast = false;
            if (k < D && periodic[k] && ax[k].n > 1) any_long = true;
        }
        if (any_long) {
            se = make_shift_enum<D>(f.G, periodic);
            // Callers compare the result only with R^2, so the enumeration
            // need be exact only up to there (for the thresholds that the
            // windows take; otherwise everywhere, as without windows).
            if (R >= 1e-100 && R <= 1e100) tau = R * R;
        }
    }

    double operator()(const double* d) const {
        if constexpr (D == 1) {
            if (!periodic[0]) return (d[0] * d[0]) * f.G[0][0];
        }
        if (fast) {
            // Branch-free: the outcome of the window test is data dependent.
            double e[3];
            bool near = true;  // |d| < 1.5 on periodic axes: the nearest integer is -1, 0 or 1
            bool inside = true;
            for (int k = 0; k < D; ++k) {
                const double n = periodic[k] ? static_cast<double>((d[k] > 0.5) - (d[k] < -0.5)) : 0.0;
                near &= !periodic[k] || std::fabs(d[k]) < 1.5;
                e[k] = d[k] - n;
                inside &= std::fabs(e[k]) <= ax[k].w;
            }
            if (near) {
                double q;
                if constexpr (D == 3) {
                    const double u0 = e[0] + e[0], u1 = e[1] + e[1];
                    const double s01 = (e[0] * e[0]) * f.G[0][0] + (e[1] * e[1]) * f.G[1][1];
                    q = (((s01 + (e[2] * e[2]) * f.G[2][2]) + (e[1] * u0) * f.G[0][1]) + (e[2] * u0) * f.G[0][2]) +
                        (e[2] * u1) * f.G[1][2];
                } else if constexpr (D == 2) {
                    const double u0 = e[0] + e[0];
                    q = ((e[0] * e[0]) * f.G[0][0] + (e[1] * u0) * f.G[0][1]) + (e[1] * e[1]) * f.G[1][1];
                } else {
                    q = (e[0] * e[0]) * f.G[0][0];
                }
                return (inside & (q < 1e300)) ? q : 1e300;
            }
        }
        const LongRange big{se.ok ? &se : nullptr, tau};
        if constexpr (D == 3) return min_image_3d(d, f.G, ax, big);
        else if constexpr (D == 2) return min_image_2d(d, f.G, ax, big);
        else return min_image_1d(d[0], f.G[0][0], ax[0], periodic[0], big);
    }
};

}  // namespace pairhist
