// Structure factor on caller-given shells (fixed cell).
#include <algorithm>
#include <stdexcept>

#include "kshellfac/fourier.hpp"
#include "kshellfac/kernel_common.hpp"
#include "kshellfac/kernels.hpp"

namespace kshellfac {

// Returns (ssf_sum, k_count) over frames [start, stop) clamped to [0, T]. Each bin of ssf_sum gets
// one sample per frame for every wave vector whose shell id is that bin, and k_count counts
// exactly those samples, so sum / count is the shell mean.
template <class Real>
py::tuple ssf_shell_static_kernel(const py::buffer_info& posA, const py::buffer_info& posB, const WaveVectors& k,
                                  bool same, std::int64_t start, std::int64_t stop, std::int32_t nbins) {
    const std::int64_t T = posA.shape[0];
    const std::int64_t NA = posA.shape[1];
    const std::int64_t NB = posB.shape[1];
    const std::int64_t NK = k.rows;
    // The same checks run here again, on each chunk's own frame range.
    require_atoms_and_bins(NA, NB, nbins);
    const auto [first, end] = clamp_frames(T, start, stop);

    ShellResult res(nbins);
    // Sample counts do not depend on positions: a histogram of shell ids times
    // F. The ids checked here are the call's copy, the same ones the frame
    // loop indexes with.
    const std::int32_t* sid = k.shell_id.data();
    for (std::int64_t r = 0; r < NK; ++r) {
        const std::int32_t s = sid[r];
        if (s < 0 || s >= nbins) throw std::runtime_error("shell_id contains out-of-range sid; expect [0, nbins).");
        res.count[s] += 1;
    }
    // Example: shell ids {0, 0, 2} with nbins = 3 over frames [10, 15) give F = 5 and counts {10,
    // 0, 5}.
    const std::int64_t F = end - first;
    for (std::int32_t b = 0; b < nbins; ++b) res.count[b] *= F;
    const Normalisation norm(NA, NB);

    // With no wave vectors the sums stay zero and the lock is never released.
    if (NK > 0) {
        // While released, res is written only through the raw pointers taken above, never through
        // Python objects.
        py::gil_scoped_release release;
        // One comparison pass over this range's frames, against the sums' NK times as many atom terms.
        const bool shared = !same && shares_sums(posA, posB, first, end);
        const auto* a_bytes = static_cast<const unsigned char*>(posA.ptr);
        const auto* b_bytes = static_cast<const unsigned char*>(posB.ptr);
        // Frame offsets rely on the C layout checked at entry: frame t starts t * NA * 3 *
        // sizeof(Real) bytes in.
        const std::size_t a_frame = static_cast<std::size_t>(NA) * 3 * sizeof(Real);
        const std::size_t b_frame = static_cast<std::size_t>(NB) * 3 * sizeof(Real);
        const double* n = k.n.data();
        double* sum = res.sum;
        for (std::int64_t t = first; t < end; ++t) {
            const unsigned char* fa = a_bytes + static_cast<std::size_t>(t) * a_frame;
            const unsigned char* fb = b_bytes + static_cast<std::size_t>(t) * b_frame;
            for (std::int64_t r = 0; r < NK; ++r) {
                // Integer k_int components are scaled by 2π, so the phase is in radians for
                // fractional coordinates.
                const double kx = n[3 * r] * kTwoPi, ky = n[3 * r + 1] * kTwoPi, kz = n[3 * r + 2] * kTwoPi;
                const double value =
                    ssf_sample<Real>(fa, NA, fb, NB, kx, ky, kz, same, shared, norm.inv_NA, norm.inv_root);
                // Bins are filled in frame order, then row order, so the floating-point sums are
                // repeatable for a given range.
                sum[sid[r]] = sum[sid[r]] + value;
            }
        }
    }
    return res.take();
}

// These are the two precisions the entry selects; kernels.hpp declares both instantiations extern.
template py::tuple ssf_shell_static_kernel<float>(const py::buffer_info&, const py::buffer_info&,
                                                  const WaveVectors&, bool, std::int64_t, std::int64_t,
                                                  std::int32_t);
template py::tuple ssf_shell_static_kernel<double>(const py::buffer_info&, const py::buffer_info&,
                                                   const WaveVectors&, bool, std::int64_t, std::int64_t,
                                                   std::int32_t);

}  // namespace kshellfac
