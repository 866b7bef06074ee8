// Lattice metrics, grid sizing, shift windows and neighbour-list paths of
// pairhist, without an interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pairhist/cell_grid.hpp"
#include "pairhist/lattice.hpp"
#include "pairhist/neighbor_list.hpp"
#include "pairhist/pair_batch.hpp"

using namespace pairhist;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Fills h row by row as a lower-triangular cell: the first vector is 10 along x, and the other
// diagonal entries fall between 5.5 and 14.5. The off-diagonal tilts reach up to 9 in size, and
// callers skip any cell for which mode_metric throws.
void random_tilted_cell(std::mt19937_64& rng, double* h) {
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    const double L = 10.0;
    h[0] = L; h[1] = 0; h[2] = 0;
    h[3] = u(rng) * L; h[4] = (0.5 + 0.5 * (u(rng) + 1.0)) * L; h[5] = 0;
    h[6] = u(rng) * L; h[7] = u(rng) * L; h[8] = (0.5 + 0.5 * (u(rng) + 1.0)) * L;
}

}  // namespace

// With a diagonal h, G holds squared row lengths (4, 16, 25) and each recip_norm is an inverse
// length. This shows modes 1, 4 and 7 project on xyz, yz and z.
TEST(LatticeMetric, OrthorhombicModes) {
    const double h[9] = {2, 0, 0, 0, 4, 0, 0, 0, 5};
    const ProjectionMode xyz = projection_mode(1);
    const LatticeMetric3D m = lattice_metric_3d(h, xyz.axes);
    EXPECT_DOUBLE_EQ(m.G[0][0], 4);
    EXPECT_DOUBLE_EQ(m.G[2][2], 25);
    EXPECT_DOUBLE_EQ(m.Ginv[1][1], 1.0 / 16);
    EXPECT_DOUBLE_EQ(m.recip_norm[0], 0.5);
    EXPECT_DOUBLE_EQ(m.recip_norm[2], 0.2);
    const ProjectionMode yz = projection_mode(4);
    const LatticeMetric2D m2 = lattice_metric_2d(h, yz.axes[0], yz.axes[1]);
    EXPECT_DOUBLE_EQ(m2.G[0][0], 16);
    EXPECT_DOUBLE_EQ(m2.recip_norm[1], 0.2);
    const LatticeMetric1D m1 = lattice_metric_1d(h, projection_mode(7).axes[0]);
    EXPECT_DOUBLE_EQ(m1.len2, 25);
    EXPECT_DOUBLE_EQ(m1.inv_len, 0.2);
}

// Rows (1,0,0) and (0.5,1,0) give G = [[1, 0.5], [0.5, 1.25]] with determinant 1, so Ginv[0][0] =
// 1.25 and recip_norm[0] = sqrt(1.25). Zero, repeated or NaN rows throw, while a left-handed cell
// is accepted.
TEST(LatticeMetric, TriclinicPlaneAndFailures) {
    const double h[9] = {1, 0, 0, 0.5, 1, 0, 0, 0, 0};  // zero third row: fine in mode 2
    const LatticeMetric2D m = lattice_metric_2d(h, 0, 1);
    EXPECT_DOUBLE_EQ(m.G[0][1], 0.5);
    EXPECT_DOUBLE_EQ(m.G[1][1], 1.25);
    EXPECT_DOUBLE_EQ(m.recip_norm[0], std::sqrt(1.25));
    const std::int32_t axes[3] = {0, 1, 2};
    EXPECT_THROW(lattice_metric_3d(h, axes), std::runtime_error);
    const double same_rows[9] = {1, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_THROW(lattice_metric_2d(same_rows, 0, 1), std::runtime_error);
    const double nan_row[9] = {kNaN, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_THROW(lattice_metric_1d(nan_row, 0), std::runtime_error);
    EXPECT_THROW(lattice_metric_3d(nan_row, axes), std::runtime_error);
    const double left[9] = {1, 0, 0, 0, 0, 1, 0, 1, 0};  // det(h) < 0
    EXPECT_NO_THROW(lattice_metric_3d(left, axes));
}

// The product of the two arguments is rounded up in double, so NaN falls back to 1 and huge or
// infinite products clamp at the int32 maximum instead of overflowing.
TEST(ImageRange, DecidedInDouble) {
    EXPECT_EQ(image_range(0.1, 5.0), 1);   // ceil(0.5 + 1e-12)
    EXPECT_EQ(image_range(0.1, 10.0), 2);  // 1 + 1e-12 rounds up
    EXPECT_EQ(image_range(kNaN, 1.0), 1);
    EXPECT_EQ(image_range(1.0, 1e300), 2147483647);
    EXPECT_EQ(image_range(1.0, kInf), 2147483647);
}

// The raw count is floor(1 / x) cells. Two or more cells search one neighbour on each side, while
// a raw count of 0 or 1 keeps a single cell with no neighbours. A tiny x is capped by the last
// argument, and NaN falls back to one cell.
TEST(CellGrid, AxisCountsAndCaps) {
    // x = sqrt(ginv) * r_list
    GridAxis a = grid_axis(1.0, 0.4, 512);  // raw 2
    EXPECT_EQ(a.ncell, 2);
    EXPECT_EQ(a.half_width, 1);
    a = grid_axis(1.0, 1.5, 512);  // raw 0
    EXPECT_EQ(a.ncell, 1);
    EXPECT_EQ(a.half_width, 0);
    a = grid_axis(1.0, 0.7, 512);  // raw 1
    EXPECT_EQ(a.ncell, 1);
    EXPECT_EQ(a.half_width, 0);
    a = grid_axis(1.0, 1e-9, 512);
    EXPECT_EQ(a.ncell, 512);
    EXPECT_EQ(a.half_width, 1);
    a = grid_axis(1.0, 1e-9, 1024);
    EXPECT_EQ(a.ncell, 1024);
    a = grid_axis(1.0, 1e-300, 512);  // floor(1/x) beyond 32 bits
    EXPECT_EQ(a.ncell, 512);
    a = grid_axis(kNaN, 1.0, 512);
    EXPECT_EQ(a.ncell, 1);
    EXPECT_EQ(a.half_width, 0);
}

TEST(CellGrid, ReducedCountsForFewAtoms) {
    const double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::int32_t axes[3] = {0, 1, 2};
    const LatticeMetric3D m = lattice_metric_3d(h, axes);
    std::vector<double> s0 = {0.1, 0.5}, s1 = {0.2, 0.6}, s2 = {0.3, 0.7};
    CellGrid3D g;
    // With only two atoms, the test expects at most 64 cells even though r_list = 1e-9 alone would
    // ask for the cap, and one head slot per cell.
    build_cell_grid_3d(g, 2, s0.data(), s1.data(), s2.data(), m, 1e-9);
    const std::int64_t total = std::int64_t(g.ncell[0]) * g.ncell[1] * g.ncell[2];
    EXPECT_LE(total, 64);
    EXPECT_EQ(static_cast<std::int64_t>(g.head.size()), total);
    for (int k = 0; k < 3; ++k) {
        EXPECT_GE(g.ncell[k], 1);
        EXPECT_EQ(g.half_width[k], g.ncell[k] > 1 ? 1 : 0);
    }
    // many atoms: the full count
    std::vector<double> many(200000, 0.5);
    // With 200000 atoms the count is the geometric one, floor(1 / 0.0201) = 49 per axis.
    build_cell_grid_3d(g, 200000, many.data(), many.data(), many.data(), m, 0.0201);
    EXPECT_EQ(g.ncell[0], 49);
    EXPECT_EQ(g.ncell[2], 49);
}

TEST(CellGrid, PlacementAndChains) {
    // cell_of takes floor(s * n) clamped to 0..n-1. So 1.0 and 7.5 land in the last cell,
    // negatives in the first, and 0.49 * 4 = 1.96 in cell 1; NaN also goes to the last cell.
    EXPECT_EQ(cell_of(1.0, 4), 3);
    EXPECT_EQ(cell_of(7.5, 4), 3);
    EXPECT_EQ(cell_of(-0.2, 4), 0);
    EXPECT_EQ(cell_of(-kInf, 4), 0);
    EXPECT_EQ(cell_of(kNaN, 4), 3);
    EXPECT_EQ(cell_of(1e300, 4), 3);
    EXPECT_EQ(cell_of(0.49, 4), 1);
    const double h[9] = {1, 0, 0, 0.3, 1, 0, 0, 0, 1};
    const LatticeMetric2D m = lattice_metric_2d(h, 0, 1);
    std::vector<double> s0 = {0.1, 0.9, 0.12, 0.11}, s1 = {0.1, 0.9, 0.1, 0.1};
    CellGrid2D g;
    // Atoms 0, 2 and 3 share the cell at (0.1, 0.1) and atom 1 sits near (0.9, 0.9), so only those
    // three chain through that head, ending at -1.
    build_cell_grid_2d(g, 4, s0.data(), s1.data(), m, 0.3);
    ASSERT_GE(g.ncell[0], 2);
    const std::int32_t c = cell_of(0.1, g.ncell[0]) + g.ncell[0] * cell_of(0.1, g.ncell[1]);
    EXPECT_EQ(g.head[c], 3);  // descending index within a cell
    EXPECT_EQ(g.next[3], 2);
    EXPECT_EQ(g.next[2], 0);
    EXPECT_EQ(g.next[0], -1);
}

TEST(CellGrid, VisitedCells) {
    std::int32_t out[5];
    ASSERT_EQ(visit_cells(0, 1, 2, true, out), 2);  // -1 wraps to 1; +1 is 1 again
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    // Without periodicity the -1 neighbour of cell 0 is dropped rather than wrapped, and cells
    // come out in offset order from -half to +half.
    ASSERT_EQ(visit_cells(0, 1, 5, false, out), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    // Cell 4 of 5 with wrapping visits 3, 4, then 0.
    ASSERT_EQ(visit_cells(4, 1, 5, true, out), 3);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(visit_cells(0, 0, 1, true, out), 1);
}

// The windowed search equals the full search bit for bit whenever the full
// minimum is at most R^2, and is never below it.
TEST(MinImage, WindowsKeepTheMinimumExact) {
    // Draws random tilted cells, all seven modes, random periodic flags and differences up to 1.7
    // per component, then compares the shift-windowed searches with min_image_full.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> coin(0, 1);
    std::int64_t exact_cases = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        double h[9];
        random_tilted_cell(rng, h);
        const int mode_int = 1 + trial % 7;
        const ProjectionMode mode = projection_mode(mode_int);
        // r_list spans 0.5 to 24.5, past the roughly 10-unit cell lengths, so some windows must
        // cover several shifts.
        const double r_list = 0.5 + 12.0 * (u(rng) + 1.0);
        ModeMetric mm;
        try {
            mm = mode_metric(h, mode, r_list);
        } catch (const std::runtime_error&) {
            continue;
        }
        const FrameMetric& f = mm.f;
        bool periodic[3] = {coin(rng) == 1, coin(rng) == 1, coin(rng) == 1};
        for (int rep = 0; rep < 20; ++rep) {
            double d[3] = {1.7 * u(rng), 1.7 * u(rng), 1.7 * u(rng)};
            const double full = min_image_full(d, f, periodic);
            double R;
            switch (rep % 4) {
                // The four R choices put the window just above, just below and exactly at the true
                // minimum distance, plus a random threshold below twice r_list.
                case 0: R = std::sqrt(full) * (1.0 + 1e-13); break;
                case 1: R = std::sqrt(full) * (1.0 - 1e-13); break;
                case 2: R = std::sqrt(full); break;
                default: R = r_list * (u(rng) + 1.0); break;
            }
            AxisShifts ax[3];
            // Axes beyond the mode's dimension, or not periodic, get their shifts built with the
            // periodic flag off.
            for (int k = 0; k < 3; ++k) ax[k] = axis_shifts(f, k, k < mode.dim && periodic[k], R);
            double w;
            if (mode.dim == 3) w = min_image_3d(d, f.G, ax);
            else if (mode.dim == 2) w = min_image_2d(d, f.G, ax);
            else w = min_image_1d(d[0], f.G[0][0], ax[0], periodic[0]);
            // Whatever R is, the windowed minimum may overshoot the full one but never undercut
            // it.
            EXPECT_GE(w, full);
            double p;
            if (mode.dim == 3) p = PairSearch<3>(f, periodic, R)(d);
            else if (mode.dim == 2) p = PairSearch<2>(f, periodic, R)(d);
            else p = PairSearch<1>(f, periodic, R)(d);
            // PairSearch with threshold R must return the full minimum bit for bit when it lies
            // within R^2. Beyond R^2, any value not below the full minimum is allowed.
            if (full <= R * R) ASSERT_EQ(p, full) << "search, mode " << mode_int;
            else ASSERT_GE(p, full);
            if (full <= R * R) {
                ++exact_cases;
                ASSERT_EQ(w, full) << "mode " << mode_int << " trial " << trial;
            }
        }
    }
    // At most 60000 checks run, fewer when cells are skipped; this floor confirms the exact branch
    // was hit often.
    EXPECT_GT(exact_cases, 10000);
}

TEST(MinImage, NonFiniteDifferences) {
    const double h[9] = {10, 0, 0, 3, 9, 0, 1, 2, 8};
    // Non-finite differences make the periodic searches return 1e300 rather than NaN, so such
    // pairs compare larger than any ordinary squared cutoff.
    const ModeMetric mm = mode_metric(h, projection_mode(1), 2.0);
    const bool periodic[3] = {true, true, true};
    const double dn[3] = {kNaN, 0.1, 0.1};
    const double di[3] = {kInf, 0.1, 0.1};
    EXPECT_EQ(min_image_full(dn, mm.f, periodic), 1e300);
    EXPECT_EQ(min_image_full(di, mm.f, periodic), 1e300);
    AxisShifts ax[3];
    for (int k = 0; k < 3; ++k) ax[k] = axis_shifts(mm.f, k, true, 2.0);
    EXPECT_EQ(min_image_3d(dn, mm.f.G, ax), 1e300);
    // non-periodic 1D: the direct value, NaN included
    EXPECT_TRUE(std::isnan(min_image_1d(kNaN, 4.0, ax[0], false)));
}

// The grid query lists exactly the pairs of the all-pairs image search.
TEST(NeighborListPaths, GridMatchesAllPairs) {
    // Each trial builds one list through the grid and another through all_pairs with every shift
    // tried, then compares each atom's row as a set.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    for (int trial = 0; trial < 60; ++trial) {
        double h[9];
        random_tilted_cell(rng, h);
        const int mode_int = 1 + trial % 4;  // 3D and 2D modes
        const ProjectionMode mode = projection_mode(mode_int);
        ModeMetric probe;
        try {
            probe = mode_metric(h, mode, 1.0);
        } catch (const std::runtime_error&) {
            continue;
        }
        double max_recip = 0;
        for (int k = 0; k < mode.dim; ++k)
            max_recip = std::max(max_recip, mode.dim == 3 ? probe.m3.recip_norm[k] : probe.m2.recip_norm[k]);
        // r_list from a tenth to just under a half of the smallest spacing (two cells)
        const double r_list = (0.1 + 0.39 * u01(rng)) / max_recip;
        // odd trials: A and B the same atoms (the symmetric query)
        const bool same = trial % 2 == 1;
        const std::int32_t na = 70, nb = same ? 70 : 90;
        std::vector<double> A(3 * na), B(3 * nb);
        for (auto& x : A) x = u01(rng);
        for (auto& x : B) x = u01(rng);
        if (same) B = A;
        bool periodic[3] = {true, trial % 3 != 0, true};
        const ModeMetric mm = mode_metric(h, mode, r_list);
        RebuildSetup s{mode, same, r_list, r_list * r_list, &mm};
        NeighborList grid(na, nb, mode.dim);
        rebuild_list(grid, s, A.data(), B.data(), h, periodic);
        // The grid path must really be taken here, otherwise the comparison would only check the
        // brute-force path against itself.
        ASSERT_TRUE(grid.built_with_grid);
        NeighborList brute(na, nb, mode.dim);
        rebuild_list(brute, s, A.data(), B.data(), h, periodic);  // fills refs
        // Only the refs set up by the rebuild are kept; the entries are cleared so that all_pairs
        // refills them.
        brute.neighbors.clear();
        // every shift tried: a threshold of 0 disables the windows
        FrameMetric wide = mm.f;
        for (int k = 0; k < 3; ++k) wide.image[k] = 3;
        if (mode.dim == 3) detail::all_pairs<3>(brute, s, PairSearch<3>(wide, periodic, 0.0), nullptr);
        else detail::all_pairs<2>(brute, s, PairSearch<2>(wide, periodic, 0.0), nullptr);
        // The total entry counts must agree before the rows are compared one by one.
        ASSERT_EQ(grid.offsets.back(), brute.offsets.back()) << "trial " << trial;
        for (std::int32_t i = 0; i < na; ++i) {
            std::vector<std::int32_t> g(grid.neighbors.begin() + grid.offsets[i],
                                        grid.neighbors.begin() + grid.offsets[i + 1]);
            std::vector<std::int32_t> b(brute.neighbors.begin() + brute.offsets[i],
                                        brute.neighbors.begin() + brute.offsets[i + 1]);
            // Only the grid rows are sorted before comparing, so the test expects all_pairs to
            // emit each row in ascending order.
            std::sort(g.begin(), g.end());
            ASSERT_EQ(g, b) << "trial " << trial << " atom " << i;
        }
    }
}

// Every lane-count instance of the filters keeps exactly the differences
// whose scalar search is below the threshold, with the same values, or hands
// the batch back.
class BatchLanes : public ::testing::TestWithParam<int> {};

// For each lane count, and over random cells, modes, periodic flags and thresholds, both filters
// must match the scalar search. The block filter reads coordinate columns and the gather filter
// reads float32 positions. Each must keep exactly the entries whose scalar search is below R^2,
// with equal values, or else return a negative count.
TEST_P(BatchLanes, FiltersMatchScalarSearch) {
    const int lanes = GetParam();
    if (!lanes_supported(lanes)) GTEST_SKIP() << lanes << " lanes not supported here";
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> coin(0, 1);
    int fused = 0, handed_back = 0;
    for (int trial = 0; trial < 400; ++trial) {
        double h[9];
        random_tilted_cell(rng, h);
        const int mode_int = 1 + trial % 7;
        const ProjectionMode mode = projection_mode(mode_int);
        ModeMetric mm;
        try {
            mm = mode_metric(h, mode, 3.0);
        } catch (const std::runtime_error&) {
            continue;
        }
        bool periodic[3] = {coin(rng) == 1, coin(rng) == 1, coin(rng) == 1};
        const double R = 0.5 + 3.0 * (u(rng) + 1.0);
        // Batch sizes 1 to 37 include many that are not multiples of the lane count, so partial
        // lane groups are exercised.
        const std::int32_t n = 1 + trial % 37;
        std::vector<double> c[3];
        for (auto& v : c) {
            v.resize(n);
            for (auto& x : v) x = u(rng);
        }
        // Every tenth trial gets a NaN coordinate, and trials offset by five get a value of 2.5,
        // outside the -1 to 1 range of the others.
        if (trial % 10 == 0) c[0][n / 2] = kNaN;
        if (trial % 10 == 5) c[0][n / 2] = 2.5;
        const double a[3] = {0.5 * u(rng), 0.5 * u(rng), 0.5 * u(rng)};
        // as float32 positions for the gather variant: B = c + a rounded
        std::vector<float> B(3 * static_cast<std::size_t>(n));
        std::vector<std::int32_t> idx(n);
        for (std::int32_t m = 0; m < n; ++m) {
            // idx runs backwards and each position is stored at the reversed slot, so B[3 *
            // idx[m]] still holds c[m] + a rounded to float. The reference below rebuilds d from
            // those same floats.
            idx[m] = n - 1 - m;
            for (int k = 0; k < 3; ++k) B[3 * (n - 1 - m) + k] = static_cast<float>(c[k][m] + a[k]);
        }
        const int ax[3] = {0, 1, 2};
        auto check = [&](auto search) {
            search.lanes = lanes;
            // Searches that report no fused path are skipped and not counted.
            if (!search.fused()) return;
            ++fused;
            // keep and q get kBatchPad extra slots beyond n, matching the room the filters are
            // given.
            std::vector<std::int32_t> keep(n + kBatchPad);
            std::vector<double> q(n + kBatchPad);
            const double* cp[3] = {c[0].data(), c[1].data(), c[2].data()};
            for (int variant = 0; variant < 2; ++variant) {
                const std::int32_t nk = variant == 0
                    ? search.filter_block(cp, a, n, R * R, keep.data(), q.data())
                    : search.filter_gather(B.data(), idx.data(), ax, a, n, R * R, keep.data(), q.data());
                // A negative count means the batch was handed back; it is tallied and its output
                // is not checked.
                if (nk < 0) {
                    ++handed_back;
                    continue;
                }
                std::int32_t next = 0;
                // Walking m in order requires the kept indices to come out ascending and each kept
                // q to equal the scalar value exactly.
                for (std::int32_t m = 0; m < n; ++m) {
                    double d[3];
                    for (int k = 0; k < 3; ++k)
                        d[k] = variant == 0 ? c[k][m] - a[k] : static_cast<double>(B[3 * idx[m] + k]) - a[k];
                    const double ref = search.scalar(d);
                    if (ref < R * R) {
                        ASSERT_LT(next, nk);
                        ASSERT_EQ(keep[next], m);
                        ASSERT_EQ(q[next], ref);
                        ++next;
                    }
                }
                ASSERT_EQ(next, nk);
                // the histogram bins of the kept values, formed in the lanes
                const PairBins pb{0.49 * R * R, 0.1 * R, 6.0, nullptr};
                std::vector<std::int32_t> want;
                for (std::int32_t m = 0; m < nk; ++m) {
                    const double x = std::sqrt(q[m]) / pb.dr;
                    if (q[m] < pb.r2 && x >= 0.0 && x < pb.nbins) want.push_back(static_cast<std::int32_t>(x));
                }
                std::vector<std::int32_t> bins(n + kBatchPad), keep2(n + kBatchPad);
                std::int32_t nb = -1;
                if (variant == 0) {
                    // The block filter still returns the kept count and writes the bin count
                    // through nb, while the gather filter returns the bin count itself.
                    ASSERT_EQ(search.filter_block(cp, a, n, R * R, keep2.data(), q.data(), &pb, bins.data(), &nb), nk);
                } else {
                    nb = search.filter_gather(B.data(), idx.data(), ax, a, n, R * R, bins.data(), q.data(), &pb);
                }
                ASSERT_EQ(std::vector<std::int32_t>(bins.begin(), bins.begin() + nb), want);
            }
        };
        if (mode.dim == 3) check(BatchSearch<3>(mm.f, periodic, R));
        else if (mode.dim == 2) check(BatchSearch<2>(mm.f, periodic, R));
        else check(BatchSearch<1>(mm.f, periodic, R));
    }
    // Both floors make sure the fused checks and the hand-back path were each actually reached for
    // this lane count.
    EXPECT_GT(fused, 100);
    EXPECT_GT(handed_back, 10);
}

INSTANTIATE_TEST_SUITE_P(Widths, BatchLanes, ::testing::Values(2, 4, 8));

// A list that outgrows its chunk's memory share is refused while it is
// built (where no lower bound saw it coming) as an allocation failure, on
// every rebuild path; past the 32-bit offsets it stays "too large".
TEST(NeighborListPaths, MemoryShareIsAnAllocationFailure) {
    // For a grid mode and a one-dimensional mode, with distinct and shared atoms, builds the list
    // once with no limit. It then rebuilds under a byte budget just too small and again under one
    // exactly large enough.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    const double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const std::int32_t n = 400;
    std::vector<double> A(3 * n), B(3 * n);
    for (auto& x : A) x = u01(rng);
    for (auto& x : B) x = u01(rng);
    for (int mode_int : {1, 5}) {  // grid query, 1D loop
        for (bool same : {false, true}) {
            const ProjectionMode mode = projection_mode(mode_int);
            const double r_list = 2.0;  // a fraction of all pairs: no certain bound
            const ModeMetric mm = mode_metric(h, mode, r_list);
            bool periodic[3] = {true, true, true};
            const std::vector<double>& b = same ? A : B;
            RebuildSetup roomy{mode, same, r_list, r_list * r_list, &mm};
            NeighborList full(n, n, mode.dim);
            rebuild_list(full, roomy, A.data(), b.data(), h, periodic);
            const std::uint64_t entries = full.neighbors.size();
            ASSERT_GT(entries, 1000u);
            // room for all but a few entries
            RebuildSetup tight = roomy;
            // kListEntryBytes turns the entry count into bytes; the shortfall can only show up
            // during the search itself.
            tight.list_bytes = (entries - 4) * kListEntryBytes;
            NeighborList nl(n, n, mode.dim);
            try {
                rebuild_list(nl, tight, A.data(), b.data(), h, periodic);
                ADD_FAILURE() << "no error, mode " << mode_int << " same " << same;
            } catch (const mdcore::allocation_error& e) {
                // the need extrapolated from the rows filled so far
                const std::string m = e.what();
                const std::string head = "Cannot allocate the neighbour list of a frame chunk: more than ";
                ASSERT_EQ(m.compare(0, head.size(), head), 0) << m;
                // The figure after the fixed message prefix is the estimated need in bytes, and it
                // must fall between 0.9 and 1.5 times the true size.
                const double need = std::stod(m.substr(head.size()));
                EXPECT_GT(need, 0.9 * static_cast<double>(entries * kListEntryBytes)) << m;
                EXPECT_LT(need, 1.5 * static_cast<double>(entries * kListEntryBytes)) << m;
            }
            tight.list_bytes = entries * kListEntryBytes;
            // The same NeighborList, after its failed attempt, must rebuild under the exact budget
            // to the same list as the unlimited one.
            EXPECT_NO_THROW(rebuild_list(nl, tight, A.data(), b.data(), h, periodic));
            EXPECT_EQ(nl.neighbors, full.neighbors);
        }
    }
}

// The sub-cell bound that refuses a list before its search never exceeds the
// entries the rebuild lists (uniform, clustered and separated atoms, open
// and periodic axes, same or not), and comes close enough for an even
// liquid to be refused at once.
TEST(NeighborListPaths, ListBoundNeverExceedsTheList) {
    // Over 84 trials this covers all seven modes, orthorhombic and tilted cells, three atom
    // layouts, shared or distinct atoms, two r_list values and mixed periodic flags.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    for (int trial = 0; trial < 84; ++trial) {
        double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
        if (trial % 2) random_tilted_cell(rng, h);
        const ProjectionMode mode = projection_mode(1 + trial % 7);
        const int kind = (trial / 7) % 3;  // 0 uniform, 1 clustered, 2 A and B apart
        const bool same = (trial / 21) % 2 == 1;
        const std::int32_t n = 300;
        std::vector<double> A(3 * n), B(3 * n);
        for (std::int32_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                const double x = u01(rng), y = u01(rng);
                // Clustered atoms lie in 0.4..0.5 for A and 0.45..0.55 for B. Separated ones put A
                // below 0.5 and B from 0.5 up to just under 1.
                A[3 * i + k] = kind == 1 ? 0.4 + 0.1 * x : kind == 2 ? 0.5 * x : x;
                B[3 * i + k] = kind == 1 ? 0.45 + 0.1 * y : kind == 2 ? 0.5 + 0.4999 * y : y;
            }
        if (same) B = A;
        ModeMetric probe = mode_metric(h, mode, 1.0);
        const double r_list = (trial / 42 == 0 ? 2.5 : 4.5) * (mode.dim == 1 ? 1.0 : 1.0);
        const ModeMetric mm = mode_metric(h, mode, r_list);
        (void)probe;
        bool periodic[3] = {true, trial % 3 != 0, trial % 5 != 0};
        RebuildSetup s{mode, same, r_list, r_list * r_list, &mm};
        NeighborList nl(n, n, mode.dim);
        rebuild_list(nl, s, A.data(), B.data(), h, periodic);
        // The bound is computed from the built list and its setup, and it must never exceed the
        // entries actually listed.
        const std::uint64_t bound = detail::cell_pair_entries(nl, s, mm.f, periodic);
        EXPECT_LE(bound, nl.neighbors.size()) << "trial " << trial;
        // The bound must also reach 30% of the list only for uniform atoms in 3D, orthorhombic
        // cells and periodic y and z.
        if (kind == 0 && mode.dim == 3 && !(trial % 2) && periodic[1] && periodic[2])
            EXPECT_GT(static_cast<double>(bound), 0.3 * static_cast<double>(nl.neighbors.size())) << "trial " << trial;
    }
}
