#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/workers.hpp"

TEST(RunWorkers, EveryUnitRunsOnce) {
    std::vector<int> hits(37, 0);
    mdcore::run_workers(hits.size(), [&](std::size_t i) { hits[i] += 1; });
    for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(RunWorkers, LowestFailingSlotWinsAndOthersFinish) {
    std::vector<int> done(8, 0);
    try {
        mdcore::run_workers(done.size(), [&](std::size_t i) {
            done[i] = 1;
            if (i == 5 || i == 2 || i == 7) throw std::runtime_error("unit " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unit 2");
    }
    for (int d : done) EXPECT_EQ(d, 1);
}

TEST(RunWorkers, NoUnits) {
    mdcore::run_workers(0, [](std::size_t) { FAIL(); });
}
