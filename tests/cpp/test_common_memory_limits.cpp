/*
 * Tests how the process's memory limit is found: cgroup_memory_limit on fixture file trees,
 * available_memory_now on a fixture /proc/meminfo, effective_memory_limit taking the smaller of
 * them, and the tie rule of smaller_limit. Each fixture is written under a fresh temporary
 * directory that the functions take as their filesystem root, so the /proc and /sys paths in the
 * cases live inside it. Results are checked on both bytes and kind; an expected default
 * MemoryLimit means no limit was found.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "common/memory.hpp"

using mdcore::LimitKind;
using mdcore::MemoryLimit;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

namespace fs = std::filesystem;

// Removes the fixture trees when the test program ends.
struct Trees {
    std::vector<std::string> roots;
    ~Trees() {
        std::error_code ec;
        for (const auto& r : roots) fs::remove_all(r, ec);
    }
};
// A single global, so its destructor removes every tree at program exit, after all tests have run.
Trees trees;

// A fresh directory holding the given files (paths relative to it; a path
// ending in '/' is a directory only).
std::string write_tree(const Files& files) {
    char tmpl[] = "/tmp/mdcore-limits-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory.
    const char* dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    // A failed mkdtemp fails the test and leaves a path that does not exist, rather than a null
    // pointer.
    const std::string root = dir ? dir : "/nonexistent";
    trees.roots.push_back(root);
    for (const auto& f : files) {
        // String concatenation rather than fs::path's / operator, because each fixture path starts
        // with '/' and would replace root.
        const fs::path path = root + f.first;
        // A trailing '/' makes an empty directory; otherwise the parent directories are made and
        // the file is written.
        fs::create_directories(f.first.back() == '/' ? path : path.parent_path());
        if (f.first.back() != '/') std::ofstream(path) << f.second;
    }
    return root;
}

// One mountinfo line: cgroup2 mounted at /sys/fs/cgroup with root /.
const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// v1 layout: the memory controller at /sys/fs/cgroup/memory, beside cpu and a unified cgroup2
// tree.
const char* kV1Mounts =
    "24 23 0:21 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
    "25 23 0:22 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "26 23 0:23 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
// Physical memory as given to cgroup_memory_limit; a group limit equal to it counts as no limit.
const std::uint64_t kPhysical = 1ull << 40;
// Larger than kPhysical, so groups set to it impose no limit in these cases.
const std::uint64_t kV1Unlimited = 9223372036854771712ull;

struct LimitCase {
    const char* name;
    Files files;
    MemoryLimit expected;
};

// The case table is built once; each case names its files and the expected bytes and kind.
const std::vector<LimitCase>& limit_cases() {
    // v2 numbers: a 1000000 limit less 300000 used leaves 700000, and memory.stat makes 100000 of
    // that use count as free, giving 800000. When nested, the root group has no memory.max and is
    // skipped; a leaves 50000, c leaves 999900 and b has no limit, so 50000 wins. Usage above the
    // limit leaves 0, not a wrapped value. A group path outside the mount's root uses the mount
    // root: 3000000 - 1000000. A mount of /kube/pod maps /kube/pod/ctr to /sys/fs/cgroup/ctr,
    // giving 2000000 - 1500000 = 500000.
    static const std::vector<LimitCase> cases = {
        {"v2 limit minus usage",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/job/memory.max", "1000000\n"}, {"/sys/fs/cgroup/job/memory.current", "300000\n"}},
         {700000, LimitKind::control_group}},
        {"v2 page cache counts as free",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/job/memory.max", "1000000\n"}, {"/sys/fs/cgroup/job/memory.current", "300000\n"},
          {"/sys/fs/cgroup/job/memory.stat", "anon 100000\nfile 200000\nactive_file 50000\ninactive_file 50000\n"}},
         {800000, LimitKind::control_group}},
        {"v2 nested: the tightest ancestor",
         {{"/proc/self/cgroup", "0::/a/b/c\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/memory.current", "999999999\n"},  // the root group has no limit file
          {"/sys/fs/cgroup/a/memory.max", "500000\n"}, {"/sys/fs/cgroup/a/memory.current", "450000\n"},
          {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"/sys/fs/cgroup/a/b/c/memory.max", "1000000\n"}, {"/sys/fs/cgroup/a/b/c/memory.current", "100\n"}},
         {50000, LimitKind::control_group}},
        {"v2 max everywhere",
         {{"/proc/self/cgroup", "0::/a/b\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/a/memory.max", "max\n"}, {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"/sys/fs/cgroup/a/b/memory.current", "5\n"}},
         {}},
        {"v2 usage beyond the limit leaves nothing",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/job/memory.max", "4096\n"}, {"/sys/fs/cgroup/job/memory.current", "8192\n"}},
         {0, LimitKind::control_group}},
        {"v2 limit at physical memory is none",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/job/memory.max", std::to_string(kPhysical) + "\n"}},
         {}},
        {"v2 standard layout, no mountinfo, no usage file",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"/sys/fs/cgroup/job/memory.max", "123456\n"}},
         {123456, LimitKind::control_group}},
        {"v2 nothing to find the mount by: the standard place",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/memory.max", "123457\n"}},
         {123457, LimitKind::control_group}},
        {"v2 container: group path not under the mount falls back to its root",
         {{"/proc/self/cgroup", "0::/docker/abc\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/memory.max", "3000000\n"}, {"/sys/fs/cgroup/memory.current", "1000000\n"}},
         {2000000, LimitKind::control_group}},
        {"v2 mount of a subtree",
         {{"/proc/self/cgroup", "0::/kube/pod/ctr\n"},
          {"/proc/self/mountinfo", "30 23 0:26 /kube/pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {"/sys/fs/cgroup/memory.max", "9000000\n"},
          {"/sys/fs/cgroup/ctr/memory.max", "2000000\n"}, {"/sys/fs/cgroup/ctr/memory.current", "1500000\n"}},
         {500000, LimitKind::control_group}},
        {"v1 memory controller wins over the unified tree",
         {{"/proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/slurm/job1\n0::/\n"},
          {"/proc/self/mountinfo", kV1Mounts},
          {"/sys/fs/cgroup/unified/memory.max", "1000\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(kV1Unlimited) + "\n"},
          {"/sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", std::to_string(kV1Unlimited) + "\n"},
          {"/sys/fs/cgroup/memory/slurm/job1/memory.limit_in_bytes", "2000000\n"},
          {"/sys/fs/cgroup/memory/slurm/job1/memory.usage_in_bytes", "500000\n"},
          {"/sys/fs/cgroup/memory/slurm/job1/memory.stat",
           "cache 1\ninactive_file 7\ntotal_active_file 0\ntotal_inactive_file 100000\n"}},
         {1600000, LimitKind::control_group}},
        {"v1 nested: unlimited child under a limited parent",
         {{"/proc/self/cgroup", "4:memory:/slurm/job1/step0\n"}, {"/proc/self/mountinfo", kV1Mounts},
          {"/sys/fs/cgroup/memory/slurm/job1/memory.limit_in_bytes", "4000000\n"},
          {"/sys/fs/cgroup/memory/slurm/job1/memory.usage_in_bytes", "1000000\n"},
          {"/sys/fs/cgroup/memory/slurm/job1/step0/memory.limit_in_bytes", std::to_string(kV1Unlimited) + "\n"},
          {"/sys/fs/cgroup/memory/slurm/job1/step0/memory.usage_in_bytes", "900000\n"}},
         {3000000, LimitKind::control_group}},
        {"v1 unlimited everywhere",
         {{"/proc/self/cgroup", "4:memory:/\n"}, {"/proc/self/mountinfo", kV1Mounts},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(kV1Unlimited) + "\n"}},
         {}},
        {"no cgroup file", {{"/sys/fs/cgroup/memory.max", "1000\n"}}, {}},
        {"group directory without limit files",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/proc/self/mountinfo", kV2Mount}, {"/sys/fs/cgroup/job/", ""}},
         {}},
    };
    // v1 numbers: the memory line wins even though the unified tree's memory.max of 1000 is
    // smaller. 2000000 less the 500000 used, with only total_inactive_file's 100000 taken back,
    // gives 1600000; counting cache or inactive_file as well would change the last digits. When
    // nested, the unlimited step0 leaves job1's 4000000 - 1000000. Without /proc/self/cgroup no
    // limit is found, even where memory.max exists.
    return cases;
}

}  // namespace

TEST(CgroupLimit, FixtureTrees) {
    for (const LimitCase& c : limit_cases()) {
        // Each case reads its own fresh tree.
        const MemoryLimit got = mdcore::cgroup_memory_limit(write_tree(c.files), kPhysical);
        EXPECT_EQ(got.kind, c.expected.kind) << c.name;
        EXPECT_EQ(got.bytes, c.expected.bytes) << c.name;
    }
    // A root that does not exist gives no limit rather than an error.
    EXPECT_FALSE(mdcore::cgroup_memory_limit("/nonexistent-root", kPhysical).known());
}

TEST(AvailableNow, AvailablePlusSwapFreeLessTheReserve) {
    // 16 GiB in all: 12 GiB available, 1 GiB of swap free, a reserve of 1 GiB.
    const std::string meminfo = "MemTotal:       16777216 kB\nMemFree:  100 kB\nMemAvailable:   12582912 kB\n"
                                "SwapTotal:  4000 kB\nSwapFree:        1048576 kB\n";
    // 12 GiB available plus 1 GiB of swap free, less a 1 GiB reserve at this total.
    const MemoryLimit m = mdcore::available_memory_now(write_tree({{"/proc/meminfo", meminfo}}));
    EXPECT_EQ(m.kind, LimitKind::available_now);
    EXPECT_EQ(m.bytes, std::uint64_t(12) << 30);
    // The reserve is at least 256 MiB, and nothing is left below it.
    const MemoryLimit small = mdcore::available_memory_now(
        write_tree({{"/proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 393216 kB\n"}}));
    // 384 MiB available less the 256 MiB floor of the reserve leaves 128 MiB.
    EXPECT_EQ(small.bytes, std::uint64_t(128) << 20);
    const MemoryLimit none_left =
        mdcore::available_memory_now(write_tree({{"/proc/meminfo", "MemAvailable: 18000 kB\n"}}));
    // 18000 kB is below the reserve's floor: the limit is known, with 0 bytes.
    EXPECT_TRUE(none_left.known());
    EXPECT_EQ(none_left.bytes, 0u);
    const MemoryLimit old = mdcore::available_memory_now(write_tree({{"/proc/meminfo", "MemTotal: 1 kB\n"}}));
    // Without MemAvailable, no figure is known.
    EXPECT_FALSE(old.known());
}

TEST(EffectiveLimit, SmallestApplies) {
    // A control group far below physical memory and the memory available now.
    const std::string root = write_tree({{"/proc/self/cgroup", "0::/job\n"},
                                         {"/proc/self/mountinfo", kV2Mount},
                                         {"/proc/meminfo", "MemAvailable: 8000000 kB\nSwapFree: 0 kB\n"},
                                         {"/sys/fs/cgroup/job/memory.max", "65536\n"}});
    // The 65536-byte group limit is far below the 8000000 kB available, so it is the one that
    // applies.
    const MemoryLimit m = mdcore::effective_memory_limit(root);
    EXPECT_EQ(m.kind, LimitKind::control_group);
    EXPECT_EQ(m.bytes, 65536u);
    const MemoryLimit avail = mdcore::effective_memory_limit(write_tree({{"/proc/meminfo", "MemAvailable: 1048576 kB\n"}}));
    EXPECT_EQ(avail.kind, LimitKind::available_now);
    // With only meminfo, 1 GiB available less the 256 MiB reserve is 768 MiB.
    EXPECT_EQ(avail.bytes, std::uint64_t(768) << 20);
    // The process's real limit is read too and names its kind.
    const MemoryLimit real = mdcore::effective_memory_limit();
    // Whatever kind applies on this machine, the limit is known and is no more than physical
    // memory.
    EXPECT_TRUE(real.known());
    EXPECT_LE(real.bytes, mdcore::physical_memory_bytes());
}

TEST(EffectiveLimit, SmallerLimitKeepsTheFirstOnTies) {
    // Bytes decide; an equal pair keeps the first argument's kind, and an unknown side yields the
    // other.
    const MemoryLimit a{10, LimitKind::physical_memory}, b{10, LimitKind::available_now}, c{9, LimitKind::data_segment};
    EXPECT_EQ(mdcore::smaller_limit(a, b).kind, LimitKind::physical_memory);
    EXPECT_EQ(mdcore::smaller_limit(a, c).kind, LimitKind::data_segment);
    EXPECT_EQ(mdcore::smaller_limit(MemoryLimit(), b).kind, LimitKind::available_now);
    EXPECT_EQ(mdcore::smaller_limit(a, MemoryLimit()).kind, LimitKind::physical_memory);
}
