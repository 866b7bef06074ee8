// Structure factor on |k| shells found per frame (cell varies).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kshellfac/cell_inverse.hpp"
#include "kshellfac/fourier.hpp"
#include "kshellfac/kernel_common.hpp"
#include "kshellfac/kernels.hpp"

namespace kshellfac {

template <class Real>
py::tuple ssf_shell_varcell_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                   const py::buffer_info& cell, const WaveVectors& k, double k_min, double k_max,
                                   double dk_shell, bool same, std::int64_t start, std::int64_t stop,
                                   std::int32_t nbins) {
    // Only posA supplies the frame count T, and NA and NB come from axis 1 of each position array;
    // the frame loop below reads posB and cell at frame t with this same T.
    const std::int64_t T = posA.shape[0];
    const std::int64_t NA = posA.shape[1];
    const std::int64_t NB = posB.shape[1];
    const std::int64_t NK = k.rows;
    require_atoms_and_bins(NA, NB, nbins);
    require_shell_window(k_min, k_max, dk_shell);
    const auto [first, end] = clamp_frames(T, start, stop);

    ShellResult res(nbins);
    const Normalisation norm(NA, NB);
    const ShellWindow window(k_min, k_max, dk_shell, nbins);

    {
        // The lock is released for the whole frame loop. The throw on a singular cell unwinds
        // through this scope, so the lock is taken back before the exception leaves the function.
        py::gil_scoped_release release;
        // One comparison pass over this range's frames, against the sums' NK times as many atom terms.
        const bool shared = !same && NK > 0 && shares_sums(posA, posB, first, end);
        const auto* a_bytes = static_cast<const unsigned char*>(posA.ptr);
        const auto* b_bytes = static_cast<const unsigned char*>(posB.ptr);
        const auto* c_bytes = static_cast<const unsigned char*>(cell.ptr);
        // Byte stride of one frame of positions, NA atoms by 3 coordinates: for example NA = 100
        // in float gives 100 * 3 * 4 = 1200 bytes.
        const std::size_t a_frame = static_cast<std::size_t>(NA) * 3 * sizeof(Real);
        const std::size_t b_frame = static_cast<std::size_t>(NB) * 3 * sizeof(Real);
        double* sum = res.sum;
        std::int64_t* count = res.count;
        const double* n = k.n.data();
        for (std::int64_t t = first; t < end; ++t) {
            double h[9], inv[9], B[9];
            // Each cell frame is 9 doubles (72 bytes) read from a byte pointer. memcpy makes the
            // read without assuming the buffer is aligned for double.
            std::memcpy(h, c_bytes + static_cast<std::size_t>(t) * sizeof h, sizeof h);
            if (!invert3x3(h, inv)) throw std::runtime_error("Singular cell encountered in variable-cell SSF.");
            // B is 2*pi times the inverse cell, so k_norm2 gives |k|^2 for the integer triple n in
            // this frame's own cell. A frame whose cell has grown can move the same n into another
            // shell.
            for (int i = 0; i < 9; ++i) B[i] = inv[i] * kTwoPi;
            const unsigned char* fa = a_bytes + static_cast<std::size_t>(t) * a_frame;
            const unsigned char* fb = b_bytes + static_cast<std::size_t>(t) * b_frame;
            for (std::int64_t r = 0; r < NK; ++r) {
                const double n0 = n[3 * r], n1 = n[3 * r + 1], n2 = n[3 * r + 2];
                const double k2 = mdcore::k_norm2(B, n0, n1, n2);
                const std::int32_t bin = window.bin(k2);
                // A negative bin from the window means |k| falls outside [k_min, k_max]. Such a
                // vector adds nothing to sum or count in this frame.
                if (bin < 0) continue;
                // The phase uses 2*pi*n . s: the cell only chooses the shell.
                const double kx = n0 * kTwoPi, ky = n1 * kTwoPi, kz = n2 * kTwoPi;
                const double value =
                    ssf_sample<Real>(fa, NA, fb, NB, kx, ky, kz, same, shared, norm.inv_NA, norm.inv_root);
                sum[bin] = sum[bin] + value;
                // Each bin keeps its sample total and its number of samples apart. The same n can
                // land in different bins on different frames, so the count per bin can differ
                // between bins.
                count[bin] += 1;
            }
        }
    }
    return res.take();
}

// The template is instantiated for float and for double positions, so its body can stay in this
// source file.
template py::tuple ssf_shell_varcell_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                   const py::buffer_info&, const WaveVectors&, double, double,
                                                   double, bool, std::int64_t, std::int64_t, std::int32_t);
template py::tuple ssf_shell_varcell_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                    const py::buffer_info&, const WaveVectors&, double, double,
                                                    double, bool, std::int64_t, std::int64_t, std::int32_t);

}  // namespace kshellfac
