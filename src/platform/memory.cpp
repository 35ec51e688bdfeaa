#include "platform/memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace vocrit::platform {

namespace {

// A limit at or above this is no limit (cgroup v1 writes "unlimited" as a page-rounded 2^63 - 1).
constexpr int64_t k_no_limit = int64_t{1} << 60;

bool read_text(const std::string & path, std::string & out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// A file holding one number ("max" and anything unreadable give -1).
int64_t read_number(const std::string & path) {
    std::string text;
    if (!read_text(path, text)) {
        return -1;
    }
    std::istringstream in(text);
    long long v = -1;
    if (!(in >> v) || v < 0) {
        return -1;
    }
    return static_cast<int64_t>(v);
}

// The value after `key` in a file of "key value" lines (memory.stat), or -1.
int64_t read_keyed(const std::string & path, const std::string & key) {
    std::ifstream in(path);
    std::string name;
    long long v = 0;
    while (in >> name >> v) {
        if (name == key) {
            return v < 0 ? -1 : static_cast<int64_t>(v);
        }
    }
    return -1;
}

int64_t host_available(const std::string & root) {
    std::ifstream in(root + "/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            std::istringstream fields(line.substr(13));
            long long kib = -1;
            if (fields >> kib && kib >= 0) {
                return static_cast<int64_t>(kib) * 1024;
            }
        }
    }
    return -1;
}

struct Hierarchy {
    bool v2 = false;
    std::string mount_root;   // the part of the hierarchy the mount shows
    std::string mount_point;
};

std::vector<std::string> split(const std::string & s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) {
        out.push_back(part);
    }
    return out;
}

// The memory controller's mounts: cgroup v1 with the "memory" option, and cgroup v2.
std::vector<Hierarchy> memory_mounts(const std::string & root) {
    std::vector<Hierarchy> out;
    std::ifstream in(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string x;
        while (fields >> x) {
            f.push_back(x);
        }
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) {
            continue;
        }
        const std::string & type = dash[1];
        const std::vector<std::string> options = split(dash[3], ',');
        Hierarchy h;
        h.mount_root = f[3];
        h.mount_point = f[4];
        if (type == "cgroup2") {
            h.v2 = true;
            out.push_back(h);
        } else if (type == "cgroup" && std::find(options.begin(), options.end(), "memory") != options.end()) {
            out.push_back(h);
        }
    }
    return out;
}

// The process's group in each hierarchy: v1's memory line and v2's "0::" line of /proc/self/cgroup.
bool group_path(const std::string & root, bool v2, std::string & path) {
    std::ifstream in(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, a);
        const std::vector<std::string> controllers = split(line.substr(a + 1, b - a - 1), ',');
        const bool is_memory = std::find(controllers.begin(), controllers.end(), "memory") != controllers.end();
        if ((v2 && id == "0" && controllers.empty()) || (!v2 && is_memory)) {
            path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

// The least room under a limit from the process's group up to the hierarchy's root, with the
// limit it is under; a group's room is its limit less what it uses, the file cache it can drop
// not counted as used.
void group_room(const std::string & root, const Hierarchy & h, MemoryRoom & room) {
    std::string path;
    if (!group_path(root, h.v2, path)) {
        return;
    }
    if (h.mount_root != "/" && path.rfind(h.mount_root, 0) == 0) {
        path = path.substr(h.mount_root.size());
    }
    const std::string limit_file = h.v2 ? "memory.max" : "memory.limit_in_bytes";
    const std::string usage_file = h.v2 ? "memory.current" : "memory.usage_in_bytes";
    const std::string cache_key = h.v2 ? "inactive_file" : "total_inactive_file";
    while (true) {
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        const std::string dir = root + h.mount_point + path;
        const int64_t limit = read_number(dir + "/" + limit_file);
        if (limit >= 0 && limit < k_no_limit) {
            const int64_t usage = read_number(dir + "/" + usage_file);
            const int64_t cache = std::max<int64_t>(0, read_keyed(dir + "/memory.stat", cache_key));
            const int64_t used = usage >= 0 ? std::max<int64_t>(0, usage - cache) : 0;
            const int64_t left = std::max<int64_t>(0, limit - used);
            if (room.group_room < 0 || left < room.group_room) {
                room.group_room = left;
                room.group_limit = limit;
            }
        }
        if (path.empty()) {
            break;
        }
        const size_t up = path.rfind('/');
        path.resize(up == std::string::npos ? 0 : up);
    }
}

}  // namespace

int64_t MemoryRoom::bytes() const {
    if (host_available < 0) {
        return group_room;
    }
    return group_room < 0 ? host_available : std::min(host_available, group_room);
}

MemoryRoom memory_room(const std::string & root) {
    MemoryRoom room;
    room.host_available = host_available(root);
    for (const Hierarchy & h : memory_mounts(root)) {
        group_room(root, h, room);
    }
    return room;
}

}  // namespace vocrit::platform
