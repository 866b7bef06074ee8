/*
 * Tests split_frame_range, which cuts the half-open frame range [first, end) into min(n, length)
 * contiguous, non-empty chunks, with the longer chunks first. It checks worked splits, then every
 * length below 40 and every count below 50 at two start points, and then the empty cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/frame_range.hpp"

using mdcore::split_frame_range;

static std::vector<std::int64_t> lengths(const std::vector<mdcore::FrameChunk>& chunks) {
    std::vector<std::int64_t> out;
    for (const auto& c : chunks) out.push_back(c.end - c.first);
    return out;
}

TEST(SplitFrameRange, WorkedValues) {
    const auto c = split_frame_range(0, 10, 4);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].first, 0); EXPECT_EQ(c[0].end, 3);
    EXPECT_EQ(c[1].first, 3); EXPECT_EQ(c[1].end, 6);
    EXPECT_EQ(c[2].first, 6); EXPECT_EQ(c[2].end, 8);
    EXPECT_EQ(c[3].first, 8); EXPECT_EQ(c[3].end, 10);
    // Ten frames in three chunks: the one extra frame goes to the first chunk.
    EXPECT_EQ(lengths(split_frame_range(0, 10, 3)), (std::vector<std::int64_t>{4, 3, 3}));
    // More chunks asked for than there are frames: one frame each.
    EXPECT_EQ(lengths(split_frame_range(0, 5, 64)), (std::vector<std::int64_t>{1, 1, 1, 1, 1}));
}

TEST(SplitFrameRange, CoversRangeWithoutGaps) {
    for (std::int64_t b : {0, 7}) {
        for (std::int64_t L = 1; L < 40; ++L) {
            for (std::int64_t n = 1; n < 50; ++n) {
                const auto c = split_frame_range(b, b + L, n);
                ASSERT_EQ(static_cast<std::int64_t>(c.size()), std::min(n, L));
                EXPECT_EQ(c.front().first, b);
                EXPECT_EQ(c.back().end, b + L);
                for (std::size_t j = 0; j < c.size(); ++j) {
                    EXPECT_GE(c[j].end - c[j].first, 1);
                    if (j > 0) {
                        EXPECT_EQ(c[j].first, c[j - 1].end);
                        // Lengths never grow, so the extra frames sit in the leading chunks.
                        EXPECT_LE(c[j].end - c[j].first, c[j - 1].end - c[j - 1].first);
                    }
                }
            }
        }
    }
}

TEST(SplitFrameRange, EmptyRangeGivesNoChunks) {
    EXPECT_TRUE(split_frame_range(5, 5, 3).empty());
    // A count of 0 also gives no chunks.
    EXPECT_TRUE(split_frame_range(0, 4, 0).empty());
}
