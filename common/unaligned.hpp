// Reads of values that may sit at any address: NumPy buffers (e.g. from
// np.frombuffer at an odd offset) need not be aligned for their element type.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace mdcore {

template <class T>
inline T load_unaligned(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline T load_unaligned(const T* p) {
    return load_unaligned<T>(static_cast<const void*>(p));
}

// Element i of a buffer of T.
template <class T>
inline T load_element(const void* base, std::int64_t i) {
    return load_unaligned<T>(static_cast<const unsigned char*>(base) + i * static_cast<std::int64_t>(sizeof(T)));
}

// A private copy of n elements of a contiguous buffer at any address. Index
// and bound arrays are copied before they are validated: the caller's array
// may be written by another Python thread once the lock is released, and the
// values checked must be the values used.
template <class T>
inline std::vector<T> copy_elements(const void* base, std::int64_t n) {
    std::vector<T> out(static_cast<std::size_t>(n > 0 ? n : 0));
    if (!out.empty()) std::memcpy(out.data(), base, out.size() * sizeof(T));
    return out;
}

}  // namespace mdcore
