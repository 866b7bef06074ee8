#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/memory.hpp"
#include "common/workers.hpp"

using mdcore::MessageEnd;

TEST(RunWorkers, EveryUnitRunsOnce) {
    std::vector<int> hits(37, 0);
    mdcore::run_workers(hits.size(), [&](std::size_t i) { hits[i] += 1; }, 37, MessageEnd::period);
    for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(RunWorkers, LowestFailingSlotWinsAndOthersFinish) {
    std::vector<int> done(8, 0);
    try {
        mdcore::run_workers(done.size(), [&](std::size_t i) {
            done[i] = 1;
            if (i == 5 || i == 2 || i == 7) throw std::runtime_error("unit " + std::to_string(i));
        }, 8, MessageEnd::period);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unit 2");
    }
    for (int d : done) EXPECT_EQ(d, 1);
}

TEST(RunWorkers, NoUnits) {
    mdcore::run_workers(0, [](std::size_t) { FAIL(); }, 1, MessageEnd::none);
}

// Refuses to start the third thread, as pthread_create does without resources.
struct RefuseThird {
    template <class F>
    std::thread operator()(std::size_t i, F&& f) const {
        if (i == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::forward<F>(f));
    }
};

TEST(RunWorkers, RefusedStartJoinsStartedAndNamesThreads) {
    for (MessageEnd end : {MessageEnd::period, MessageEnd::none}) {
        std::vector<int> done(6, 0);
        try {
            mdcore::run_workers(done.size(), [&](std::size_t i) { done[i] = 1; }, 9, end, RefuseThird());
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            const std::string reason = std::make_error_code(std::errc::resource_unavailable_try_again).message();
            EXPECT_EQ(e.what(), "Could not start a worker thread (n_threads = 9): " + reason +
                                    (end == MessageEnd::period ? "." : ""));
        }
        EXPECT_EQ(done, (std::vector<int>{1, 1, 0, 0, 0, 0}));
    }
}

TEST(MemoryBudget, SaturatesAndNamesWhatAndHowMuch) {
    mdcore::MemoryBudget small(1000);
    small.add(10, 8).add(5, 16);
    EXPECT_EQ(small.total(), 160u);
    EXPECT_NO_THROW(small.require("x"));
    small.add(1ull << 40, 1ull << 40);  // wraps in plain arithmetic
    EXPECT_EQ(small.total(), mdcore::kBytesSaturated);
    try {
        small.require("the histograms");
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "Cannot allocate the histograms: more than 2^64 bytes needed, 1000 bytes of physical memory");
    }
    mdcore::MemoryBudget b(100);
    b.add(101, 1);
    try {
        b.require("sums");
        FAIL() << "no exception";
    } catch (const mdcore::allocation_error& e) {
        EXPECT_STREQ(e.what(), "Cannot allocate sums: 101 bytes needed, 100 bytes of physical memory");
    }
    EXPECT_NO_THROW(mdcore::MemoryBudget(0).add(1ull << 62, 4).require("unknown limit"));
}

TEST(MemoryBudget, AllocatingNamesBareBadAlloc) {
    try {
        mdcore::allocating("a table", 4096, []() -> int { throw std::bad_alloc(); });
        FAIL() << "no exception";
    } catch (const mdcore::allocation_error& e) {
        EXPECT_STREQ(e.what(), "Cannot allocate a table: 4096 bytes");
    }
    EXPECT_EQ(mdcore::allocating("n", 1, [] { return 7; }), 7);
}
