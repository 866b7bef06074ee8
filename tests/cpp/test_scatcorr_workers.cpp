#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "scatcorr/distinct_worker.hpp"
#include "scatcorr/self_worker.hpp"

namespace scatcorr {
template void isf_self_slice_worker<double>(const SliceContext<double>&, std::int64_t, std::exception_ptr&) noexcept;
template void isf_distinct_slice_worker<double>(const SliceContext<double>&, std::int64_t,
                                                std::exception_ptr&) noexcept;
}  // namespace scatcorr

using namespace scatcorr;

namespace {

struct StaticCall {
    std::int32_t T = 9, NA = 6, NQ = 4, nbins = 3;
    std::vector<std::int32_t> slices{0, 4, 4, 9, 2, 7};
    std::vector<double> posA, posB, unwrap, cell;
    std::vector<std::int32_t> q{1, 0, 0, 0, 2, -1, 1, 1, 1, 0, 0, 0};
    std::vector<std::int32_t> sid{0, 2, 2, 1};
    std::vector<std::int32_t> q_rows{0, 1, 2, 3};
    std::vector<std::int64_t> shell_counts{1, 1, 2};
    double inverse[9] = {0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25};
    std::vector<SliceAccumulator> records;

    StaticCall() {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::int32_t i = 0; i < T * NA * 3; ++i) {
            posA.push_back(u(rng));
            posB.push_back(u(rng));
            unwrap.push_back(4.0 * u(rng) + 0.3 * i / (NA * 3));
        }
        for (std::int32_t t = 0; t < T; ++t)
            for (int i = 0; i < 9; ++i) cell.push_back(i % 4 == 0 ? 4.0 : 0.0);
    }

    SliceContext<double> context(bool same, std::int64_t cache) {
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
        c.posB = posB.data();
        c.posA_unwrap = unwrap.data();
        c.shell_id = sid.data();
        c.origin_cache_entries = cache;
        return c;
    }
};

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

}  // namespace

TEST(DistinctWorker, OriginCacheGivesTheSameBits) {
    for (bool same : {false, true}) {
        StaticCall call;
        std::vector<std::vector<double>> with_cache, without;
        for (std::int64_t cache : {std::int64_t(0), std::int64_t(1) << 20, std::int64_t(8 * 4)}) {
            SliceContext<double> ctx = call.context(same, cache);
            std::exception_ptr slot;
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

TEST(Workers, AllocationFailureIsStoredNotThrown) {
    StaticCall call;
    call.T = std::numeric_limits<std::int32_t>::max();
    call.nbins = std::numeric_limits<std::int32_t>::max();
    call.slices = {0, std::numeric_limits<std::int32_t>::max()};
    for (int kind = 0; kind < 2; ++kind) {
        SliceContext<double> ctx = call.context(false, 0);
        std::exception_ptr slot = std::make_exception_ptr(std::runtime_error("earlier"));
        if (kind == 0)
            isf_self_slice_worker(ctx, 0, slot);
        else
            isf_distinct_slice_worker(ctx, 0, slot);
        ASSERT_TRUE(slot);
        EXPECT_THROW(std::rethrow_exception(slot), std::bad_alloc);
    }
}

TEST(Workers, EmptySliceLeavesRecordUntouched) {
    StaticCall call;
    call.slices = {5, 5, 12, 20, -4, 0, 6, 2};
    SliceContext<double> ctx = call.context(true, 0);
    std::exception_ptr slot;
    for (std::int64_t s = 0; s < 4; ++s) {
        isf_self_slice_worker(ctx, s, slot);
        isf_distinct_slice_worker(ctx, s, slot);
    }
    EXPECT_FALSE(slot);
    for (const auto& r : call.records) {
        EXPECT_EQ(r.rows, 0);
        EXPECT_TRUE(r.isf_sum.empty() && r.sample_count.empty() && r.pair_count.empty());
    }
}
