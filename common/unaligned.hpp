// Reads of values that may sit at any address: NumPy buffers (e.g. from
// np.frombuffer at an odd offset) need not be aligned for their element type.
#pragma once

#include <cstdint>
#include <cstring>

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

}  // namespace mdcore
