/*
 * Tests same_atoms, which compares two position stacks by their bytes over a half-open frame range
 * and requires a matching shape and item size. The stacks come from c_ordered_stack, which views a
 * plain (T, N, 3) buffer as such a stack.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/same_atoms.hpp"

using mdcore::c_ordered_stack;
using mdcore::same_atoms;

namespace {

// Five frames of four atoms: 60 values.
constexpr std::int64_t T = 5, N = 4;

std::vector<double> frames() {
    std::vector<double> v(static_cast<std::size_t>(T * N * 3));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1 * static_cast<double>(i) - 1.0;
    return v;
}

double quiet_nan(std::uint64_t payload) {
    // An all-ones exponent with the quiet bit set; the payload sits in the low mantissa bits.
    const std::uint64_t bits = 0x7ff8000000000000ULL | payload;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

// Element 3 * N * 2 + 1 sits in frame 2. Bytes decide, over the frames read only.
TEST(SameAtoms, BitwiseOverTheFramesRead) {
    struct Case {
        const char* what;
        double b_value;  // written into B at frame 2; NaN cases write A too
        double a_value;
        bool rewrite_a;
        bool same_in_all, same_without_frame_2;
    };
    // Element 25 lies in frame 2, which spans elements 24 to 35.
    const std::size_t at = static_cast<std::size_t>(3 * N * 2 + 1);
    // Signed zeros compare equal as doubles and NaNs never do, yet the byte test calls the first
    // pair different and calls NaNs with equal bits the same.
    const Case cases[] = {
        {"equal copy", 0.0, 0.0, false, true, true},
        {"one coordinate differs", 0.75, 0.0, false, false, true},
        {"signed zero", -0.0, 0.0, true, false, true},
        {"NaN payloads differ", quiet_nan(1), quiet_nan(2), true, false, true},
        {"equal NaN bits", quiet_nan(3), quiet_nan(3), true, true, true},
    };
    for (const Case& c : cases) {
        std::vector<double> a = frames(), b = frames();
        if (c.rewrite_a) a[at] = c.a_value;
        // B is written only when the case changes it; -0.0 compares equal to 0.0, which is why
        // rewrite_a is needed for that case.
        if (c.rewrite_a || c.b_value != 0.0) b[at] = c.b_value;
        const auto sa = c_ordered_stack(a.data(), T, N);
        const auto sb = c_ordered_stack(b.data(), T, N);
        EXPECT_EQ(same_atoms(sa, sb, 0, T), c.same_in_all) << c.what;
        // Both [3, T) and [0, 2) leave frame 2 out.
        EXPECT_EQ(same_atoms(sa, sb, 3, T), c.same_without_frame_2) << c.what;
        EXPECT_EQ(same_atoms(sa, sb, 0, 2), c.same_without_frame_2) << c.what;
    }
}

TEST(SameAtoms, ShapeAndItemSizeMustMatch) {
    const std::vector<double> a = frames();
    const auto sa = c_ordered_stack(a.data(), T, N);
    EXPECT_TRUE(same_atoms(sa, sa, 0, T));  // same buffer, same view
    EXPECT_FALSE(same_atoms(sa, c_ordered_stack(a.data(), T, N - 1), 0, T));
    EXPECT_FALSE(same_atoms(sa, c_ordered_stack(a.data(), T - 1, N), 0, T - 1));
    // The same buffer read as float32 holds other atoms.
    EXPECT_FALSE(same_atoms(sa, c_ordered_stack(reinterpret_cast<const float*>(a.data()), T, N), 0, T));
}
