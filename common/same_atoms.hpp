// Whether the A and B position stacks of a call hold the same atoms over the
// frames it reads, so that one set of Fourier sums per frame serves both
// sides. Sums formed by one function from bitwise equal inputs are bitwise
// equal, so sharing them changes no result. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mdcore {

// A C-ordered (T, N, 3) stack as a kernel reads it.
struct PositionStack {
    const unsigned char* data = nullptr;
    std::int64_t item_size = 0;
    std::int64_t shape[3] = {0, 0, 0};
    std::int64_t strides[3] = {0, 0, 0};  // bytes
};

// A C-ordered stack of T frames of N atoms of element type E at data.
template <class E>
PositionStack c_ordered_stack(const E* data, std::int64_t T, std::int64_t N) {
    const std::int64_t s = static_cast<std::int64_t>(sizeof(E));
    PositionStack p;
    p.data = reinterpret_cast<const unsigned char*>(data);
    p.item_size = s;
    p.shape[0] = T;
    p.shape[1] = N;
    p.shape[2] = 3;
    p.strides[0] = N * 3 * s;
    p.strides[1] = 3 * s;
    p.strides[2] = s;
    return p;
}

// Whether a and b hold bitwise equal elements in frames [first, end),
// 0 <= first <= end <= T. Both stacks are C-ordered and their element types
// already agree in kind and byte order; the item size and the shape must
// match as well. The same buffer viewed the same way answers without reading
// it; otherwise one comparison of the frames' bytes, which stops at the first
// difference. Bytes, not values: -0.0 against 0.0, or two NaNs with different
// payloads, count as different. Another thread writing either buffer
// meanwhile can change the answer, never what is read.
inline bool same_atoms(const PositionStack& a, const PositionStack& b, std::int64_t first, std::int64_t end) {
    if (a.item_size != b.item_size) return false;
    for (int i = 0; i < 3; ++i)
        if (a.shape[i] != b.shape[i]) return false;
    bool same_view = a.data == b.data;
    for (int i = 0; i < 3; ++i) same_view = same_view && a.strides[i] == b.strides[i];
    if (same_view || end <= first) return true;
    const std::size_t frame = static_cast<std::size_t>(a.shape[1]) * 3 * static_cast<std::size_t>(a.item_size);
    const std::size_t offset = static_cast<std::size_t>(first) * frame;
    return std::memcmp(a.data + offset, b.data + offset, static_cast<std::size_t>(end - first) * frame) == 0;
}

}  // namespace mdcore
