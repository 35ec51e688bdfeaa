// What the process can still have, read from a made-up /proc and cgroup tree: the host's
// available memory, and the least room any memory control group of the process (v1 or v2, up
// to the hierarchy's root) leaves under its limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t k_gib = int64_t{1} << 30;
constexpr int64_t k_mib = int64_t{1} << 20;

// A throwaway root directory standing in for "/". The process id and test name in its path keep
// test processes running at the same time apart.
struct Tree {
    fs::path root;
    Tree() {
        root = fs::temp_directory_path() / ("vocrit-memory-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died earlier may have left a directory of the same name, whose files would
        // mix with this test's.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Tree() {
        // The overload with an error code does not throw on a failed removal, which would end the
        // program from inside a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Opening a file for writing does not create its directories, so they are made first. The
    // temporary stream closes at the end of its statement, so the text is on disk before the
    // reader looks.
    void put(const std::string & rel, const std::string & text) const {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

// 8388608 kB is exactly 8 GiB. The other two lines hold different amounts, so taking the wrong one
// fails the test.
const char * const k_meminfo = "MemTotal:       24000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n";
// The fourth field is the part of the hierarchy that is mounted, the fifth the mount point. Both
// lines have the type cgroup, so the memory one can be told by its path or options, not by its
// type.
const char * const k_v1_mount =
    "30 25 0:27 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "31 25 0:28 / /sys/fs/cgroup/cpu rw,nosuid - cgroup cgroup rw,cpu\n";
// The optional field "shared:9" shifts what follows, so the file system type has to be found from
// the lone dash and not by a fixed position.
const char * const k_v2_mount = "35 25 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// This is 2^63 - 4096, the largest signed 64-bit value rounded down to a 4 KiB page, which v1
// reports for an unlimited group.
const std::string k_v1_no_limit = "9223372036854771712";

std::string num(int64_t v) { return std::to_string(v); }

// One made-up system: files as paths under the root with their contents, then the four expected
// answers.
struct Case {
    const char * name;
    std::vector<std::pair<std::string, std::string>> files;
    int64_t host;        // -1: not known
    int64_t group_room;  // -1: no limit
    // The limit of the group that leaves the least room, which may be a parent: 3 GiB in the
    // outer/inner case.
    int64_t group_limit;
    // The smaller of the known values: a host with 8 GiB and a group with 1 GiB of room give 1
    // GiB. It is -1 when neither is known.
    int64_t bytes;
};

TEST(MemoryRoom, ReadsTheHostAndTheTightestControlGroup) {
    // Room is the limit less usage, with inactive file cache taken off the usage. In the first v1
    // case, 1536 - 512 = 1024 MiB are used of 2048, leaving 1 GiB. A group at 2 GiB under a 1 GiB
    // limit gives 0 and not a negative number, since -1 means no limit.
    const std::vector<Case> cases = {
        {"host only", {{"proc/meminfo", k_meminfo}}, 8 * k_gib, -1, -1, 8 * k_gib},
        {"nothing readable", {}, -1, -1, -1, -1},
        {"v1: a limit below the host's, the dropped file cache not counted as used",
         {{"proc/meminfo", k_meminfo},
          {"proc/self/mountinfo", k_v1_mount},
          {"proc/self/cgroup", "5:cpu:/\n4:memory:/app\n0::/\n"},
          {"sys/fs/cgroup/memory/app/memory.limit_in_bytes", num(2 * k_gib)},
          {"sys/fs/cgroup/memory/app/memory.usage_in_bytes", num(1536 * k_mib)},
          {"sys/fs/cgroup/memory/app/memory.stat", "cache 100\ntotal_inactive_file " + num(512 * k_mib) + "\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", k_v1_no_limit}},
         8 * k_gib, k_gib, 2 * k_gib, k_gib},
        {"v1: a parent's limit is tighter than the group's own",
         {{"proc/meminfo", k_meminfo},
          {"proc/self/mountinfo", k_v1_mount},
          {"proc/self/cgroup", "4:memory:/outer/inner\n"},
          {"sys/fs/cgroup/memory/outer/inner/memory.limit_in_bytes", k_v1_no_limit},
          {"sys/fs/cgroup/memory/outer/memory.limit_in_bytes", num(3 * k_gib)},
          {"sys/fs/cgroup/memory/outer/memory.usage_in_bytes", num(2 * k_gib)}},
         8 * k_gib, k_gib, 3 * k_gib, k_gib},
        {"v1: a mount that shows only the group's own part of the hierarchy (a container)",
         {{"proc/self/mountinfo", "30 25 0:27 /process/x /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/process/x\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", num(512 * k_mib)},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", num(128 * k_mib)}},
         -1, 384 * k_mib, 512 * k_mib, 384 * k_mib},
        {"v1: a group over its limit has no room",
         {{"proc/meminfo", k_meminfo},
          {"proc/self/mountinfo", k_v1_mount},
          {"proc/self/cgroup", "4:memory:/app\n"},
          {"sys/fs/cgroup/memory/app/memory.limit_in_bytes", num(k_gib)},
          {"sys/fs/cgroup/memory/app/memory.usage_in_bytes", num(2 * k_gib)}},
         8 * k_gib, 0, k_gib, 0},
        {"v2: memory.max, and \"max\" for no limit",
         {{"proc/meminfo", k_meminfo},
          {"proc/self/mountinfo", k_v2_mount},
          {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.max", num(2 * k_gib)},
          {"sys/fs/cgroup/user.slice/app.scope/memory.current", num(k_gib + 256 * k_mib)},
          {"sys/fs/cgroup/user.slice/app.scope/memory.stat", "anon 1\ninactive_file " + num(256 * k_mib) + "\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         8 * k_gib, k_gib, 2 * k_gib, k_gib},
        {"v2 mounted beside v1 without the memory controller: no limit there",
         {{"proc/meminfo", k_meminfo},
          {"proc/self/mountinfo", std::string(k_v1_mount) + "36 25 0:31 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {"proc/self/cgroup", "4:memory:/\n0::/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", k_v1_no_limit}},
         8 * k_gib, -1, -1, 8 * k_gib},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Every case in this test gets the same directory name, so the tree is made and removed
        // inside the loop. Otherwise one case's limits would still be there for the next.
        Tree tree;
        for (const auto & f : c.files) tree.put(f.first, f.second);
        const vocrit::platform::MemoryRoom room = vocrit::platform::memory_room(tree.root.string());
        EXPECT_EQ(room.host_available, c.host);
        EXPECT_EQ(room.group_room, c.group_room);
        EXPECT_EQ(room.group_limit, c.group_limit);
        EXPECT_EQ(room.bytes(), c.bytes);
    }
}

// Reads the real system, where the exact amount can't be predicted. A positive value still rules
// out both -1 for unknown and 0 for no room.
TEST(MemoryRoom, ThisHostTellsItsAvailableMemory) {
    const vocrit::platform::MemoryRoom room = vocrit::platform::memory_room();
    EXPECT_GT(room.bytes(), 0);
}

}  // namespace
