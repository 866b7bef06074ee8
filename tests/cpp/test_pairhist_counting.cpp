// Pair histogram of pairhist counted during the neighbour-list rebuild, and
// over a reused list, for every lane-count instance: the same list and the
// same counts, bit for bit, as the two-pass loop with the scalar search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pairhist/frame_loop.hpp"
#include "pairhist/lattice.hpp"
#include "pairhist/neighbor_list.hpp"
#include "pairhist/pair_batch.hpp"

using namespace pairhist;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Counts of the listed pairs measured one by one with the scalar search.
template <int D>
std::vector<double> scalar_counts(const NeighborList& nl, const FrameMetric& f, const bool* periodic,
                                  const std::vector<double>& A, const std::vector<double>& B, const int* ax,
                                  bool skip_self, double r_max_eff, double dr, std::int32_t nbins) {
    std::vector<double> counts(nbins, 0.0);
    const PairBins bins{r_max_eff * r_max_eff, dr, static_cast<double>(nbins), counts.data()};
    const PairSearch<D> search(f, periodic, r_max_eff);
    for (std::int32_t i = 0; i < nl.NA; ++i)
        for (std::int32_t idx = nl.offsets[i]; idx < nl.offsets[i + 1]; ++idx) {
            const std::int32_t j = nl.neighbors[idx];
            if (skip_self && j == i) continue;
            double d[3];
            for (int k = 0; k < D; ++k) d[k] = B[3 * j + ax[k]] - A[3 * i + ax[k]];
            bins.count(search(d));
        }
    return counts;
}

struct Case {
    int mode_int;
    bool tilted;
    bool images;     // r_list beyond a plane spacing: image search (else grid or 1D loop)
    int periodic;    // 0 all, 1 the last mode axis open, 2 none
    int same;        // 0 distinct atoms, 1 the same atoms, 2 same with NA != NB
    bool nan;        // an A and a B atom with a NaN coordinate
    bool static_metric;
};

template <int D>
void check_case(const Case& c, int lanes, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    const ProjectionMode mode = projection_mode(c.mode_int);
    double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    if (c.tilted) {
        const double t[9] = {10, 0, 0, 3.1, 9.4, 0, -2.2, 2.7, 8.9};
        for (int r = 0; r < 9; ++r) h[r] = t[r];
    }
    // the chunk's first-frame cell, when the metric is static
    double h0[9];
    for (int r = 0; r < 9; ++r) h0[r] = h[r] * (1.0 + 0.01 * (r % 3 == r / 3));
    const ModeMetric probe = mode_metric(c.static_metric ? h0 : h, mode, 1.0);
    double max_recip = 0.0;
    for (int k = 0; k < D; ++k) {
        const double rn = D == 3 ? probe.m3.recip_norm[k] : D == 2 ? probe.m2.recip_norm[k] : probe.m1.inv_len;
        max_recip = std::max(max_recip, rn);
    }
    const double r_list = (c.images ? 1.3 : 0.3) / max_recip;
    const std::int32_t nbins = 10;
    const double dr = 0.08 * r_list;  // r_max_eff = 0.8 r_list
    const double r_max_eff = dr * nbins;
    const ModeMetric mm0 = mode_metric(h0, mode, r_list);
    const FrameMetric f = c.static_metric ? mm0.f : mode_metric(h, mode, r_list).f;

    const std::int32_t na = c.images ? 30 : 120, nb = c.same == 1 ? na : na + 17;
    std::vector<double> A(3 * na), B(3 * nb);
    for (auto& x : A) x = u01(rng);
    for (auto& x : B) x = u01(rng);
    if (c.same == 1) B = A;
    if (c.nan) {
        A[3 * 7 + mode.axes[0]] = kNaN;
        B[3 * 3 + mode.axes[D - 1]] = kNaN;
    }
    bool periodic[3] = {c.periodic != 2, c.periodic != 2, c.periodic != 2};
    if (c.periodic == 1) periodic[D - 1] = false;
    const bool same = c.same != 0;
    const bool skip_self = same && na == nb;
    const int ax[3] = {mode.axes[0], mode.axes[1], mode.axes[2]};

    RebuildSetup s{mode, same, r_list, r_list * r_list, c.static_metric ? &mm0 : nullptr};
    s.lanes = lanes;
    NeighborList one(na, nb, D), two(na, nb, D);
    std::vector<double> counts(nbins, 0.0);
    const PairBins bins{r_max_eff * r_max_eff, dr, static_cast<double>(nbins), counts.data()};
    rebuild_list(one, s, A.data(), B.data(), h, periodic, &bins);
    rebuild_list(two, s, A.data(), B.data(), h, periodic);
    bool needs_images = false;
    for (int k = 0; k < D; ++k) needs_images = needs_images || (periodic[k] && f.image[k] > 1);
    ASSERT_EQ(one.built_with_grid, D > 1 && !needs_images);
    ASSERT_EQ(one.offsets, two.offsets);
    ASSERT_EQ(one.neighbors, two.neighbors);
    ASSERT_EQ(one.order, two.order);
    ASSERT_GT(one.neighbors.size(), 0u);
    const std::vector<double> ref = scalar_counts<D>(two, f, periodic, A, B, ax, skip_self, r_max_eff, dr, nbins);
    ASSERT_EQ(counts, ref);

    // A later frame that reuses the list: small moves, the histogram's own pass.
    std::vector<double> A1 = A, B1 = B;
    for (auto& x : A1) x = std::fmod(x + 0.002 * u01(rng), 1.0);
    for (auto& x : B1) x = std::fmod(x + 0.002 * u01(rng), 1.0);
    if (c.same == 1) B1 = A1;
    std::vector<double> reused(nbins, 0.0);
    const PairBins rbins{r_max_eff * r_max_eff, dr, static_cast<double>(nbins), reused.data()};
    BatchScratch scratch;
    count_listed_pairs<double, D>(one, BatchSearch<D>(f, periodic, r_max_eff, lanes), A1.data(), B1.data(), ax,
                                  skip_self, rbins, scratch);
    ASSERT_EQ(reused, scalar_counts<D>(one, f, periodic, A1, B1, ax, skip_self, r_max_eff, dr, nbins));
}

}  // namespace

class CountingLanes : public ::testing::TestWithParam<int> {};

// Over modes, cells, paths, periodic flags, same, NaN atoms and static or
// varying metric.
TEST_P(CountingLanes, RebuildCountsMatchTwoPasses) {
    const int lanes = GetParam();
    if (!lanes_supported(lanes)) GTEST_SKIP() << lanes << " lanes not supported here";
    std::mt19937_64 rng(21);
    for (int mode_int = 1; mode_int <= 7; ++mode_int)
        for (int cell = 0; cell < 4; ++cell)
            for (int periodic = 0; periodic < 3; ++periodic)
                for (int same = 0; same < 3; ++same)
                    for (int variant = 0; variant < 2; ++variant) {
                        const Case c{mode_int, (cell & 1) != 0, (cell & 2) != 0, periodic, same,
                                     variant == 1, (variant + cell + same) % 2 == 0};
                        SCOPED_TRACE(::testing::Message() << "mode " << mode_int << " cell " << cell << " periodic "
                                                          << periodic << " same " << same << " variant " << variant);
                        const int dim = projection_mode(mode_int).dim;
                        if (dim == 3) check_case<3>(c, lanes, rng);
                        else if (dim == 2) check_case<2>(c, lanes, rng);
                        else check_case<1>(c, lanes, rng);
                        if (::testing::Test::HasFatalFailure()) return;
                    }
}

INSTANTIATE_TEST_SUITE_P(Widths, CountingLanes, ::testing::Values(2, 4, 8));
