/*
 * Tests run_workers, which runs units 0..n-1 once each, unit i on thread i mod the thread count,
 * and after every unit has finished rethrows the exception of the lowest failing unit. Units whose
 * thread could not start run on the calling thread; the callable's bool says whether it runs with
 * no worker beside it. A unit that throws bad_alloc beside workers runs again through the retry
 * callable after the join, in index order; one that throws while alone just fails. The
 * MemoryBudget tests check what each thread is charged under each kind of limit, along with the
 * slack, saturation and error texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "common/workers.hpp"
#include "tests/cpp/refuse_after.hpp"

TEST(RunWorkers, EveryUnitRunsOnce) {
    std::vector<int> hits(37, 0);
    // The callable gets the unit index and the alone flag.
    mdcore::run_workers(hits.size(), [&](std::size_t i, bool) { hits[i] += 1; });
    for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(RunWorkers, LowestFailingSlotWinsAndOthersFinish) {
    std::vector<int> done(8, 0);
    try {
        mdcore::run_workers(done.size(), [&](std::size_t i, bool) {
            done[i] = 1;
            // Three units fail; unit 2's exception wins by index, not by which thread threw first.
            if (i == 5 || i == 2 || i == 7) throw std::runtime_error("unit " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unit 2");
    }
    // A failing unit does not stop the rest.
    for (int d : done) EXPECT_EQ(d, 1);
}

TEST(RunWorkers, NoUnits) {
    // Zero units never call the callable.
    mdcore::run_workers(0, [](std::size_t, bool) { FAIL(); });
}

TEST(RunWorkers, RefusedUnitsRunOnTheCallingThread) {
    const std::size_t n = 6;
    const std::thread::id caller = std::this_thread::get_id();
    // RefuseAfter{k} starts threads 0 to k-1 and refuses thread k, so the units from k on run on
    // the calling thread.
    for (std::size_t k : {1, 2, 5, 6}) {
        std::vector<int> value(n, 0), alone(n, -1);
        std::vector<std::thread::id> ran_on(n);
        try {
            mdcore::run_workers(n, [&](std::size_t i, bool a) {
                value[i] = static_cast<int>(10 * i + 1);
                ran_on[i] = std::this_thread::get_id();
                alone[i] = a;
                if (i == 4 || i == 3) throw std::runtime_error("unit " + std::to_string(i));
            }, RefuseAfter{k});
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unit 3") << k;  // the lowest slot, whichever thread ran it
        }
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(value[i], static_cast<int>(10 * i + 1)) << k;
            EXPECT_EQ(ran_on[i] == caller, i >= k) << k << " " << i;
            EXPECT_EQ(alone[i], 0) << k << " " << i;  // some worker ran beside the calling thread
        }
    }
}

TEST(RunWorkers, NoThreadStartingRunsEveryUnitOnTheCallingThreadInOrder) {
    // Not one start succeeding, and no thread allowed, run alike.
    const std::size_t n = 6;
    const std::thread::id caller = std::this_thread::get_id();
    // size_t(-1) allows every thread but none starts; 0 allows none.
    for (std::size_t max_threads : {std::size_t(-1), std::size_t(0)}) {
        std::vector<std::size_t> order;
        std::vector<int> alone(n, -1), again(n, 0);
        try {
            mdcore::run_workers(n, [&](std::size_t i, bool a) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                order.push_back(i);
                alone[i] = a;
                if (i == 4 || i == 1) throw std::runtime_error("unit " + std::to_string(i));
                // The bad_alloc at unit 2 still loses to unit 1's error, and every later unit
                // still runs in order.
                if (i == 2) throw std::bad_alloc();
            }, RefuseAfter{0}, max_threads, [&](std::size_t i) { again[i] += 1; });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unit 1") << max_threads;
        }
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5})) << max_threads;
        EXPECT_EQ(alone, std::vector<int>(n, 1)) << max_threads;
        // a unit refused storage with no worker beside it does not run again
        EXPECT_EQ(again, std::vector<int>(n, 0)) << max_threads;
        // When the only failure is a bad_alloc while alone, it propagates and no retry happens.
        EXPECT_THROW(mdcore::run_workers(n, [](std::size_t i, bool) { if (i == 3) throw std::bad_alloc(); },
                                         RefuseAfter{0}, max_threads, [](std::size_t) { FAIL(); }),
                     std::bad_alloc);
    }
}

TEST(RunWorkers, UnitsRefusedStorageBesideWorkersRunAgainAfterTheJoin) {
    // Thread 0 starts and runs units 0 and 2; the calling thread runs 1 and 3
    // beside it. Every unit refused storage there runs again, alone, in order.
    const std::size_t n = 4;
    std::vector<std::size_t> again;
    std::vector<int> first(n, 0);
    try {
        mdcore::run_workers(n, [&](std::size_t i, bool alone) {
            EXPECT_FALSE(alone);
            first[i] += 1;
            if (i != 2) throw std::bad_alloc();
        }, RefuseAfter{1}, 2, [&](std::size_t i) {
            again.push_back(i);
            // The error of a failing retry is what the call throws.
            if (i == 3) throw std::runtime_error("unit 3 again");
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unit 3 again");
    }
    EXPECT_EQ(first, std::vector<int>(n, 1));
    // The first callable ran each unit once; only the retry callable saw the refused units again.
    EXPECT_EQ(again, (std::vector<std::size_t>{0, 1, 3}));
}

TEST(RunWorkers, FewerThreadsTakeTheUnitsInTurn) {
    const std::size_t n = 7;
    const std::thread::id caller = std::this_thread::get_id();
    // Thread counts below, equal to and above the seven units; 0 keeps every unit on the calling
    // thread.
    for (std::size_t m : {0, 1, 3, 7, 20}) {
        std::vector<int> value(n, 0);
        std::vector<std::thread::id> ran_on(n);
        mdcore::run_workers(n, [&](std::size_t i, bool) {
            value[i] += static_cast<int>(10 * i + 1);
            ran_on[i] = std::this_thread::get_id();
        }, mdcore::ThreadStarter(), m);
        const std::size_t threads = m < n ? m : n;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(value[i], static_cast<int>(10 * i + 1)) << m;
            EXPECT_EQ(ran_on[i] == caller, threads == 0) << m << " " << i;
            if (threads > 0) {
                EXPECT_EQ(ran_on[i], ran_on[i % threads]) << m << " " << i;  // unit i on thread i mod m
            }
            // The first `threads` units each run on a distinct thread.
            for (std::size_t j = 0; j < i && i < threads; ++j) EXPECT_NE(ran_on[i], ran_on[j]) << m << " " << i;
        }
    }
    // a refused start leaves the refused thread's units and every later one to the calling thread
    std::vector<std::thread::id> ran_on(n);
    mdcore::run_workers(n, [&](std::size_t i, bool) { ran_on[i] = std::this_thread::get_id(); }, RefuseAfter{1}, 3);
    // Thread 0 starts and takes units 0, 3 and 6; the refused threads 1 and 2 leave units 1, 2, 4
    // and 5 to the calling thread.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran_on[i] == caller, i % 3 != 0) << i;
}

TEST(MemoryBudget, ThreadsChargedTheirPagesAndUnderTheLimitsThatCountMappingsTheirStacksAndPools) {
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    using mdcore::LimitKind;
    using mdcore::MemoryLimit;
    const std::uint64_t pool = mdcore::kThreadPoolBytes, touch = mdcore::kThreadTouchBytes;
    // One 100 MiB block needs with_slack of that amount.
    const std::uint64_t need = mdcore::with_slack(100 * MiB);
    const auto budget_of = [](const MemoryLimit& limit, const mdcore::ThreadRoom& room) {
        mdcore::MemoryBudget b(limit, room);
        b.add(100 * MiB, 1);
        return b;
    };
    // address space: each thread its stack and pool, and one pool more
    const mdcore::ThreadRoom as{{need + 3 * (8 * MiB + pool) + pool, LimitKind::address_space}, {}, 8 * MiB};
    const mdcore::MemoryBudget b = budget_of(as.address_space, as);
    EXPECT_EQ(b.needed(), need);
    EXPECT_EQ(b.threads_that_fit(16), 3u);
    EXPECT_EQ(b.threads_that_fit(2), 2u);
    // Three threads use all the room; two leave one thread's share; none leaves the extra pool as
    // well.
    EXPECT_EQ(b.left(3).bytes, 0u);
    EXPECT_EQ(b.left(2).bytes, mdcore::usable_share(8 * MiB + pool));
    EXPECT_EQ(b.left(0).bytes, mdcore::usable_share(3 * (8 * MiB + pool) + pool));
    EXPECT_EQ(b.left(2).kind, LimitKind::address_space);
    // data segment: the stacks only
    const mdcore::ThreadRoom data{{}, {need + 5 * 8 * MiB, LimitKind::data_segment}, 8 * MiB};
    EXPECT_EQ(budget_of(data.data_segment, data).threads_that_fit(16), 5u);
    // pages: what a thread touches, under any limit
    const mdcore::MemoryBudget cg = budget_of({need + 3 * touch, LimitKind::control_group}, mdcore::ThreadRoom());
    EXPECT_EQ(cg.threads_that_fit(16), 3u);
    EXPECT_EQ(cg.left(3).bytes, 0u);
    EXPECT_EQ(cg.left(1).bytes, mdcore::usable_share(2 * touch));
    // With no known limit, left is unknown at the saturated value, and every requested thread
    // fits.
    mdcore::MemoryBudget unknown{MemoryLimit()};
    EXPECT_FALSE(unknown.left(4).known());
    EXPECT_EQ(unknown.left(4).bytes, mdcore::kBytesSaturated);
    EXPECT_EQ(unknown.threads_that_fit(4), 4u);
}

TEST(MemoryBudget, SaturatesAndNamesWhatAndHowMuchWithTheSlack) {
    const std::uint64_t slack = mdcore::kFixedSlackBytes;
    EXPECT_EQ(mdcore::with_slack(0), slack);
    // 2560 plus 2560 / 256 = 10, then the fixed slack.
    EXPECT_EQ(mdcore::with_slack(2560), 2570 + slack);
    // usable_share(room) is the most b with b + b / 256 <= room
    for (const std::uint64_t room : {0ull, 256ull, 257ull, 1000ull, 1ull << 30}) {
        const std::uint64_t b = mdcore::usable_share(room);
        EXPECT_LE(b + b / 256, room);
        EXPECT_GT(b + 1 + (b + 1) / 256, room) << room;
    }
    mdcore::MemoryBudget small(mdcore::MemoryLimit{slack + 1000, mdcore::LimitKind::physical_memory});
    // add takes a size and a count: 10 × 8 + 5 × 16 = 160.
    small.add(10, 8).add(5, 16);
    EXPECT_EQ(small.total(), 160u);
    EXPECT_NO_THROW(small.require("x"));
    // 2^80 saturates to kBytesSaturated, which is reported as more than 2^64 bytes.
    small.add(1ull << 40, 1ull << 40);  // wraps in plain arithmetic
    EXPECT_EQ(small.total(), mdcore::kBytesSaturated);
    try {
        small.require("the histograms");
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ(e.what(), "Cannot allocate the histograms: more than 2^64 bytes needed, " +
                                std::to_string(slack + 1000) + " bytes available (physical memory)");
    }
    using mdcore::LimitKind;
    const std::pair<LimitKind, const char*> kinds[] = {
        {LimitKind::physical_memory, "physical memory"}, {LimitKind::control_group, "control-group limit"},
        {LimitKind::address_space, "address-space limit"}, {LimitKind::data_segment, "data-segment limit"},
        {LimitKind::available_now, "memory available now"}};
    for (const auto& k : kinds) {
        mdcore::MemoryBudget b(mdcore::MemoryLimit{slack + 100, k.first});
        // 100 bytes add nothing proportional (100 / 256 = 0), so exactly the limit is needed and
        // the check passes; one more byte goes over.
        b.add(100, 1);
        EXPECT_NO_THROW(b.require("sums"));
        EXPECT_EQ(b.limit(), slack + 100);
        b.add(1, 1);
        try {
            b.require("sums");
            FAIL() << "no exception";
        } catch (const mdcore::allocation_error& e) {
            EXPECT_EQ(e.what(), "Cannot allocate sums: " + std::to_string(slack + 101) + " bytes needed, " +
                                    std::to_string(slack + 100) + " bytes available (" + k.second + ")");
        }
    }
    // Nothing left under a known limit refuses any byte; no known limit refuses nothing.
    EXPECT_THROW(mdcore::MemoryBudget(mdcore::MemoryLimit{0, LimitKind::control_group}).add(1, 1).require("x"),
                 mdcore::allocation_error);
    mdcore::MemoryBudget unknown{mdcore::MemoryLimit()};
    // 2^62 × 4 saturates, but an unknown limit refuses nothing and reports 0.
    EXPECT_NO_THROW(unknown.add(1ull << 62, 4).require("unknown limit"));
    EXPECT_EQ(unknown.limit(), 0u);
}

TEST(MemoryBudget, AllocatingNamesBareBadAlloc) {
    try {
        // A bare bad_alloc from the callable comes out as an allocation_error naming the given
        // size without slack; the bytes available depend on the machine, so only the shape of the
        // text is checked.
        mdcore::allocating("a table", 4096, []() -> int { throw std::bad_alloc(); });
        FAIL() << "no exception";
    } catch (const mdcore::allocation_error& e) {
        // with the limit that applies at the failure (physical memory at least)
        const std::string m = e.what();
        const std::string head = "Cannot allocate a table: 4096 bytes needed, ";
        EXPECT_EQ(m.compare(0, head.size(), head), 0) << m;
        EXPECT_NE(m.find(" bytes available ("), std::string::npos) << m;
        EXPECT_EQ(m.back(), ')') << m;
    }
    // The callable's result is passed through.
    EXPECT_EQ(mdcore::allocating("n", 1, [] { return 7; }), 7);
}
