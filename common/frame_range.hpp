// Frame-range split shared by the frame-chunked modules. Pure C++ so that the
// rule can be unit-tested without an interpreter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mdcore {

struct FrameChunk {
    std::int64_t first;  // first frame of the chunk
    std::int64_t end;    // one past the last frame
};

// Cuts [b, e) into c = min(n, e - b) consecutive chunks of (e - b) / c frames,
// the first (e - b) % c chunks one frame longer. Empty for an empty range or n < 1.
inline std::vector<FrameChunk> split_frame_range(std::int64_t b, std::int64_t e, std::int64_t n) {
    std::vector<FrameChunk> chunks;
    const std::int64_t length = e - b;
    if (length <= 0 || n < 1) return chunks;
    const std::int64_t c = std::min(n, length);
    const std::int64_t q = length / c;
    const std::int64_t r = length % c;
    chunks.reserve(static_cast<std::size_t>(c));
    std::int64_t first = b;
    for (std::int64_t j = 0; j < c; ++j) {
        const std::int64_t len = q + (j < r ? 1 : 0);
        chunks.push_back({first, first + len});
        first += len;
    }
    return chunks;
}

// Kernel calls a frame range of length L makes with n_threads: one on the
// calling thread for a single frame or thread, else one per chunk.
inline std::int64_t chunk_count(std::int64_t length, std::int64_t n_threads) {
    return (length == 1 || n_threads == 1) ? 1 : std::min(n_threads, length);
}

}  // namespace mdcore
