// How many threads take the frame chunks of one call, chosen from what the
// chunks hold. Pure C++, so that the choice can be unit-tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/memory.hpp"

namespace mdcore {

// What one frame chunk holds beside the call's own storage.
struct ChunkCost {
    std::uint64_t results = 0;  // its result arrays; the summed ones are as large
    std::uint64_t working = 0;  // what a running chunk holds besides, sized before it runs
    std::uint64_t grown = 0;    // what a running chunk is expected to grow besides (a neighbour list)
};

// threads >= 2: that many workers take the chunks in turn, each running
// chunk with share for what it grows, and every chunk's results live until
// they are summed after the join. threads 0: the calling thread runs the
// chunks in turn and adds each chunk's results to the sums as it ends, so
// that two sets of results exist at a time, whatever the chunk count.
struct ChunkPlan {
    std::size_t threads = 0;
    MemoryLimit share;
};

// What a chunk run alone may grow beside base (the storage counted so far,
// against the limits base read): a chunk's results and working storage,
// and, with_sums, the sums still to be made. Throws allocation_error naming
// what when those do not fit.
inline MemoryLimit alone_share(MemoryBudget base, const ChunkCost& cost, bool with_sums, const std::string& what) {
    base.add(with_sums ? 2 : 1, cost.results).add(1, cost.working);
    base.require(what);
    return base.left(0);
}

// The most threads, down to 2, whose running chunks each have a share of at
// least cost.grown beside every chunk's results, the sums and the threads'
// own stacks, pools and pages; else the calling thread alone. call holds the
// call's own storage (converted copies, tables). Throws allocation_error
// naming what when not even the calling thread alone fits. One chunk is run
// alone and is its own result.
inline ChunkPlan plan_chunks(const MemoryBudget& call, std::size_t chunks, const ChunkCost& cost,
                             const std::string& what) {
    if (chunks > 1) {
        for (std::size_t m = call.threads_that_fit(chunks); m >= 2; --m) {
            MemoryBudget b = call;
            b.add(chunks + 1, cost.results).add(m, cost.working);
            if (!b.fits_with(m)) continue;
            MemoryLimit share = b.left(m);
            if (share.known()) share.bytes /= m;
            if (!share.known() || share.bytes >= cost.grown) return {m, share};
        }
    }
    return {0, alone_share(call, cost, chunks > 1, what)};
}

}  // namespace mdcore
