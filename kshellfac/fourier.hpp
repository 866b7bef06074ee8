// Direct Fourier sums of one frame of fractional coordinates. Pure C++.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/cell_shell.hpp"
#include "common/unaligned.hpp"

namespace kshellfac {

using mdcore::kTwoPi;

template <class Real>
inline double load_widened(const unsigned char* p) {
    return static_cast<double>(mdcore::load_unaligned<Real>(p));
}

// Sums of cos and sin of the phase (x*kx + y*ky) + z*kz over n atoms stored as
// (x, y, z) triples of Real starting at frame; atom order, from +0.0, one
// sincos per atom.
template <class Real>
inline void fourier_sums(const unsigned char* frame, std::int64_t n, double kx, double ky, double kz,
                         double& c_out, double& s_out) {
    double c = 0.0, s = 0.0;
    constexpr std::size_t w = sizeof(Real);
    for (std::int64_t j = 0; j < n; ++j) {
        const unsigned char* p = frame + static_cast<std::size_t>(j) * 3 * w;
        const double x = load_widened<Real>(p);
        const double y = load_widened<Real>(p + w);
        const double z = load_widened<Real>(p + 2 * w);
        const double phase = (x * kx + y * ky) + z * kz;
        double sn, cs;
        ::sincos(phase, &sn, &cs);
        c = c + cs;
        s = s + sn;
    }
    c_out = c;
    s_out = s;
}

// One structure-factor sample of a frame and wave vector: |rho_A|^2 / NA with
// `same` (B is not read), else Re(rho_A conj rho_B) / sqrt(NA NB). With
// `shared` (B holds the same atoms as A, bit for bit) the A sums stand for the
// B sums they would equal; the product and its scaling are unchanged.
template <class Real>
inline double ssf_sample(const unsigned char* fa, std::int64_t NA, const unsigned char* fb, std::int64_t NB,
                         double kx, double ky, double kz, bool same, bool shared, double inv_NA, double inv_root) {
    double cA, sA;
    fourier_sums<Real>(fa, NA, kx, ky, kz, cA, sA);
    if (same) return (cA * cA + sA * sA) * inv_NA;
    if (shared) return (cA * cA + sA * sA) * inv_root;
    double cB, sB;
    fourier_sums<Real>(fb, NB, kx, ky, kz, cB, sB);
    return (cA * cB + sA * sB) * inv_root;
}

}  // namespace kshellfac
