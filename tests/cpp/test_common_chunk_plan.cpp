// The choice of how many threads take the frame chunks of a call: as many as
// have, each, room for what a running chunk grows beside every chunk's
// results and the threads' own storage; else the calling thread alone, which
// holds two sets of results at a time.
#include <gtest/gtest.h>

#include <string>

#include "common/chunk_plan.hpp"

namespace {

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

mdcore::ChunkPlan plan_under(const mdcore::MemoryLimit& limit, std::size_t chunks, const mdcore::ChunkCost& cost,
                             const mdcore::ThreadRoom& room = mdcore::ThreadRoom()) {
    return mdcore::plan_chunks(mdcore::MemoryBudget(limit, room), chunks, cost, "the sums");
}

}  // namespace

TEST(ChunkPlan, ThreadsAsManyAsHaveRoomForTheirLists) {
    using mdcore::LimitKind;
    const mdcore::ChunkCost lists{1 * MiB, 1 * MiB, 100 * MiB};
    // no limit known: a thread per chunk
    const mdcore::ChunkPlan free = plan_under(mdcore::MemoryLimit(), 4, lists);
    EXPECT_EQ(free.threads, 4u);
    EXPECT_FALSE(free.share.known());
    // room for two lists beside the results: two threads, each with half
    const mdcore::ChunkPlan two = plan_under({250 * MiB, LimitKind::control_group}, 4, lists);
    EXPECT_EQ(two.threads, 2u);
    EXPECT_GE(two.share.bytes, 100 * MiB);
    EXPECT_LT(two.share.bytes, 125 * MiB);
    EXPECT_EQ(two.share.kind, LimitKind::control_group);
    // room for one: the calling thread, with all that is left
    const mdcore::ChunkPlan alone = plan_under({150 * MiB, LimitKind::control_group}, 4, lists);
    EXPECT_EQ(alone.threads, 0u);
    EXPECT_GT(alone.share.bytes, 140 * MiB);
    // under an address-space limit each thread is charged its stack and pool too
    const mdcore::ThreadRoom as{{300 * MiB, LimitKind::address_space}, {}, 8 * MiB};
    const mdcore::ChunkCost small{1 * MiB, 1 * MiB, 10 * MiB};
    EXPECT_EQ(plan_under(as.address_space, 4, small, as).threads, 2u);
    EXPECT_EQ(plan_under(mdcore::MemoryLimit(), 4, small, as).threads, 4u);
}

TEST(ChunkPlan, ResultsPileUpOnlyBesideThreads) {
    using mdcore::LimitKind;
    const mdcore::ChunkCost sums{48 * MiB, 0, 0};
    // five sets of results (four chunks and the sums) do not fit; two do
    EXPECT_EQ(plan_under({200 * MiB, LimitKind::control_group}, 4, sums).threads, 0u);
    EXPECT_EQ(plan_under({250 * MiB, LimitKind::control_group}, 4, sums).threads, 4u);
    // a single chunk is its own result
    EXPECT_NO_THROW(plan_under({50 * MiB, LimitKind::control_group}, 1, sums));
    try {
        plan_under({90 * MiB, LimitKind::control_group}, 4, sums);
        FAIL() << "no exception";
    } catch (const mdcore::allocation_error& e) {
        EXPECT_EQ(e.what(), "Cannot allocate the sums: " + std::to_string(mdcore::with_slack(96 * MiB)) +
                                " bytes needed, " + std::to_string(90 * MiB) + " bytes available (control-group limit)");
    }
}
