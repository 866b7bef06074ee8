// Summed positions and the displacement tensor d d^T. Every sum is formed in
// double, strictly in loop order; float components are widened on read.
#pragma once

#include <cstdint>

#include "common/unaligned.hpp"

namespace mdcore {

// Six running sums of d d^T.
struct TensorSums {
    double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;

    inline void add(double dx, double dy, double dz) {
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
};

// 1 / (n * count), both converted to double first; computed once per tensor.
inline double tensor_factor(std::int64_t n, std::int64_t count) {
    return 1.0 / (static_cast<double>(n) * static_cast<double>(count));
}

// Writes the sums times h as the full symmetric 3x3, row-major.
inline void store_tensor(const TensorSums& s, double h, double* out) {
    const double xx = s.xx * h, yy = s.yy * h, zz = s.zz * h;
    const double xy = s.xy * h, xz = s.xz * h, yz = s.yz * h;
    out[0] = xx; out[1] = xy; out[2] = xz;
    out[3] = xy; out[4] = yy; out[5] = yz;
    out[6] = xz; out[7] = yz; out[8] = zz;
}

// For every frame, the sum over atoms (in index order) of the (T, N, 3)
// positions, written as T rows of (Sx, Sy, Sz). pos may sit at any address.
template <class Real>
void sum_positions(const void* pos, std::int64_t n_frames, std::int64_t n_atoms, double* out) {
    for (std::int64_t t = 0; t < n_frames; ++t) {
        const std::int64_t base = t * n_atoms * 3;
        double sx = 0.0, sy = 0.0, sz = 0.0;
        for (std::int64_t a = 0; a < n_atoms; ++a) {
            sx += static_cast<double>(load_element<Real>(pos, base + 3 * a + 0));
            sy += static_cast<double>(load_element<Real>(pos, base + 3 * a + 1));
            sz += static_cast<double>(load_element<Real>(pos, base + 3 * a + 2));
        }
        out[3 * t + 0] = sx;
        out[3 * t + 1] = sy;
        out[3 * t + 2] = sz;
    }
}

}  // namespace mdcore
