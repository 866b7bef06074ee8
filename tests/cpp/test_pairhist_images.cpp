// The enumerated minimum-image search of long shift ranges against the plain
// loop over every shift of the range, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "pairhist/lattice.hpp"

using namespace pairhist;

namespace {

// Plain loop over [-n_k, n_k] on periodic axes (only 0 on open ones).
template <int D>
double loop_all(const double* d, const double (&G)[3][3], const bool* periodic, const std::int32_t* image) {
    std::int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int k = 0; k < D; ++k)
        if (periodic[k]) {
            lo[k] = -image[k];
            hi[k] = image[k];
        }
    double best = 1e300;
    std::int64_t n[3] = {0, 0, 0};
    for (n[0] = lo[0]; n[0] <= hi[0]; ++n[0])
        for (n[1] = lo[1]; n[1] <= (D > 1 ? hi[1] : 0); ++n[1])
            for (n[2] = lo[2]; n[2] <= (D > 2 ? hi[2] : 0); ++n[2]) {
                const double q = shift_norm<D>(d, G, n);
                if (q < best) best = q;
            }
    return best;
}

template <int D>
double searched(const FrameMetric& f, const bool* periodic, double R, const double* d) {
    return PairSearch<D>(f, periodic, R)(d);
}

struct FlatCase {
    double eps;
    double r_list;
};

}  // namespace

// Nearly flat cells (rows (L, 0, 0), (L, L eps, 0), (0, 0, L) and random
// tilts of them) and long thresholds: whatever the search returns at or
// below R^2 is the minimum over every shift of the range.
TEST(LongShiftRanges, FlatCellsMatchTheFullLoop) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const FlatCase cases[] = {{1e-2, 2.5}, {1e-3, 2.5}, {1e-3, 0.7}, {3e-4, 1.3}};
    int found = 0;
    for (const FlatCase& c : cases) {
        for (int rep = 0; rep < 6; ++rep) {
            const double L = 10.0;
            const double t = (unit(rng) - 0.5) * 4.0;
            double h[9] = {L, 0, 0, L, L * c.eps, 0, t, unit(rng) * L, L};
            const ProjectionMode xyz = projection_mode(1);
            const ModeMetric mm = mode_metric(h, xyz, c.r_list);
            for (int mask = 1; mask < 8; ++mask) {
                const bool periodic[3] = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
                for (int pair = 0; pair < 8; ++pair) {
                    double d[3];
                    for (double& x : d) x = unit(rng) * 2.0 - 1.0;
                    const double full = loop_all<3>(d, mm.f.G, periodic, mm.f.image);
                    for (const double R : {c.r_list, 0.5 * c.r_list, 1e3}) {
                        const double got = searched<3>(mm.f, periodic, R, d);
                        if (full <= R * R) {
                            EXPECT_EQ(got, full);
                            ++found;
                        } else {
                            EXPECT_GT(got, R * R);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(found, 200);
}

TEST(LongShiftRanges, PlaneAndLineMatchTheFullLoop) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int rep = 0; rep < 20; ++rep) {
        const double eps = rep < 10 ? 1e-3 : 0.3;
        double h[9] = {10, 0, 0, 10, 10 * eps, 0, 0, 0, 10};
        const double r_list = rep % 2 ? 3.0 : 40.0;
        const ModeMetric m2 = mode_metric(h, projection_mode(2), r_list);
        const ModeMetric m1 = mode_metric(h, projection_mode(6), r_list);
        for (int mask = 1; mask < 4; ++mask) {
            const bool periodic[3] = {(mask & 1) != 0, (mask & 2) != 0, false};
            double d[3] = {unit(rng) * 2 - 1, unit(rng) * 2 - 1, 0};
            const double full = loop_all<2>(d, m2.f.G, periodic, m2.f.image);
            const double got = searched<2>(m2.f, periodic, r_list, d);
            if (full <= r_list * r_list) EXPECT_EQ(got, full);
            else EXPECT_GT(got, r_list * r_list);
        }
        const bool per1[3] = {true, false, false};
        const double d1[3] = {unit(rng) * 2 - 1, 0, 0};
        const double full1 = loop_all<1>(d1, m1.f.G, per1, m1.f.image);
        const double got1 = searched<1>(m1.f, per1, r_list, d1);
        if (full1 <= r_list * r_list) EXPECT_EQ(got1, full1);
        else EXPECT_GT(got1, r_list * r_list);
    }
}

// A huge threshold in an ordinary cell ends at once with the nearest image.
TEST(LongShiftRanges, HugeThresholdIsQuick) {
    const double h[9] = {10, 0, 0, 3, 9, 0, 1, 2, 8};
    const ModeMetric mm = mode_metric(h, projection_mode(1), 1e6);
    EXPECT_GT(mm.f.image[0], 10000);
    const bool periodic[3] = {true, true, true};
    const double d[3] = {0.3, -0.45, 0.9};
    const std::int32_t small[3] = {2, 2, 2};
    EXPECT_EQ(searched<3>(mm.f, periodic, 1e6, d), loop_all<3>(d, mm.f.G, periodic, small));
}

// Differences at and beyond the edge of the shift ranges (coordinates well
// outside [0, 1) on periodic axes): the same minimum as the full loop, and a
// difference far outside a long range ends at once.
TEST(LongShiftRanges, DifferencesOutsideTheRangesMatchTheFullLoop) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int found = 0;
    for (int rep = 0; rep < 12; ++rep) {
        const double eps = rep < 6 ? 1e-3 : 3e-2;
        double h[9] = {10, 0, 0, 10, 10 * eps, 0, (unit(rng) - 0.5) * 4, unit(rng) * 10, 10};
        const double r_list = rep % 2 ? 2.5 : 6.0;
        const ModeMetric mm = mode_metric(h, projection_mode(1), r_list);
        const bool periodic[3] = {true, rep % 3 != 0, true};
        for (int pair = 0; pair < 12; ++pair) {
            double d[3];
            for (int k = 0; k < 3; ++k) {
                const double edge = periodic[k] ? mm.f.image[k] : 0.0;
                d[k] = (unit(rng) < 0.5 ? -1 : 1) * (edge + (unit(rng) - 0.3) * 6.0);
            }
            const double full = loop_all<3>(d, mm.f.G, periodic, mm.f.image);
            const double got = searched<3>(mm.f, periodic, r_list, d);
            if (full <= r_list * r_list) {
                EXPECT_EQ(got, full) << "rep " << rep << " pair " << pair;
                ++found;
            } else {
                EXPECT_GT(got, r_list * r_list);
            }
        }
    }
    EXPECT_GT(found, 10);

    const double flat[9] = {1.004, 0, 0, 0.0059, 0.0334, 1.087, 0, 0, 1.004};
    const ModeMetric big = mode_metric(flat, projection_mode(1), 4506.0);
    const bool all[3] = {true, true, true};
    const double far[3] = {1070.0, 25855.0, 836291.0};
    EXPECT_GT(searched<3>(big.f, all, 4506.0, far), 4506.0 * 4506.0);
}
