// What the neighbour list of pairhist really maps while it is rebuilt: within
// the chunk's share on the grid query, over rebuilds whose lists grow, so
// that the share the memory check gives a chunk bounds its peak. Measured
// by building the lists under an address-space limit, which counts every
// mapping and every heap block, freed or not, that the process holds.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <sys/resource.h>

#include "common/memory.hpp"
#include "pairhist/lattice.hpp"
#include "pairhist/neighbor_list.hpp"

using namespace pairhist;

namespace {

// Frames whose B atoms lie, all but the first k, far outside an open cell:
// the list grows with k. Every A atom lies inside; with same, A is B.
std::vector<double> frame_with(std::int32_t n, std::int32_t k, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    std::vector<double> B(3 * static_cast<std::size_t>(n));
    for (std::int32_t j = 0; j < n; ++j)
        for (int c = 0; c < 3; ++c) B[3 * j + c] = j < k ? u01(rng) : 3.0 + u01(rng);
    return B;
}

}  // namespace

// Two rebuilds, the first just past a power of two of entries (so that its
// staging area keeps about twice its entries), the second a little larger,
// under a share that holds the second list: the storage the first leaves
// must not sit beside the second's, on the grid query of distinct atoms and
// of the same atoms (each pair found once, entered in both rows). Beside its
// fixed storage (a grid and per-atom rows, far below the list) the rebuild
// maps no more than the share.
TEST(NeighborListMemory, PeakWithinTheShareAfterAnEarlierList) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow memory";
#endif
    std::mt19937_64 rng(3);
    const double h[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const bool periodic[3] = {false, false, false};
    const std::int32_t n = 4000;
    const std::vector<double> inside = frame_with(n, n, rng);
    for (bool same : {false, true}) {
        const ProjectionMode mode = projection_mode(1);
        const double r_list = 3.0;
        const ModeMetric mm = mode_metric(h, mode, r_list);
        RebuildSetup s{mode, same, r_list, r_list * r_list, &mm};
        const auto entries = [&](const std::vector<double>& B) {
            NeighborList probe(n, n, mode.dim);
            rebuild_list(probe, s, same ? B.data() : inside.data(), B.data(), h, periodic);
            return static_cast<double>(probe.neighbors.size());
        };
        const double full = entries(inside);
        double P = 1.0;
        while (2 * P < full / 1.1) P *= 2;
        ASSERT_GT(P, 1e6);
        // the entries grow as k (distinct) or k^2 (the same atoms)
        const auto k_for = [&](double e) {
            const double x = e / full;
            return static_cast<std::int32_t>(n * (same ? std::sqrt(x) : x));
        };
        const std::vector<double> first = frame_with(n, k_for(1.04 * P), rng);
        const std::vector<double> second = frame_with(n, k_for(1.06 * P), rng);
        const double e1 = entries(first), e2 = entries(second);
        ASSERT_GT(e1, P);
        ASSERT_GT(e2, e1);
        s.list_bytes = static_cast<std::uint64_t>(e2) * kListEntryBytes;
        NeighborList nl(n, n, mode.dim);
        // grid, rows, sub-cell counts and the heap's rounding beside the list
        const std::uint64_t fixed = std::uint64_t(4) << 20;
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
        const mdcore::MemoryLimit room = mdcore::address_space_headroom();
        ASSERT_FALSE(room.known()) << "already under an address-space limit";
        std::uint64_t vm = 0;
        ASSERT_TRUE(mdcore::limit_files::keyed_value("/proc/self/status", "VmSize:", 1024, vm));
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(vm + s.list_bytes + fixed);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        bool ran = true;
        try {
            for (const auto* B : {&first, &second})
                rebuild_list(nl, s, same ? B->data() : inside.data(), B->data(), h, periodic);
        } catch (const std::bad_alloc&) {
            ran = false;
        }
        setrlimit(RLIMIT_AS, &saved);
        EXPECT_TRUE(ran) << "same " << same << ": more than the share mapped";
        EXPECT_LE((nl.neighbors.capacity() + nl.scratch.capacity()) * sizeof(std::int32_t), s.list_bytes);
    }
}
