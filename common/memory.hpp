// Memory budget of one call. Under Linux overcommit an allocation far beyond
// physical memory succeeds and the process is killed while it is touched, so
// every allocation whose size the caller controls is summed up front and
// refused with a MemoryError that says what and how much.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <unistd.h>

namespace mdcore {

// std::bad_alloc with a message: the binding layer turns it into MemoryError
// carrying what().
class allocation_error : public std::bad_alloc {
public:
    explicit allocation_error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Bytes of physical memory, or 0 when unknown.
inline std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Saturating arithmetic for byte counts: a product or sum that would wrap is
// "more than any machine has".
inline constexpr std::uint64_t kBytesSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t mul_bytes(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kBytesSaturated / a) return kBytesSaturated;
    return a * b;
}

inline std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    return b > kBytesSaturated - a ? kBytesSaturated : a + b;
}

// "Cannot allocate <what>: <bytes> bytes", plus the physical memory when known.
inline std::string allocation_message(const std::string& what, std::uint64_t bytes, std::uint64_t limit) {
    std::string m = "Cannot allocate " + what + ": ";
    m += bytes == kBytesSaturated ? std::string("more than 2^64 bytes") : std::to_string(bytes) + " bytes";
    if (limit != 0) m += " needed, " + std::to_string(limit) + " bytes of physical memory";
    return m;
}

// The allocations of one call, added up before any of them is made.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit_bytes = physical_memory_bytes()) : limit_(limit_bytes) {}

    // count items of item_bytes each.
    MemoryBudget& add(std::uint64_t count, std::uint64_t item_bytes) {
        total_ = add_bytes(total_, mul_bytes(count, item_bytes));
        return *this;
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t limit() const { return limit_; }
    bool fits() const { return limit_ == 0 || total_ <= limit_; }

    // Throws allocation_error naming what when the total exceeds physical memory.
    void require(const std::string& what) const {
        if (!fits()) throw allocation_error(allocation_message(what, total_, limit_));
    }

private:
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
};

// Runs f(); a bare std::bad_alloc from inside (an address-space limit, a
// fragmented heap) is raised again as an allocation_error naming what.
template <class F>
decltype(auto) allocating(const std::string& what, std::uint64_t bytes, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const allocation_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw allocation_error(allocation_message(what, bytes, 0));
    }
}

}  // namespace mdcore
