// Memory budget of one call. Under Linux overcommit an allocation far beyond
// what the process may use succeeds and the process is killed while it is
// touched, so every allocation whose size the caller controls is summed up
// front and refused with a MemoryError that says what, how much, and which
// limit it met.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Where a memory limit comes from; none when nothing is known.
enum class LimitKind { none, physical_memory, control_group, address_space, data_segment, available_now };

// The name a message gives the limit.
inline const char* limit_name(LimitKind kind) {
    switch (kind) {
        case LimitKind::physical_memory: return "physical memory";
        case LimitKind::control_group: return "control-group limit";
        case LimitKind::address_space: return "address-space limit";
        case LimitKind::data_segment: return "data-segment limit";
        case LimitKind::available_now: return "memory available now";
        case LimitKind::none: break;
    }
    return "no limit";
}

// Bytes the process can still get under one limit.
struct MemoryLimit {
    std::uint64_t bytes = 0;
    LimitKind kind = LimitKind::none;
    bool known() const { return kind != LimitKind::none; }
};

// The smaller of two limits; a known one beats none, and a on a tie.
inline MemoryLimit smaller_limit(const MemoryLimit& a, const MemoryLimit& b) {
    if (!b.known()) return a;
    if (!a.known() || b.bytes < a.bytes) return b;
    return a;
}

// Bytes of physical memory, or 0 when unknown.
inline std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

namespace limit_files {

// Calls f(line) for each line of the file, without its newline, until f
// returns false. False when the file cannot be opened. Reads through a stack
// buffer: a few small kernel files per call, no stdio.
template <class F>
bool for_each_line(const std::string& path, F&& f) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    std::string line;
    bool more = true;
    while (more) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && more; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            more = f(line);
            line.clear();
        }
    }
    if (more && !line.empty()) f(line);
    ::close(fd);
    return true;
}

// The decimal number at s[pos] after blanks, saturating; false without digits.
inline bool parse_u64(const std::string& s, std::size_t pos, std::uint64_t& out) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    std::uint64_t v = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos)
        v = add_bytes(mul_bytes(v, 10), static_cast<std::uint64_t>(s[pos] - '0'));
    out = v;
    return true;
}

// The values of "key <number>" lines in a key-per-line file (memory.stat,
// /proc/meminfo with keys like "MemAvailable:"), times scale, read in one
// pass: found[k] tells whether keys[k] was there.
template <std::size_t N>
void keyed_values(const std::string& path, const char* const (&keys)[N], std::uint64_t scale,
                  std::uint64_t (&out)[N], bool (&found)[N]) {
    std::size_t left = N;
    for (std::size_t k = 0; k < N; ++k) found[k] = false;
    for_each_line(path, [&](const std::string& line) {
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t n = std::char_traits<char>::length(keys[k]);
            if (!found[k] && line.size() > n && line.compare(0, n, keys[k]) == 0 &&
                (line[n] == ' ' || line[n] == '\t') && parse_u64(line, n, out[k])) {
                out[k] = mul_bytes(out[k], scale);
                found[k] = true;
                --left;
            }
        }
        return left != 0;
    });
}

inline bool keyed_value(const std::string& path, const char* key, std::uint64_t scale, std::uint64_t& out) {
    const char* const keys[1] = {key};
    std::uint64_t v[1] = {0};
    bool found[1];
    keyed_values(path, keys, scale, v, found);
    if (found[0]) out = v[0];
    return found[0];
}

// A file holding one number, or "max" for no limit.
enum class Value { missing, unlimited, number };

inline Value single_value(const std::string& path, std::uint64_t& out) {
    Value v = Value::missing;
    for_each_line(path, [&](const std::string& line) {
        if (line.compare(0, 3, "max") == 0)
            v = Value::unlimited;
        else if (parse_u64(line, 0, out))
            v = Value::number;
        return false;
    });
    return v;
}

inline bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the comma-separated list holds item.
inline bool has_item(const std::string& list, const std::string& item) {
    std::size_t b = 0;
    while (b <= list.size()) {
        std::size_t e = list.find(',', b);
        if (e == std::string::npos) e = list.size();
        if (list.compare(b, e - b, item) == 0) return true;
        b = e + 1;
    }
    return false;
}

// The i-th space-separated field of line, from pos on.
inline std::string field(const std::string& line, int i, std::size_t pos = 0) {
    for (;; --i) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t e = std::min(line.find(' ', pos), line.size());
        if (i == 0) return line.substr(pos, e - pos);
        if (e >= line.size()) return std::string();
        pos = e;
    }
}

}  // namespace limit_files

// Bytes the process's own control group (and every ancestor) lets it still
// use: the smallest over the groups of limit minus usage, where usage leaves
// out the page cache the kernel reclaims before it kills. cgroup v1's memory
// controller when <root>/proc/self/cgroup lists it, else v2. The group's
// directory is looked for under the standard /sys/fs/cgroup layout, then
// under the mount <root>/proc/self/mountinfo names (which may show only a
// subtree); a group not found there (a container's view) falls back to the
// mount's own directory. "max", a missing or unreadable file and a limit at
// or above physical memory (v1's "unlimited" is a huge number) are no limit.
inline MemoryLimit cgroup_memory_limit(const std::string& root, std::uint64_t physical) {
    using namespace limit_files;
    std::string v1_path, v2_path;
    bool v1 = false, v2 = false;
    for_each_line(root + "/proc/self/cgroup", [&](const std::string& line) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) return true;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (has_item(controllers, "memory")) {
            v1 = true;
            v1_path = line.substr(b + 1);
        } else if (controllers.empty() && line.compare(0, a, "0") == 0) {
            v2 = true;
            v2_path = line.substr(b + 1);
        }
        return true;
    });
    if (!v1 && !v2) return {};
    const std::string& path = v1 ? v1_path : v2_path;

    // The group's directory: below the standard mount when the group is
    // there (a host, or a container with its own cgroup namespace), else
    // below the mount that mountinfo names, else that mount's own directory
    // (a container's view of a group outside it).
    std::string rel = path;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    std::string base = root + (v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup");
    std::string dir = base + rel;
    const std::string marker = base + (v1 ? "/memory.limit_in_bytes" : "/cgroup.controllers");
    if (::access(marker.c_str(), F_OK) != 0 || !is_directory(dir)) {
        std::string mount_point = v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup";
        std::string mount_root = "/";
        for_each_line(root + "/proc/self/mountinfo", [&](const std::string& line) {
            const std::size_t dash = line.find(" - ");
            if (dash == std::string::npos) return true;
            const std::string type = field(line, 0, dash + 3);
            if (!(v1 ? type == "cgroup" && has_item(field(line, 2, dash + 3), "memory") : type == "cgroup2"))
                return true;
            mount_root = field(line, 3);
            mount_point = field(line, 4);
            return false;
        });
        while (mount_root.size() > 1 && mount_root.back() == '/') mount_root.pop_back();
        while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
        if (mount_root == "/")
            rel = path;
        else if (path.compare(0, mount_root.size(), mount_root) == 0 &&
                 (path.size() == mount_root.size() || path[mount_root.size()] == '/'))
            rel = path.substr(mount_root.size());
        else
            rel.clear();
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        base = root + (mount_point == "/" ? std::string() : mount_point);
        dir = base + rel;
        if (!rel.empty() && !is_directory(dir)) dir = base;
    }

    const char* limit_file = v1 ? "/memory.limit_in_bytes" : "/memory.max";
    const char* usage_file = v1 ? "/memory.usage_in_bytes" : "/memory.current";
    static const char* const v1_file_keys[2] = {"total_active_file", "total_inactive_file"};
    static const char* const v2_file_keys[2] = {"active_file", "inactive_file"};
    const char* const(&file_keys)[2] = v1 ? v1_file_keys : v2_file_keys;
    const std::uint64_t none_from = physical != 0 ? physical : kBytesSaturated;
    MemoryLimit best;
    for (;;) {
        std::uint64_t limit = 0;
        if (single_value(dir + limit_file, limit) == Value::number && limit < none_from) {
            std::uint64_t usage = 0, files[2] = {0, 0};
            bool found[2];
            if (single_value(dir + usage_file, usage) != Value::number) usage = 0;
            keyed_values(dir + "/memory.stat", file_keys, 1, files, found);
            const std::uint64_t cache = add_bytes(found[0] ? files[0] : 0, found[1] ? files[1] : 0);
            const std::uint64_t used = usage > cache ? usage - cache : 0;
            best = smaller_limit(best, {limit > used ? limit - used : 0, LimitKind::control_group});
        }
        const std::size_t cut = dir.rfind('/');
        if (dir.size() <= base.size() || cut == std::string::npos || cut < base.size()) break;
        dir.erase(cut);
    }
    return best;
}

// What a resource limit leaves: the soft limit minus the process's current
// size of that kind (a "Vm...:" line of <root>/proc/self/status), none when
// unlimited.
inline MemoryLimit rlimit_headroom(int resource, const char* status_key, LimitKind kind, const std::string& root) {
    struct rlimit rl;
    if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return {};
    const std::uint64_t cap = static_cast<std::uint64_t>(rl.rlim_cur);
    std::uint64_t used = 0;
    if (!limit_files::keyed_value(root + "/proc/self/status", status_key, 1024, used)) used = 0;
    return {cap > used ? cap - used : 0, kind};
}

// What the address-space limit (ulimit -v) leaves; none when unlimited.
inline MemoryLimit address_space_headroom(const std::string& root = std::string()) {
    return rlimit_headroom(RLIMIT_AS, "VmSize:", LimitKind::address_space, root);
}

// Address space a thread started with the default attributes, as
// std::thread starts them, maps for its stack and guard page (0 when
// unknown).
inline std::uint64_t thread_stack_bytes() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return 0;
    std::size_t stack = 0, guard = 0;
    if (::pthread_attr_getstacksize(&attr, &stack) != 0) stack = 0;
    if (::pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
    ::pthread_attr_destroy(&attr);
    return add_bytes(stack, guard);
}

// What a started worker thread touches beyond the storage counted for it:
// stack pages, its interpreter thread state and the first pages of its
// memory pool. Charged under every limit; the limits that count mappings
// charge its whole stack and pool besides (ThreadRoom).
inline constexpr std::uint64_t kThreadTouchBytes = std::uint64_t(1) << 20;

// The memory pool glibc reserves for a thread on its first allocation
// (64 MiB on 64-bit, mapped twice as large for a moment to align it): it
// counts against an address-space limit in full, like the thread's stack.
inline constexpr std::uint64_t kThreadPoolBytes = std::uint64_t(64) << 20;

// What worker threads take outside any budget under the limits that count
// mappings rather than the pages touched: each thread's whole stack counts
// against the address-space and the data-segment limit, and under an
// address-space limit its memory pool too. Pools outlive their threads and
// are reused by later ones, but which are free cannot be told, so every
// started thread is charged one, and one more is kept for the alignment.
struct ThreadRoom {
    MemoryLimit address_space;  // headroom under RLIMIT_AS; none when unlimited
    MemoryLimit data_segment;   // headroom under RLIMIT_DATA; none when unlimited
    std::uint64_t stack = 0;    // bytes of one thread's stack and guard page

    std::uint64_t address_space_bytes(std::uint64_t threads) const {
        if (threads == 0) return 0;
        return add_bytes(mul_bytes(threads, add_bytes(stack, kThreadPoolBytes)), kThreadPoolBytes);
    }
    std::uint64_t data_segment_bytes(std::uint64_t threads) const { return mul_bytes(threads, stack); }

    // Whether threads started beside a call of call_bytes fit both limits.
    bool fits(std::uint64_t call_bytes, std::uint64_t threads) const {
        if (address_space.known() && add_bytes(call_bytes, address_space_bytes(threads)) > address_space.bytes)
            return false;
        return !data_segment.known() || add_bytes(call_bytes, data_segment_bytes(threads)) <= data_segment.bytes;
    }
};

// What can still be touched now: MemAvailable plus SwapFree of
// <root>/proc/meminfo, less a reserve of a sixteenth of MemTotal (at least
// 256 MiB). MemAvailable counts page cache the kernel cannot always drop in
// time and the rest of the process keeps growing, so a request that takes
// all of it still ends in the out-of-memory killer. None without MemAvailable.
inline MemoryLimit available_memory_now(const std::string& root) {
    static const char* const keys[3] = {"MemAvailable:", "SwapFree:", "MemTotal:"};
    std::uint64_t v[3] = {0, 0, 0};
    bool found[3];
    limit_files::keyed_values(root + "/proc/meminfo", keys, 1024, v, found);
    if (!found[0]) return {};
    const std::uint64_t reserve = std::max<std::uint64_t>(std::uint64_t(256) << 20, found[2] ? v[2] / 16 : 0);
    const std::uint64_t avail = add_bytes(v[0], found[1] ? v[1] : 0);
    return {avail > reserve ? avail - reserve : 0, LimitKind::available_now};
}

// The address-space and data-segment headroom and the stack size that
// bound the threads a call starts; root prefixes every file read.
inline ThreadRoom thread_room(const std::string& root = std::string()) {
    return {address_space_headroom(root), rlimit_headroom(RLIMIT_DATA, "VmData:", LimitKind::data_segment, root),
            thread_stack_bytes()};
}

// The limit that applies to the process now: the smallest of physical
// memory, its control group's headroom, the address-space and data-segment
// headroom (as read into rlimits) and the memory available now. root
// prefixes every file read.
inline MemoryLimit effective_memory_limit(const ThreadRoom& rlimits, const std::string& root) {
    const std::uint64_t physical = physical_memory_bytes();
    MemoryLimit m;
    if (physical != 0) m = {physical, LimitKind::physical_memory};
    m = smaller_limit(m, cgroup_memory_limit(root, physical));
    m = smaller_limit(m, rlimits.address_space);
    m = smaller_limit(m, rlimits.data_segment);
    m = smaller_limit(m, available_memory_now(root));
    return m;
}

inline MemoryLimit effective_memory_limit(const std::string& root = std::string()) {
    return effective_memory_limit(thread_room(root), root);
}

// "M bytes available (<limit>)", the tail of every message of the memory check.
inline std::string bytes_available(const MemoryLimit& limit) {
    return std::to_string(limit.bytes) + " bytes available (" + limit_name(limit.kind) + ")";
}

// "Cannot allocate <what>: <bytes> bytes", plus " needed, M bytes available
// (<limit>)" when a limit is known.
inline std::string allocation_message(const std::string& what, std::uint64_t bytes, const MemoryLimit& limit) {
    std::string m = "Cannot allocate " + what + ": ";
    m += bytes == kBytesSaturated ? std::string("more than 2^64 bytes") : std::to_string(bytes) + " bytes";
    if (limit.known()) m += " needed, " + bytes_available(limit);
    return m;
}

// What a call takes beyond the bytes it counts: page tables (8 bytes per
// 4 KiB page), blocks rounded up to pages, the allocator's own headers and
// the interpreter's small objects during the call. Under a control group an
// undercount is no MemoryError but the kernel's out-of-memory kill, so every
// check compares the counted bytes with this added.
inline constexpr std::uint64_t kFixedSlackBytes = std::uint64_t(1) << 20;

inline std::uint64_t with_slack(std::uint64_t bytes) {
    return add_bytes(add_bytes(bytes, bytes / 256), kFixedSlackBytes);
}

// The most further bytes b that room holds once b's own share of the slack
// (b / 256) is set aside.
inline std::uint64_t usable_share(std::uint64_t room) {
    std::uint64_t b = room - room / 257;
    while (b + b / 256 > room) --b;
    return b;
}

// The limit that applies now, for naming it in the message of an allocation
// that failed; none when it cannot be read.
inline MemoryLimit limit_at_failure() noexcept {
    try {
        return effective_memory_limit();
    } catch (...) {
        return MemoryLimit();
    }
}

// The allocations of one call, added up before any of them is made, against
// the limit read once when the budget is made. Every comparison adds the
// slack to the counted total.
class MemoryBudget {
public:
    MemoryBudget() : threads_(thread_room()), limit_(effective_memory_limit(threads_, std::string())) {}
    explicit MemoryBudget(const MemoryLimit& limit, const ThreadRoom& threads = ThreadRoom())
        : threads_(threads), limit_(limit) {}

    // count items of item_bytes each.
    MemoryBudget& add(std::uint64_t count, std::uint64_t item_bytes) {
        total_ = add_bytes(total_, mul_bytes(count, item_bytes));
        return *this;
    }

    std::uint64_t total() const { return total_; }
    // The total with its slack: what the call is taken to need.
    std::uint64_t needed() const { return with_slack(total_); }
    // Bytes the call may use; 0 when no limit is known, or when nothing is
    // left (then only an empty total fits).
    std::uint64_t limit() const { return limit_.known() ? limit_.bytes : 0; }
    const MemoryLimit& memory_limit() const { return limit_; }
    bool fits() const { return fits_with(0); }

    // Whether the total fits beside that many started worker threads, each
    // charged what it touches and, under the limits that count mappings, its
    // stack and memory pool.
    bool fits_with(std::size_t threads) const {
        if (!limit_.known()) return true;
        const std::uint64_t need = needed();
        return add_bytes(need, mul_bytes(threads, kThreadTouchBytes)) <= limit_.bytes && threads_.fits(need, threads);
    }

    // Throws allocation_error naming what when the total exceeds the limit.
    void require(const std::string& what) const {
        if (!fits()) throw allocation_error(allocation_message(what, needed(), limit_));
    }

    // How many of n worker threads to start beside the total: all n unless
    // the limit leaves room for fewer stacks, memory pools and touched pages.
    // The units of the others run on the threads started, or on the calling
    // thread when none fits.
    std::size_t threads_that_fit(std::size_t n) const {
        if (fits_with(n)) return n;
        std::size_t lo = 0, hi = n;  // fits_with(lo) or lo == 0; !fits_with(hi)
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (fits_with(mid) ? lo : hi) = mid;
        }
        return lo;
    }

    // The further bytes that storage allocated later may take beside the
    // total and that many started threads, under the limit that leaves
    // least, its own slack set aside; saturated when no limit is known.
    MemoryLimit left(std::size_t threads) const {
        if (!limit_.known()) return {kBytesSaturated, LimitKind::none};
        const std::uint64_t need = needed();
        const auto beside = [&](const MemoryLimit& l, std::uint64_t more) {
            const std::uint64_t used = add_bytes(need, more);
            return MemoryLimit{l.bytes > used ? usable_share(l.bytes - used) : 0, l.kind};
        };
        MemoryLimit m = beside(limit_, mul_bytes(threads, kThreadTouchBytes));
        if (threads_.address_space.known())
            m = smaller_limit(m, beside(threads_.address_space, threads_.address_space_bytes(threads)));
        if (threads_.data_segment.known())
            m = smaller_limit(m, beside(threads_.data_segment, threads_.data_segment_bytes(threads)));
        return m;
    }

private:
    ThreadRoom threads_;  // read first: the limit takes its rlimit headroom
    MemoryLimit limit_;
    std::uint64_t total_ = 0;
};

// Runs f(); a bare std::bad_alloc from inside (an address-space limit, a
// fragmented heap) is raised again as an allocation_error naming what and
// the limit that applies now.
template <class F>
decltype(auto) allocating(const std::string& what, std::uint64_t bytes, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const allocation_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw allocation_error(allocation_message(what, bytes, limit_at_failure()));
    }
}

}  // namespace mdcore
