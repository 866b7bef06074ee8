/*
 * Checks that the paths of the distinct worker give bit-identical results: the origin cache, the
 * call-wide Fourier table, shared A and B sums and the plain per-pair loop. StaticCall builds one
 * small call with a fixed cell: 9 frames, 6 atoms, 4 integer q vectors in 3 shells, and a few
 * slices. Its context() resets the per-slice records on every call. run_distinct drives a whole
 * call through compute_slices, the way the driver would. The remaining tests pin the byte counts
 * behind those choices, that allocation failures go into the slot rather than being thrown, and
 * that empty slices leave their records unsized.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "scatcorr/distinct_worker.hpp"
#include "scatcorr/fourier_table.hpp"
#include "scatcorr/self_worker.hpp"

namespace scatcorr {
// Explicitly instantiates the double versions of both noexcept workers in this translation unit.
template void isf_self_slice_worker<double>(const SliceContext<double>&, std::int64_t, std::exception_ptr&) noexcept;
template void isf_distinct_slice_worker<double>(const SliceContext<double>&, std::int64_t,
                                                std::exception_ptr&) noexcept;
}  // namespace scatcorr

using namespace scatcorr;

namespace {

struct StaticCall {
    std::int32_t T = 9, NA = 6, NQ = 4, nbins = 3;
    // Slice rows (lo, hi): (0,4), (4,9) and (2,7).
    std::vector<std::int32_t> slices{0, 4, 4, 9, 2, 7};
    std::vector<double> posA, posB, unwrap, cell;
    // NQ rows of three integer components.
    std::vector<std::int32_t> q{1, 0, 0, 0, 2, -1, 1, 1, 1, 0, 0, 0};
    // Shell of each q row; shells 0, 1 and 2 hold 1, 1 and 2 rows, matching shell_counts below.
    std::vector<std::int32_t> sid{0, 2, 2, 1};
    std::vector<std::int32_t> q_rows{0, 1, 2, 3};
    std::vector<std::int64_t> shell_counts{1, 1, 2};
    // The inverse of the diagonal cell of side 4 used for every frame.
    double inverse[9] = {0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25};
    std::vector<SliceAccumulator> records;
    bool b_is_a = false;  // posB is posA's own buffer

    StaticCall() {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // T * NA * 3 coordinates; i / (NA * 3) is the frame index under integer division, so the
        // unwrapped positions drift 0.3 per frame.
        for (std::int32_t i = 0; i < T * NA * 3; ++i) {
            posA.push_back(u(rng));
            posB.push_back(u(rng));
            unwrap.push_back(4.0 * u(rng) + 0.3 * i / (NA * 3));
        }
        for (std::int32_t t = 0; t < T; ++t)
            for (int i = 0; i < 9; ++i) cell.push_back(i % 4 == 0 ? 4.0 : 0.0);
    }

    SliceContext<double> context(bool same, std::int64_t cache) {
        // One fresh accumulator per slice row, so successive contexts never add onto an earlier
        // run's sums.
        records.assign(slices.size() / 2, SliceAccumulator());
        SliceContext<double> c;
        c.t1_slices = slices.data();
        c.T = T;
        c.records = records.data();
        c.nbins = nbins;
        c.NA = NA;
        c.same = same;
        c.cell_static = true;
        c.static_inverse = inverse;
        c.static_q_rows = q_rows.data();
        c.static_shell_counts = shell_counts.data();
        c.cell = cell.data();
        c.q_int = q.data();
        c.NQ = NQ;
        c.NB = NA;
        c.posA = posA.data();
        c.posB = b_is_a ? posA.data() : posB.data();
        c.posA_unwrap = unwrap.data();
        c.shell_id = sid.data();
        // cache is the number of origin-cache entries; 0 disables the cache.
        c.origin_cache_entries = cache;
        return c;
    }
};

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    // memcmp compares raw bits, so -0.0 against 0.0 or differing NaN payloads count as different.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

}  // namespace

TEST(DistinctWorker, OriginCacheGivesTheSameBits) {
    for (bool same : {false, true}) {
        StaticCall call;
        std::vector<std::vector<double>> with_cache, without;
        // 0 must come first so that without is filled before the cached runs are compared; 8 * 4
        // entries cover slices ending at frame 8 at most, so slice (4,9) falls outside the cache.
        for (std::int64_t cache : {std::int64_t(0), std::int64_t(1) << 20, std::int64_t(8 * 4)}) {
            SliceContext<double> ctx = call.context(same, cache);
            std::exception_ptr slot;
            // Workers are called directly on this thread with one shared slot, and no failure may
            // be stored.
            for (std::int64_t s = 0; s < 3; ++s) isf_distinct_slice_worker(ctx, s, slot);
            ASSERT_FALSE(slot);
            std::vector<std::vector<double>> sums;
            for (const auto& r : call.records) sums.push_back(r.isf_sum);
            if (cache == 0) without = sums; else with_cache = sums;
            if (cache != 0)
                for (std::size_t s = 0; s < sums.size(); ++s) expect_same_bits(sums[s], without[s]);
        }
    }
}

// The whole computation of one distinct call with a fixed cell: through the
// call-wide Fourier table, or through the per-slice path the call falls back
// to when the table does not fit (with its origin cache, or per pair).
enum class Path { table, slice_cache, per_pair };

struct CallResult {
    std::vector<double> isf;
    std::vector<std::int64_t> samples, pairs;
};

// share: decide, as the driver does, whether posA and posB share one set of
// sums; false forms both sets whatever they hold.
CallResult run_distinct(StaticCall& call, bool same, Path path, std::int32_t n_threads, bool share = true) {
    // Only the slice_cache path gets cache entries; the table and per_pair paths run with none.
    SliceContext<double> ctx = call.context(same, path == Path::slice_cache ? std::int64_t(1) << 20 : 0);
    const std::int64_t S = static_cast<std::int64_t>(call.slices.size() / 2);
    const RecordNeed need = record_need(call.slices.data(), S, call.T, call.nbins);
    // Sharing is decided only over frames below the latest stop any slice reaches.
    ctx.shared_sums = share && fourier_sums_shared(ctx, need.max_hi);
    FourierTable table;
    if (path == Path::table) {
        size_fourier_table(table, call.slices.data(), S, call.T, need.max_hi, call.NQ, ctx.shared_sums);
        attach_fourier_table(ctx, table);
    }
    CallResult r;
    r.isf.assign(static_cast<std::size_t>(call.T * call.nbins), 0.0);
    r.samples.assign(r.isf.size(), 0);
    r.pairs.assign(static_cast<std::size_t>(call.T), 0);
    compute_slices(ctx, path == Path::table ? &table : nullptr, S, n_threads, static_cast<std::size_t>(-1),
                   [](const SliceContext<double>& c, std::int64_t s, std::exception_ptr& slot) {
                       isf_distinct_slice_worker(c, s, slot);
                   },
                   call.records, r.isf.data(), r.samples.data(), r.pairs.data());
    return r;
}

TEST(DistinctDriver, FourierTableGivesTheBitsOfThePerSlicePath) {
    const std::vector<std::vector<std::int32_t>> slicings{
        {0, 9},                                      // one slice
        {0, 3, 3, 6, 6, 9},                          // contiguous
        {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9},  // one frame each
        {5, 5, 12, 20, -4, 0, 0, 4, 6, 2, 4, 9},     // empty rows among them
        {2, 9, 0, 6, 3, 4},                          // overlapping, out of order
        {6, 8},                                      // origins below the first later frame
    };
    for (const auto& slices : slicings)
        for (bool same : {false, true})
            for (std::int32_t n : {1, 3, 8}) {
                StaticCall call;
                call.slices = slices;
                const CallResult want = run_distinct(call, same, Path::per_pair, 1);
                // Guards against a vacuous comparison: lag 0 must have seen pairs.
                ASSERT_GT(want.pairs[0], 0);
                for (Path path : {Path::slice_cache, Path::table}) {
                    const CallResult got = run_distinct(call, same, path, n);
                    expect_same_bits(got.isf, want.isf);
                    EXPECT_EQ(got.samples, want.samples);
                    EXPECT_EQ(got.pairs, want.pairs);
                }
            }
}

// posB as posA's own buffer, an equal copy, or a copy with one coordinate of
// frame 4 changed: every path gives the bits of forming both sets per pair.
TEST(DistinctDriver, SharedSumsGiveTheBitsOfTwoSets) {
    enum class Input { same_array, equal_copy, one_differs };
    const std::vector<std::vector<std::int32_t>> slicings{
        {0, 9}, {0, 3, 3, 6, 6, 9}, {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9}, {2, 9, 0, 6, 3, 4}, {6, 8},
    };
    for (const auto& slices : slicings)
        for (Input input : {Input::same_array, Input::equal_copy, Input::one_differs})
            for (bool same : {false, true}) {
                StaticCall call;
                call.slices = slices;
                // A value copy; b_is_a then chooses between the copy and posA's own buffer.
                call.posB = call.posA;
                call.b_is_a = input == Input::same_array;
                // Index 3 * 6 * 4 + 5 is frame 4, atom 1, third coordinate.
                if (input == Input::one_differs) call.posB[static_cast<std::size_t>(3 * call.NA * 4 + 5)] += 0.25;
                const SliceContext<double> ctx = call.context(same, 0);
                // An equal copy still shares, so the check compares values and not only addresses.
                EXPECT_EQ(fourier_sums_shared(ctx, call.T), input != Input::one_differs);
                // share = false forces both sets of sums, giving the reference the shared paths
                // must match.
                const CallResult want = run_distinct(call, same, Path::per_pair, 1, false);
                for (Path path : {Path::table, Path::slice_cache, Path::per_pair})
                    for (std::int32_t n : {1, 3}) {
                        const CallResult got = run_distinct(call, same, path, n);
                        expect_same_bits(got.isf, want.isf);
                        EXPECT_EQ(got.samples, want.samples);
                        EXPECT_EQ(got.pairs, want.pairs);
                    }
            }
}

// Only the frames some slice reaches are compared, and only a fixed cell
// shares sums.
TEST(FourierTable, SharedOnlyOverTheFramesReadWithAFixedCell) {
    StaticCall call;
    call.posB = call.posA;
    // Index 3 * NA * 8 is the first coordinate of frame 8, the last frame.
    call.posB[static_cast<std::size_t>(3 * call.NA * 8)] += 0.5;  // frame 8
    SliceContext<double> ctx = call.context(false, 0);
    // Comparing only frames below 8 misses the change; including frame 8 finds it.
    EXPECT_TRUE(fourier_sums_shared(ctx, 8));
    EXPECT_FALSE(fourier_sums_shared(ctx, 9));
    call.posB = call.posA;
    ctx = call.context(false, 0);
    EXPECT_TRUE(fourier_sums_shared(ctx, 9));
    ctx.cell_static = false;
    // A changing cell never shares, even with identical positions.
    EXPECT_FALSE(fourier_sums_shared(ctx, 9));
    // Shared: 16 bytes for each of 9 frames times 5 q rows.
    EXPECT_EQ(fourier_table_bytes(9, 5, true), 9u * 5u * 16u);
}

TEST(FourierTable, SizedForTheLatestStopAndMarksLaterFrames) {
    const std::vector<std::int32_t> slices{6, 2, 1, 3, 2, 4, 7, 9, -3, 0, 9, 30};
    FourierTable tab;
    const RecordNeed need = record_need(slices.data(), 6, 9, 1);
    size_fourier_table(tab, slices.data(), 6, 9, need.max_hi, 5, false);
    // The latest stop, clamped to T = 9, sets the frame count; 9 * 5 gives 45 cosines.
    EXPECT_EQ(tab.frames, 9);
    EXPECT_EQ(tab.a_cos.size(), 45u);
    // The expected marks are the frames in [lo, hi) of a non-empty row: 1 to 3 from (1,3) and
    // (2,4), 7 and 8 from (7,9); the empty rows (6,2), (-3,0) and (9,30) mark none.
    EXPECT_EQ(tab.later, (std::vector<char>{0, 1, 1, 1, 0, 0, 0, 1, 1}));
    // Unshared: 32 bytes per frame and q row, plus one byte per frame.
    EXPECT_EQ(fourier_table_bytes(9, 5, false), 9u * 5u * 32u + 9u);
}

TEST(FourierTable, UsedWheneverItFitsTheLimit) {
    using mdcore::LimitKind;
    using mdcore::MemoryLimit;
    const MemoryLimit phys{mdcore::with_slack(4000), LimitKind::physical_memory}, none;
    // with_slack(4000) admits exactly 4000 bytes and no more.
    EXPECT_TRUE(use_fourier_table(4000, phys));  // all of the limit, with the slack
    EXPECT_FALSE(use_fourier_table(4001, phys));
    EXPECT_FALSE(use_fourier_table(1, none));  // no limit known
    // A saturated request never fits.
    EXPECT_FALSE(use_fourier_table(mdcore::kBytesSaturated, phys));
}

TEST(SliceScratch, OriginCacheChargedOnlyToSlicesWithinItsBound) {
    StaticCall call;  // NA = 6, NQ = 4
    SliceContext<double> ctx = call.context(false, 8 * 4);  // a cache for slices ending at 8 at most
    // 24 bytes per atom and 16 per q row of B sums.
    const std::uint64_t atoms = 6 * 24, b_sums = 4 * 16;
    // A slice ending at 9 lies beyond the cache bound, so no cache is charged; at 8 the 8 * 4
    // cache entries of 16 bytes plus 8 are added.
    EXPECT_EQ(slice_scratch_bytes(ctx, true, false, 9), atoms + b_sums);
    EXPECT_EQ(slice_scratch_bytes(ctx, true, false, 8), atoms + b_sums + 8 * 4 * 16 + 8);
    EXPECT_EQ(slice_scratch_bytes(ctx, true, true, 8), 0u);  // the table holds every sum
    ctx.shared_sums = true;  // the cache rows of the later frames are their B sums
    EXPECT_EQ(slice_scratch_bytes(ctx, true, false, 8), atoms + 8 * 4 * 16 + 8);
    EXPECT_EQ(slice_scratch_bytes(ctx, true, false, 9), atoms + b_sums);
    ctx.same = true;  // the displacements too
    EXPECT_EQ(slice_scratch_bytes(ctx, true, true, 8), atoms);
    // With the second argument false only the per-atom bytes remain.
    EXPECT_EQ(slice_scratch_bytes(ctx, false, false, 8), atoms);
}

TEST(Workers, AllocationFailureIsStoredNotThrown) {
    StaticCall call;
    // T and nbins at int32 max make the record table for slice (0, T) too large to allocate.
    call.T = std::numeric_limits<std::int32_t>::max();
    call.nbins = std::numeric_limits<std::int32_t>::max();
    call.slices = {0, std::numeric_limits<std::int32_t>::max()};
    for (int kind = 0; kind < 2; ++kind) {
        SliceContext<double> ctx = call.context(false, 0);
        // The slot starts with an earlier failure, which the allocation_error must replace; being
        // noexcept, the workers can only report through the slot.
        std::exception_ptr slot = std::make_exception_ptr(std::runtime_error("earlier"));
        if (kind == 0)
            isf_self_slice_worker(ctx, 0, slot);
        else
            isf_distinct_slice_worker(ctx, 0, slot);
        ASSERT_TRUE(slot);
        EXPECT_THROW(std::rethrow_exception(slot), mdcore::allocation_error);
    }
}

TEST(Workers, EmptySliceLeavesRecordUntouched) {
    StaticCall call;
    // With T = 9, the rows (5,5), (12,20), (-4,0) and (6,2) are all empty once clamped.
    call.slices = {5, 5, 12, 20, -4, 0, 6, 2};
    SliceContext<double> ctx = call.context(true, 0);
    std::exception_ptr slot;
    for (std::int64_t s = 0; s < 4; ++s) {
        isf_self_slice_worker(ctx, s, slot);
        isf_distinct_slice_worker(ctx, s, slot);
    }
    EXPECT_FALSE(slot);
    for (const auto& r : call.records) {
        // Neither worker sized the record: zero rows and empty vectors.
        EXPECT_EQ(r.rows, 0);
        EXPECT_TRUE(r.isf_sum.empty() && r.sample_count.empty() && r.pair_count.empty());
    }
}
