/*
 * Tests of the scatcorr slice driver and the sizing helpers around it. run_slices deals slices
 * cyclically to a clamped number of threads and gives each thread one exception slot that all of
 * its slices share. After the run it rethrows the stored failure of the first slot in thread
 * order, and reruns on the calling thread any share whose thread stored a bad_alloc or could not
 * be started. The remaining tests pin the byte accounting for scratch and records, which saturates
 * instead of wrapping, and also record sizing, normalisation, 3x3 inversion and shell binning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "scatcorr/cell_inverse.hpp"
#include "scatcorr/slice_driver.hpp"

using namespace scatcorr;

// The count is clamped to [1, S], so zero or negative requests and zero slices all give one
// thread.
TEST(SliceThreads, CountIsClampedToSlicesAndAtLeastOne) {
    EXPECT_EQ(slice_thread_count(4, 10), 4);
    EXPECT_EQ(slice_thread_count(40, 10), 10);
    EXPECT_EQ(slice_thread_count(0, 10), 1);
    EXPECT_EQ(slice_thread_count(-7, 10), 1);
    EXPECT_EQ(slice_thread_count(8, 0), 1);
}

// Each thread's slices share one slot, so the slot address identifies the thread, and a
// thread_local counter gives each slice its place within that thread's run.
TEST(SliceThreads, DealsCyclicallyInIncreasingOrder) {
    for (std::int32_t n : {1, 3, 7, 20}) {
        const std::int64_t S = 11;
        const std::int64_t c = slice_thread_count(n, S);
        // Filled from worker threads, but each entry s is written only by the thread that owns
        // slice s.
        std::vector<const std::exception_ptr*> slot_of(S, nullptr);
        std::vector<std::int64_t> position(S, -1);  // index of the slice within its thread's run
        std::vector<std::int64_t> calls(S, 0);
        // Each thread writes only the entries of its own slices.
        run_slices(S, n, [&](std::int64_t s, std::exception_ptr& slot) {
            thread_local std::int64_t done = 0;
            slot_of[s] = &slot;
            position[s] = done++;
            calls[s] += 1;
        });
        std::map<const std::exception_ptr*, std::int64_t> first_slice;
        for (std::int64_t s = 0; s < S; ++s) {
            EXPECT_EQ(calls[s], 1);
            EXPECT_EQ(position[s], s / c);  // slice s is the (s / c)-th of thread s mod c
            // emplace keeps the first slice seen for each slot, which must be s mod c, the lowest
            // slice of that thread.
            first_slice.emplace(slot_of[s], s);
            EXPECT_EQ(first_slice[slot_of[s]], s % c);
        }
        // Exactly c distinct slots were handed out, one per thread.
        EXPECT_EQ(static_cast<std::int64_t>(first_slice.size()), c);
    }
}

// Zero slices with five threads requested must neither call the body nor throw.
TEST(SliceThreads, NoSlicesStillRunsCleanly) {
    int calls = 0;
    run_slices(0, 5, [&](std::int64_t, std::exception_ptr&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// Fails on the given slices, storing a message naming the slice.
static std::string failure_of(std::int64_t S, std::int32_t n, const std::vector<std::int64_t>& failing,
                              std::vector<int>* ran = nullptr) {
    // done records which slices ran, so a caller can check that a failure does not stop the rest
    // of its thread.
    std::vector<int> done(S, 0);
    try {
        run_slices(S, n, [&](std::int64_t s, std::exception_ptr& slot) {
            done[s] = 1;
            // A later failing slice on the same thread overwrites the slot, so each thread keeps
            // only its last failure.
            for (std::int64_t f : failing)
                if (f == s) slot = std::make_exception_ptr(std::runtime_error("slice " + std::to_string(s)));
        });
    } catch (const std::runtime_error& e) {
        // done is copied out on both the throwing and the normal return; an empty string means
        // nothing was rethrown.
        if (ran) *ran = done;
        return e.what();
    }
    if (ran) *ran = done;
    return "";
}

TEST(SliceThreads, FirstSlotInThreadOrderHoldsLastFailureOfItsThread) {
    std::vector<int> ran;
    // 3 threads: thread 0 has 0, 3, 6, 9; thread 1 has 1, 4, 7; thread 2 has 2, 5, 8.
    EXPECT_EQ(failure_of(10, 3, {5, 3, 6}, &ran), "slice 6");
    EXPECT_EQ(ran, std::vector<int>(10, 1));  // a failure does not stop its thread
    // Thread 1 holds slice 4 and thread 2 holds slice 8; thread 1 comes first, so slice 4 is
    // reported.
    EXPECT_EQ(failure_of(10, 3, {8, 4}), "slice 4");
    // With one thread, slice 7 runs after slice 2 and overwrites it in the single slot.
    EXPECT_EQ(failure_of(10, 1, {2, 7}), "slice 7");
    EXPECT_EQ(failure_of(10, 3, {}), "");
}

TEST(SliceThreads, ShareRefusedStorageOnAThreadRunsAgainOnTheCallingThread) {
    // 3 threads: thread 1 has 1, 4, 7, and slice 4 cannot get its storage
    // on any thread but the calling one; thread 2's failure is not retried.
    const std::int64_t S = 9;
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> calls(S, 0), on_caller(S, 0);
    try {
        run_slices(S, 3, [&](std::int64_t s, std::exception_ptr& slot) {
            calls[s] += 1;
            const bool here = std::this_thread::get_id() == caller;
            on_caller[s] += here ? 1 : 0;
            // The bad_alloc is stored only when off the calling thread, so the rerun of thread 1's
            // share on the caller succeeds.
            if (s == 4 && !here) slot = std::make_exception_ptr(std::bad_alloc());
            // A runtime_error is not retried; it is the failure rethrown once thread 1's rerun has
            // cleared the bad_alloc.
            if (s == 5) slot = std::make_exception_ptr(std::runtime_error("slice 5"));
        });
        FAIL() << "stored failure not rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "slice 5");
    }
    // The whole share of thread 1 (slices 1, 4 and 7) runs twice, not only the failing slice.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 1, 2, 1, 1, 2, 1}));
    EXPECT_EQ(on_caller, (std::vector<int>{0, 1, 0, 0, 1, 0, 0, 1, 0}));
    // a share that fails again on the calling thread keeps that failure
    EXPECT_THROW(run_slices(4, 2, [](std::int64_t s, std::exception_ptr& slot) {
                     if (s == 3) slot = std::make_exception_ptr(std::bad_alloc());
                 }),
                 std::bad_alloc);
    // with no thread beside it the calling thread's one run stands
    std::vector<int> alone_calls(S, 0);
    EXPECT_THROW(run_slices(S, 3, [&](std::int64_t s, std::exception_ptr& slot) {
                     alone_calls[s] += 1;
                     if (s == 4) slot = std::make_exception_ptr(std::bad_alloc());
                 }, mdcore::ThreadStarter(), 0),
                 std::bad_alloc);
    // No slice ran twice: nothing was retried.
    EXPECT_EQ(alone_calls, std::vector<int>(S, 1));
}

TEST(SliceScratch, EachThreadChargedTheLargestOfItsOwnSlices) {
    // (lo, hi) rows; T = 20 clamps the last stop. bytes(hi) = 10 * hi.
    const std::vector<std::int32_t> slices{0, 3, 2, 9, 5, 5, 1, 2, 0, 4, 7, 30, 6, 1};
    const auto bytes = [](std::int32_t hi) { return static_cast<std::uint64_t>(10 * hi); };
    // One thread: the largest slice. Three threads: rows {0, 3, 6} -> 30,
    // {1, 4} -> 90, {2, 5} -> 200 (row 2 is empty).
    EXPECT_EQ(dealt_scratch_bytes(slices.data(), 7, 20, 1, bytes), 200u);
    EXPECT_EQ(dealt_scratch_bytes(slices.data(), 7, 20, 3, bytes), 30u + 90u + 200u);
    // Four threads: {0, 4} -> 40, {1, 5} -> 200, {2, 6} both empty -> 0, {3} -> 20.
    EXPECT_EQ(dealt_scratch_bytes(slices.data(), 7, 20, 4, bytes), 40u + 200u + 0u + 20u);
    // No slices charge nothing.
    EXPECT_EQ(dealt_scratch_bytes(slices.data(), 0, 20, 1, bytes), 0u);
    // Seven saturated per-thread charges add up to the saturated value rather than wrapping.
    EXPECT_EQ(dealt_scratch_bytes(slices.data(), 7, 20, 7, [](std::int32_t) { return mdcore::kBytesSaturated; }),
              mdcore::kBytesSaturated);
}

TEST(SliceThreads, RefusedThreadsShareRunsOnTheCallingThread) {
    const std::int64_t S = 13;
    for (std::size_t k : {0, 1, 2, 4}) {
        std::vector<std::int64_t> calls(S, 0);
        std::vector<const std::exception_ptr*> slot_of(S, nullptr);
        std::vector<std::thread::id> ran_on(S);
        std::size_t attempts = 0;
        // i is the index of the thread being started; indices from k on are refused with the error
        // std::thread raises when it runs out of resources.
        const auto refuse_from_k = [&](std::size_t i, auto&& f) {
            ++attempts;
            if (i >= k) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::forward<decltype(f)>(f));
        };
        try {
            run_slices(S, 5, [&](std::int64_t s, std::exception_ptr& slot) {
                calls[s] += 1;
                slot_of[s] = &slot;
                ran_on[s] = std::this_thread::get_id();
                if (s == 9) slot = std::make_exception_ptr(std::runtime_error("slice 9"));
                if (s == 7) slot = std::make_exception_ptr(std::runtime_error("slice 7"));
            }, refuse_from_k);
            FAIL() << "stored failure not rethrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "slice 7");  // thread 2 (slices 2, 7, 12) comes before thread 4 (slice 9)
        }
        // Starting stops at the first refusal: k threads started plus one refused attempt.
        EXPECT_EQ(attempts, k + 1) << k;
        EXPECT_EQ(calls, std::vector<std::int64_t>(S, 1));
        for (std::int64_t s = 0; s < S; ++s) {
            // A share keeps one slot whether its thread started or was refused, so slice s shares
            // the slot of slice s mod 5.
            EXPECT_EQ(slot_of[s], slot_of[s % 5]);
            // Exactly the shares of refused threads (s mod 5 at least k) ran on the calling
            // thread; with k = 0 everything did.
            EXPECT_EQ(ran_on[s] == std::this_thread::get_id(), static_cast<std::size_t>(s % 5) >= k) << k << " " << s;
        }
    }
}

TEST(RecordMemory, AddsEveryNonEmptyRecordWithoutWrapping) {
    const std::vector<std::int32_t> slices{0, 10, -4, 3, 7, 100, 5, 5, 12, 20};
    // records of 10, 3 and 10 lags (the last two rows are empty), 4 shells:
    // rows x nbins sums and counts plus rows pair counts
    const RecordNeed need = record_need(slices.data(), 5, 10, 4);
    // Every slice, empty or not, pays one SliceAccumulator; each lag row pays 16 bytes per bin for
    // its sum and sample count, plus 8 for its pair count.
    EXPECT_EQ(need.bytes, 5 * sizeof(SliceAccumulator) + (10 + 3 + 10) * (4 * 16 + 8));
    EXPECT_EQ(need.max_hi, 10);
    // Rows (5,5) and (12,20) are both empty, so no stop is counted.
    EXPECT_EQ(record_need(slices.data() + 6, 2, 10, 4).max_hi, 0);
    // sizes near the 32-bit limits saturate instead of wrapping
    std::vector<std::int32_t> big(2 * 1000, 0);
    // 1000 slices spanning the whole int32 range with int32-max frames and bins overflow 64 bits
    // and must come out as kBytesSaturated.
    for (int s = 0; s < 1000; ++s) big[2 * s + 1] = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(record_need(big.data(), 1000, std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int32_t>::max()).bytes,
              mdcore::kBytesSaturated);
}

TEST(Records, OversizedTableIsAnAllocationFailure) {
    SliceAccumulator rec;
    // Three rows of two bins: the sums are zero-filled to 6 entries and the pair counts to 3.
    size_record(rec, 3, 2);
    EXPECT_EQ(rec.rows, 3);
    EXPECT_EQ(rec.isf_sum, std::vector<double>(6, 0.0));
    EXPECT_EQ(rec.pair_count, std::vector<std::int64_t>(3, 0));
    // Checked only where a vector's max_size lies below 2^62, so the int32-max-squared table
    // cannot fit; the failure must be an allocation_error whose message starts with the given
    // prefix.
    if (std::vector<double>().max_size() < std::uint64_t(1) << 62) {
        try {
            table_size(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max());
            ADD_FAILURE() << "no allocation failure";
        } catch (const mdcore::allocation_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot allocate a slice record: ", 0), 0u) << e.what();
        }
    }
}

TEST(Normalise, DividesByAtomsTimesSamplesOrGivesQuietNan) {
    double isf[3] = {6.0, 0.0, 5.0};
    const std::int64_t n[3] = {4, 2, 0};
    // Each entry is divided by its count times 3 samples: 6 / (4 * 3) = 0.5.
    normalise_isf(isf, n, 3, 3);
    EXPECT_EQ(isf[0], 6.0 / 12.0);
    EXPECT_EQ(isf[1], 0.0);
    std::uint64_t bits;
    std::memcpy(&bits, &isf[2], sizeof bits);
    // A zero count must give exactly this quiet NaN bit pattern; isnan alone would accept any NaN.
    EXPECT_EQ(bits, 0x7ff8000000000000ULL);
}

TEST(Invert3x3, FirstRowExpansionThresholdAndNan) {
    double inv[9];
    const double ok[9] = {1e-18, 0, 0, 0, 1, 0, 0, 0, 1};
    // A determinant of 1e-18 is still accepted, while 1e-19 below is refused as singular.
    EXPECT_TRUE(invert3x3(ok, inv));
    EXPECT_EQ(inv[0], 1.0 / 1e-18);
    const double sing[9] = {1e-19, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_FALSE(invert3x3(sing, inv));
    const double nan[9] = {1, 0, 0, 0, std::nan(""), 0, 0, 0, 1};
    // NaN passes the determinant test and must fill the whole inverse with NaN rather than be
    // refused.
    EXPECT_TRUE(invert3x3(nan, inv));
    for (double v : inv) EXPECT_TRUE(std::isnan(v));
    // Left-handed triclinic cell: inverse times cell is the identity.
    const double h[9] = {0, 3, 0, 2, 0.5, 0, 0.3, 0.2, -1.5};
    ASSERT_TRUE(invert3x3(h, inv));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Row i of the inverse times column j of the row-major cell; a negative determinant
            // must give the identity all the same.
            const double v = inv[3 * i] * h[j] + inv[3 * i + 1] * h[3 + j] + inv[3 * i + 2] * h[6 + j];
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-14);
        }
}

TEST(ShellWindowRule, BinsFromZeroAndRangeChecked) {
    const ShellWindow w(5.0, 12.0, 1.0, 10);
    // The lower bound is exclusive; with a third argument of 1.0, |q| = 5.5 falls in bin 5,
    // counted from |q| = 0 rather than from the bound.
    EXPECT_EQ(w.bin(25.0), -1);                 // |q| = lower bound: not admitted
    EXPECT_EQ(w.bin(5.5 * 5.5), 5);             // bins count from 0
    EXPECT_EQ(w.bin(10.5 * 10.5), -1);          // bin 10 >= nbins
    EXPECT_EQ(w.bin(std::nan("")), -1);
    const ShellWindow tiny(0.0, std::numeric_limits<double>::infinity(), 1e-300, 10);
    // Measured in units of 1e-300, |q| = 1 gives a bin index far beyond 2^31, which must yield -1
    // rather than overflow.
    EXPECT_EQ(tiny.bin(1.0), -1);               // product beyond 2^31 is no bin
    const ShellWindow flat(0.0, 1e300, std::numeric_limits<double>::infinity(), 3);
    // In units of infinity every finite |q| lands in bin 0.
    EXPECT_EQ(flat.bin(1e200), 0);
    EXPECT_EQ(flat.bin(0.0), -1);               // q = 0 never enters
}
