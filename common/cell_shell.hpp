// 3x3 cell inverse and the |k| shell window shared by the scattering modules.
// Pure C++ so both rules can be unit-tested without an interpreter.
#pragma once

#include <cmath>
#include <cstdint>

namespace mdcore {

inline constexpr double kTwoPi = 6.283185307179586;

// Which line the determinant is expanded along; the two modules differ, so
// their inverses of one cell may differ in the last bits.
enum class DetExpansion { first_row, first_column };

// Inverse of a row-major 3x3 matrix by cofactors. Returns false (inv left
// untouched) when |det| < 1e-18; a NaN determinant is not singular and yields
// an all-NaN inverse. The first two terms of the expansion are added first.
template <DetExpansion E>
inline bool invert3x3(const double h[9], double inv[9]) {
    const double c00 = h[4] * h[8] - h[5] * h[7];
    const double c01 = -(h[3] * h[8] - h[5] * h[6]);
    const double c02 = h[3] * h[7] - h[4] * h[6];
    const double c10 = -(h[1] * h[8] - h[2] * h[7]);
    const double c11 = h[0] * h[8] - h[2] * h[6];
    const double c12 = -(h[0] * h[7] - h[1] * h[6]);
    const double c20 = h[1] * h[5] - h[2] * h[4];
    const double c21 = -(h[0] * h[5] - h[2] * h[3]);
    const double c22 = h[0] * h[4] - h[1] * h[3];
    const double det = E == DetExpansion::first_row ? (h[0] * c00 + h[1] * c01) + h[2] * c02
                                                    : (h[0] * c00 + h[3] * c10) + h[6] * c20;
    if (std::fabs(det) < 1e-18) return false;
    const double r = 1.0 / det;
    // Adjugate (transposed cofactors) times 1/det.
    inv[0] = c00 * r; inv[1] = c10 * r; inv[2] = c20 * r;
    inv[3] = c01 * r; inv[4] = c11 * r; inv[5] = c21 * r;
    inv[6] = c02 * r; inv[7] = c12 * r; inv[8] = c22 * r;
    return true;
}

// |k|^2 of k = B n for the row-major 3x3 B (2 pi times a cell inverse):
// each component a row of B dotted with n, the first two terms added first.
inline double k_norm2(const double B[9], double n0, double n1, double n2) {
    const double k0 = (B[0] * n0 + B[1] * n1) + B[2] * n2;
    const double k1 = (B[3] * n0 + B[4] * n1) + B[5] * n2;
    const double k2 = (B[6] * n0 + B[7] * n1) + B[8] * n2;
    return (k0 * k0 + k1 * k1) + k2 * k2;
}

// Admission of a wave vector to a shell of |k|. The bounds carry a 1e-12
// tolerance and are compared squared; bins count from |k| = 0 in steps of the
// shell width, so shells below the lower bound stay empty and k = 0 never
// enters (lo2 > 0).
struct ShellWindow {
    double lo2;
    double hi2;
    double inv_width;
    std::int32_t nbins;

    ShellWindow(double lower, double upper, double width, std::int32_t n)
        : lo2((lower + 1e-12) * (lower + 1e-12)),
          hi2((upper + 1e-12) * (upper + 1e-12)),
          inv_width(1.0 / width),
          nbins(n) {}

    // Shell index of a vector of squared length k2, or -1 if not admitted.
    inline std::int32_t bin(double k2) const {
        if (!(lo2 < k2 && k2 <= hi2)) return -1;  // also rejects NaN
        const double x = std::sqrt(k2) * inv_width;
        // Range-check in double before truncating: NaN or x >= 2^31 is no bin.
        if (!(x > -1.0 && x < 2147483648.0)) return -1;
        const std::int32_t b = static_cast<std::int32_t>(x);
        return (b >= 0 && b < nbins) ? b : -1;
    }
};

}  // namespace mdcore
