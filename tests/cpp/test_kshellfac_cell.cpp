/*
 * Tests kshellfac's inversion of a row-major 3x3 cell matrix, including its strict singularity
 * threshold and NaN behaviour, and ShellWindow::bin, which maps a squared wave-vector length to a
 * shell bin or to -1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kshellfac/cell_inverse.hpp"

using kshellfac::invert3x3;
using kshellfac::ShellWindow;

TEST(KshellfacInvert3x3, TriclinicInverseTimesCellIsIdentity) {
    const double h[9] = {6.0, 0.0, 0.0, 1.3, 5.5, 0.0, -0.7, 0.9, 6.3};
    double inv[9];
    ASSERT_TRUE(invert3x3(h, inv));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int m = 0; m < 3; ++m) s += h[3 * i + m] * inv[3 * m + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
        }
}

TEST(KshellfacInvert3x3, SingularThresholdIsStrict) {
    double inv[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // A determinant of exactly 1e-18 still inverts, while one ulp below is refused and the output
    // is left untouched. The negative case shows the threshold is applied to the magnitude.
    const double at[9] = {1e-18, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(invert3x3(at, inv));
    EXPECT_EQ(inv[0], 1.0 / 1e-18);
    const double below[9] = {std::nextafter(1e-18, 0.0), 0, 0, 0, 1, 0, 0, 0, 1};
    double keep[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(invert3x3(below, keep));
    for (double v : keep) EXPECT_EQ(v, 7.0);  // nothing produced
    const double neg[9] = {-1e-18, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(invert3x3(neg, inv));
}

TEST(KshellfacInvert3x3, NaNDeterminantIsNotSingular) {
    // Comparisons with a NaN determinant do not flag it as singular, so the test expects the
    // inversion to go ahead and every entry to come out NaN.
    const double h[9] = {1, 0, 0, 0, std::nan(""), 0, 0, 0, 1};
    double inv[9];
    EXPECT_TRUE(invert3x3(h, inv));
    for (double v : inv) EXPECT_TRUE(std::isnan(v));
}

TEST(KshellfacShellWindow, AdmissionAndBins) {
    // bin takes |k|^2 and returns floor(|k| / width) when |k| lies strictly above the lower bound
    // and the bin is below nbins. For example, 1 + 1e-9 gives |k| just over 1, which is bin 2.
    // Likewise 2.49^2 gives 4.98, which is bin 4.
    const ShellWindow w(1.0, 3.0, 0.5, 5);
    EXPECT_EQ(w.bin(1.0), -1);                 // |k| = lower bound
    EXPECT_EQ(w.bin(1.0 + 1e-9), 2);
    EXPECT_EQ(w.bin(9.0), -1);                 // |k| = 3 -> bin 6 >= nbins
    EXPECT_EQ(w.bin(2.49 * 2.49), 4);
    EXPECT_EQ(w.bin(std::nan("")), -1);
    const ShellWindow open(0.0, std::numeric_limits<double>::infinity(), 1e-300, 1000);
    EXPECT_EQ(open.bin(0.0), -1);              // k = 0
    EXPECT_EQ(open.bin(1.0), -1);              // product far beyond 2^31
    const ShellWindow nan_width(0.0, 10.0, std::nan(""), 4);
    EXPECT_EQ(nan_width.bin(4.0), -1);
}
