// Structure factor on |k| shells found per frame (cell varies).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kshellfac/cell_inverse.hpp"
#include "kshellfac/fourier.hpp"
#include "kshellfac/kernel_common.hpp"
#include "kshellfac/kernels.hpp"

namespace kshellfac {

template <class Real>
py::tuple ssf_shell_varcell_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                   const py::buffer_info& cell, const py::buffer_info& k_int, double k_min,
                                   double k_max, double dk_shell, bool same, std::int64_t start,
                                   std::int64_t stop, std::int32_t nbins) {
    const std::int64_t T = posA.shape[0];
    const std::int64_t NA = posA.shape[1];
    const std::int64_t NB = posB.shape[1];
    const std::int64_t NK = k_int.shape[0];
    require_atoms_and_bins(NA, NB, nbins);
    // Plain ordered comparisons: NaN parameters pass and then admit nothing.
    if (dk_shell <= 0.0) throw std::runtime_error("dk_shell must be > 0.");
    if (k_max <= 0.0 || k_min < 0.0 || k_min >= k_max) throw std::runtime_error("Invalid k_min/k_max.");
    const auto [first, end] = clamp_frames(T, start, stop);

    ShellResult res(nbins);
    const Normalisation norm(NA, NB);
    const ShellWindow window(k_min, k_max, dk_shell, nbins);
    const auto* k_bytes = static_cast<const unsigned char*>(k_int.ptr);
    std::vector<double> n(static_cast<std::size_t>(NK) * 3);
    for (std::int64_t r = 0; r < 3 * NK; ++r) n[r] = static_cast<double>(load_i32(k_bytes + r * 4));

    {
        py::gil_scoped_release release;
        const auto* a_bytes = static_cast<const unsigned char*>(posA.ptr);
        const auto* b_bytes = static_cast<const unsigned char*>(posB.ptr);
        const auto* c_bytes = static_cast<const unsigned char*>(cell.ptr);
        const std::size_t a_frame = static_cast<std::size_t>(NA) * 3 * sizeof(Real);
        const std::size_t b_frame = static_cast<std::size_t>(NB) * 3 * sizeof(Real);
        double* sum = res.sum;
        std::int64_t* count = res.count;
        for (std::int64_t t = first; t < end; ++t) {
            double h[9], inv[9], B[9];
            std::memcpy(h, c_bytes + static_cast<std::size_t>(t) * sizeof h, sizeof h);
            if (!invert3x3(h, inv)) throw std::runtime_error("Singular cell encountered in variable-cell SSF.");
            for (int i = 0; i < 9; ++i) B[i] = inv[i] * kTwoPi;
            const unsigned char* fa = a_bytes + static_cast<std::size_t>(t) * a_frame;
            const unsigned char* fb = b_bytes + static_cast<std::size_t>(t) * b_frame;
            for (std::int64_t r = 0; r < NK; ++r) {
                const double n0 = n[3 * r], n1 = n[3 * r + 1], n2 = n[3 * r + 2];
                const double k2 = mdcore::k_norm2(B, n0, n1, n2);
                const std::int32_t bin = window.bin(k2);
                if (bin < 0) continue;
                // The phase uses 2*pi*n . s: the cell only chooses the shell.
                const double kx = n0 * kTwoPi, ky = n1 * kTwoPi, kz = n2 * kTwoPi;
                const double value =
                    ssf_sample<Real>(fa, NA, fb, NB, kx, ky, kz, same, norm.inv_NA, norm.inv_root);
                sum[bin] = sum[bin] + value;
                count[bin] += 1;
            }
        }
    }
    return res.take();
}

template py::tuple ssf_shell_varcell_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                   const py::buffer_info&, const py::buffer_info&, double, double,
                                                   double, bool, std::int64_t, std::int64_t, std::int32_t);
template py::tuple ssf_shell_varcell_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                    const py::buffer_info&, const py::buffer_info&, double, double,
                                                    double, bool, std::int64_t, std::int64_t, std::int32_t);

}  // namespace kshellfac
