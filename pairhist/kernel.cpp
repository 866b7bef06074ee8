// Per-chunk kernel: argument checks, shell measures, static-cell set-up,
// r_max limit checks, then the frame loop without the interpreter lock.
#include "pairhist/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairhist/frame_loop.hpp"
#include "pairhist/lattice.hpp"
#include "pairhist/neighbor_list.hpp"

namespace pairhist {

namespace {

// printf "%f"
std::string fixed6(double x) {
    // snprintf with a null buffer returns the length needed. The string gets one extra byte for
    // the terminator, which the resize then drops. For example, 0.5 gives n = 8 ("0.500000").
    const int n = std::snprintf(nullptr, 0, "%f", x);
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&s[0], s.size(), "%f", x);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

// Half the smallest lattice-plane spacing of the mode (1D: half the length).
double half_min_spacing(const ModeMetric& mm, int dim) {
    // 1/recip_norm[k] is used as the spacing of the lattice planes of axis k. The limit is half
    // the smallest of the three spacings.
    if (dim == 3)
        return 0.5 * std::min(std::min(1.0 / mm.m3.recip_norm[0], 1.0 / mm.m3.recip_norm[1]),
                              1.0 / mm.m3.recip_norm[2]);
    if (dim == 2) return 0.5 * std::min(1.0 / mm.m2.recip_norm[0], 1.0 / mm.m2.recip_norm[1]);
    return 0.5 / mm.m1.inv_len;
}

// Shell measure of every bin: 4pi/3 (r1^3 - r0^3), pi (r1^2 - r0^2) or 2 dr.
std::vector<double> shell_measures(std::int32_t nbins, double dr, int dim) {
    std::vector<double> shell(static_cast<std::size_t>(nbins));
    for (std::int32_t k = 0; k < nbins; ++k) {
        const double r1 = static_cast<double>(k + 1) * dr;
        const double r0 = static_cast<double>(k) * dr;
        // The constant is 4*pi/3. For example, with dr = 0.1, bin 0 has r1 = 0.1 and r0 = 0, so
        // shell = 4.18879 * 0.001, about 0.00419.
        if (dim == 3) shell[k] = 4.1887902047863905 * ((r1 * r1) * r1 - (r0 * r0) * r0);
        else if (dim == 2) shell[k] = 3.141592653589793 * (r1 * r1 - r0 * r0);
        else shell[k] = dr + dr;
    }
    return shell;
}

}  // namespace

// pybind11's unchecked<N> throws if an array's rank is not N, so wrong ranks fail here before any
// shape test. T comes from posA, and every other array must match it.
template <class Real>
void check_rdf_arguments(const CArray<Real>& posA, const CArray<Real>& posB, const CArray<double>& cell,
                         const CArray<bool>& pbc, const CArray<double>& vol, double r_max, double dr, double skin,
                         std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int32_t mode_int) {
    const auto vA = posA.template unchecked<3>();
    const auto vB = posB.template unchecked<3>();
    const auto vC = cell.template unchecked<3>();
    const auto vP = pbc.template unchecked<2>();
    const auto vV = vol.template unchecked<1>();

    const py::ssize_t T = vA.shape(0);
    if (vB.shape(0) != T || vC.shape(0) != T || vP.shape(0) != T || vV.shape(0) != T)
        throw std::runtime_error("T dimension mismatch.");
    if (vA.shape(2) != 3 || vB.shape(2) != 3 || vC.shape(1) != 3 || vC.shape(2) != 3 || vP.shape(1) != 3)
        throw std::runtime_error("Bad trailing dimensions.");
    const std::int64_t b = start >= 0 ? start : 0;
    // stop past T is clamped to T and a negative start to 0. Only a range left empty after
    // clamping is an error.
    const std::int64_t e = stop <= T ? stop : static_cast<std::int64_t>(T);
    if (b >= e) throw std::runtime_error("Empty [start,stop).");
    // The tests are written in negated form so that NaN fails them as well.
    if (!(r_max > 0.0 && dr > 0.0)) throw std::runtime_error("r_max/dr must be positive.");
    if (nbins <= 0) throw std::runtime_error("nbins < 1.");
    if (mode_int < 1 || mode_int > 7) throw std::runtime_error("mode_int must be in {1..7}.");
    // An infinite range would have the image search try every lattice shift.
    if (!(r_max <= std::numeric_limits<double>::max())) throw std::runtime_error("r_max must be finite.");
    if (!(dr <= std::numeric_limits<double>::max())) throw std::runtime_error("dr must be finite.");
    // A NaN or negative skin passes this check; rdf_chunk turns it into 0. Only +inf is rejected.
    if (skin == std::numeric_limits<double>::infinity()) throw std::runtime_error("skin must not be +inf.");
}

// Returns the tuple (counts, denoms), each of length nbins. A static cell fills denoms in one step
// here; otherwise run_frames adds the denominator of each frame it measures.
template <class Real>
py::tuple rdf_chunk(const CArray<Real>& posA, const CArray<Real>& posB, const CArray<double>& cell,
                    const CArray<bool>& pbc, const CArray<double>& vol, double r_max, double dr, double skin,
                    bool periodic_all, bool cell_static, bool same, std::int64_t start, std::int64_t stop,
                    std::int32_t nbins, std::int32_t mode_int, mdcore::MemoryLimit list_share) {
    check_rdf_arguments<Real>(posA, posB, cell, pbc, vol, r_max, dr, skin, start, stop,
                              nbins, mode_int);
    const auto vA = posA.template unchecked<3>();
    const auto vB = posB.template unchecked<3>();
    const py::ssize_t T = vA.shape(0);
    const std::int64_t b = start >= 0 ? start : 0;
    const std::int64_t e = stop <= T ? stop : static_cast<std::int64_t>(T);
    // The histogram range is dr * nbins, not r_max. For example, dr = 0.1 and nbins = 50 give 5.0
    // even when r_max is 5.03.
    const double r_max_eff = dr * static_cast<double>(nbins);
    const double r_max_eff2 = r_max_eff * r_max_eff;
    // max(skin, 0) written out: NaN and -0.0 both give +0.0.
    const double skin_eff = skin > 0.0 ? skin : 0.0;
    // The list radius adds the skin, so a list built at one frame can be reused while the frame
    // loop's displacement test stays under half the skin.
    const double r_list = skin_eff + r_max_eff;
    const double r_list2 = r_list * r_list;

    const ProjectionMode mode = projection_mode(mode_int);
    const int dim = mode.dim;
    // Selections of 2^31 atoms or more are outside the supported input.
    const std::int32_t NA = static_cast<std::int32_t>(vA.shape(1));
    const std::int32_t NB = static_cast<std::int32_t>(vB.shape(1));

    // array_t allocates without initialising, so both arrays are zeroed before run_frames adds to
    // them.
    py::array_t<double> counts(static_cast<py::ssize_t>(nbins));
    py::array_t<double> denoms(static_cast<py::ssize_t>(nbins));
    double* pc = counts.mutable_data();
    double* pd = denoms.mutable_data();
    for (std::int32_t k = 0; k < nbins; ++k) {
        pc[k] = 0.0;
        pd[k] = 0.0;
    }
    const std::vector<double> shell = shell_measures(nbins, dr, dim);
    // A single neighbour list serves the whole chunk and is rebuilt only when the frame loop's
    // reuse test fails.
    NeighborList nl(NA, NB, dim);

    const double* C = cell.data();
    double h0[9];
    for (int r = 0; r < 9; ++r) h0[r] = C[9 * b + r];

    ModeMetric static_mm;
    // With a static cell, the metric of the chunk's first frame is formed once and passed to every
    // rebuild. The frame loop then skips its per-frame measure, so the denominators must be
    // complete here.
    if (cell_static) {
        static_mm = mode_metric(h0, mode, r_list);
        const double r_max_limit = half_min_spacing(static_mm, dim);
        double measure;
        if (dim == 3) {
            measure = vol.data()[b];
            if (!(measure > 0.0)) throw std::runtime_error("vol<=0 in cell_static.");
        } else if (dim == 2) {
            measure = cell_area(h0 + 3 * mode.axes[0], h0 + 3 * mode.axes[1]);
            if (!(measure > 0.0)) throw std::runtime_error("area<=0 in cell_static.");
        } else {
            // The 1D length gets no positivity check here.
            measure = cell_length(h0 + 3 * mode.axes[0]);
        }
        // The r_max limit applies only when every axis is periodic; with open axes any range is
        // accepted.
        if (periodic_all) {
            if (!(r_max_limit > 0.0)) throw std::runtime_error("Bad r_max_limit (<=0).");
            if (r_max_eff > r_max_limit)
                throw std::runtime_error("r_max too large for periodic cell: r_max_eff=" + fixed6(r_max_eff) +
                                         " exceeds r_max_limit=" + fixed6(r_max_limit) +
                                         " (mode_int=" + std::to_string(mode_int) + ", periodic_all=True).");
        }
        const double c = density_factor(NA, NB, same, measure);
        const double frames = static_cast<double>(e - b);
        // Every frame has the same measure, so each bin's denominator is shell * factor * frame
        // count. For example, 10 frames give ten times the per-frame value.
        for (std::int32_t k = 0; k < nbins; ++k) pd[k] = (shell[k] * c) * frames;
    } else if (periodic_all) {
        // For a varying cell, the limit is the smallest half-spacing over every frame in [b, e),
        // not just the first frame.
        double R = std::numeric_limits<double>::infinity();
        for (std::int64_t t = b; t < e; ++t) {
            const double* h = C + 9 * t;
            double limit;
            if (dim == 3) {
                const LatticeMetric3D m = lattice_metric_3d(h, mode.axes);
                limit = 0.5 * std::min(std::min(1.0 / m.recip_norm[0], 1.0 / m.recip_norm[1]), 1.0 / m.recip_norm[2]);
            } else if (dim == 2) {
                const LatticeMetric2D m = lattice_metric_2d(h, mode.axes[0], mode.axes[1]);
                limit = 0.5 * std::min(1.0 / m.recip_norm[0], 1.0 / m.recip_norm[1]);
            } else {
                const double* a = h + 3 * mode.axes[0];
                const double L2 = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
                if (!(L2 > 0.0)) throw std::runtime_error("Bad 1D metric <=0.");
                // 0.5 / (1 / sqrt(L2)) equals half the length of the mode row.
                limit = 0.5 / (1.0 / std::sqrt(L2));
            }
            if (limit < R) R = limit;
        }
        // A NaN limit never passes limit < R, so it never replaces R. If every frame's limit is
        // NaN, R stays infinite and this check rejects it.
        if (!(R > 0.0 && std::fabs(R) <= std::numeric_limits<double>::max()))
            throw std::runtime_error("Bad r_max_limit computed in scan (<=0 or non-finite).");
        if (r_max_eff > R)
            throw std::runtime_error("r_max too large for periodic cell (scanned): r_max_eff=" + fixed6(r_max_eff) +
                                     " exceeds r_max_limit(min over frames)=" + fixed6(R) +
                                     " (mode_int=" + std::to_string(mode_int) +
                                     ", periodic_all=True, cell_static=False).");
    }

    // pbc holds NumPy bools, read as bytes in which any nonzero byte means periodic. The static
    // metric pointer is set only for a static cell; static_mm outlives run_frames because both are
    // in this scope.
    ChunkInputs<Real> in{posA.data(),
                         posB.data(),
                         C,
                         reinterpret_cast<const unsigned char*>(pbc.data()),
                         vol.data(),
                         NA,
                         NB,
                         periodic_all,
                         cell_static,
                         same,
                         dr,
                         nbins,
                         r_max_eff,
                         r_max_eff2,
                         skin_eff,
                         RebuildSetup{mode, same, r_list, r_list2, cell_static ? &static_mm : nullptr,
                                      list_share.bytes, list_share.kind},
                         shell.data()};
    {
        // The frame loop reads only raw pointers into arrays that the caller keeps alive, and
        // writes only to pc and pd. It therefore makes no Python calls while the lock is released.
        py::gil_scoped_release release;
        run_frames(in, nl, b, e, pc, pd);
    }
    return py::make_tuple(std::move(counts), std::move(denoms));
}

// The argument check and the chunk kernel are instantiated for float and double positions. The
// entry code calls both before and inside its chunk fan-out.
template void check_rdf_arguments<float>(const CArray<float>&, const CArray<float>&, const CArray<double>&,
                                         const CArray<bool>&, const CArray<double>&, double, double, double,
                                         std::int64_t, std::int64_t, std::int32_t, std::int32_t);
template void check_rdf_arguments<double>(const CArray<double>&, const CArray<double>&, const CArray<double>&,
                                          const CArray<bool>&, const CArray<double>&, double, double, double,
                                          std::int64_t, std::int64_t, std::int32_t, std::int32_t);
template py::tuple rdf_chunk<float>(const CArray<float>&, const CArray<float>&, const CArray<double>&,
                                    const CArray<bool>&, const CArray<double>&, double, double, double, bool, bool,
                                    bool, std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                    mdcore::MemoryLimit);
template py::tuple rdf_chunk<double>(const CArray<double>&, const CArray<double>&, const CArray<double>&,
                                     const CArray<bool>&, const CArray<double>&, double, double, double, bool, bool,
                                     bool, std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                    mdcore::MemoryLimit);

}  // namespace pairhist
