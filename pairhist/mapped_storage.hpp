// Storage for the vectors of the neighbour list, which grow by doubling
// while a list is built: every block of 64 KiB or more is mapped from the
// system and returned to it when freed. The C library's heap keeps freed
// blocks below its mapping threshold (which rises with every large block
// freed) for reuse, and a memory control group or an address-space limit
// goes on counting them, so a list grown through the heap would hold about
// the sum of all its sizes rather than its last two. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace pairhist {

template <class T>
struct MappedAllocator {
    using value_type = T;
    static constexpr std::size_t kMapFrom = std::size_t(64) << 10;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapFrom)
            ::operator delete(p);
        else
            ::munmap(p, bytes);
    }
};

template <class T, class U>
bool operator==(const MappedAllocator<T>&, const MappedAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const MappedAllocator<T>&, const MappedAllocator<U>&) noexcept {
    return false;
}

// The entries of a neighbour list, and its staging area.
using ListVector = std::vector<std::int32_t, MappedAllocator<std::int32_t>>;

}  // namespace pairhist
