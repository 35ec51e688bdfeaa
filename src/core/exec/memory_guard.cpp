#include "core/exec/memory_guard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/log.h"
#include "core/exec/call_stop.h"
#include "core/exec/env.h"
#include "core/exec/grant_lock.h"
#include "platform/memory.h"

namespace vocrit {

namespace {

// In GiB from 1 GiB on, unless `in_mib`.
std::string size_text(int64_t bytes, bool in_mib = false) {
    char text[32];
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mib >= 1024.0 && !in_mib) {
        std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.0f MiB", mib);
    }
    return text;
}

int64_t sched_buffers(ggml_backend_sched_t sched) {
    int64_t total = 0;
    const int n = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n; ++i) {
        total += static_cast<int64_t>(ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i)));
    }
    return total;
}

// The engine's large grants in this process, by owner (a scheduler or a kept buffer). The
// memory is the process's, so the record of it is too; it is read by the checks and by nothing
// else.
struct Grant {
    int64_t bytes = 0;     // what was granted and touched
    bool granted = false;  // false: the last check refused it, or it is not checked yet
};

struct Ledger {
    std::mutex serial;  // one grant at a time in this process: check, touch, record
    std::mutex mutex;   // the map below (held briefly, never across a touch)
    std::unordered_map<const void *, Grant> grants;
};

Ledger & ledger() {
    static Ledger l;
    return l;
}

void record(const void * owner, Grant grant) {
    Ledger & l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.grants[owner] = grant;
}

bool granted(const void * owner) {
    Ledger & l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    const auto it = l.grants.find(owner);
    return it != l.grants.end() && it->second.granted;
}

// What the engine holds in this process beside `owner`'s own grant.
int64_t held_besides(const void * owner) {
    Ledger & l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    int64_t total = 0;
    for (const auto & [who, grant] : l.grants) {
        if (who != owner) total += grant.bytes;
    }
    return total;
}

// What the process can have, or what a test says the host has. The host's figures already
// hold every grant, touched as it was made; a figure a test says is the host's before any of
// them, so what the engine holds comes off it.
platform::MemoryRoom room_now(const void * owner) {
    platform::MemoryRoom room;
    if (const char * said = env::str("VOCRIT_TEST_MEMORY_AVAILABLE")) {
        errno = 0;
        const long long v = std::strtoll(said, nullptr, 10);
        room.host_available = errno == 0 && v >= 0 ? std::max<int64_t>(0, v - held_besides(owner)) : -1;
    } else {
        room = platform::memory_room();
    }
    return room;
}

// Writes every page of [base, base + bytes) as it is, so that the kernel backs it now and
// counts it in the figures the next check reads. A large span is shared out in pieces over a
// few short-lived threads: the grant lock is held meanwhile, and a fault is mostly the kernel's
// (or a virtual machine's) time, which threads on other cores overlap. Between its pieces the
// calling thread asks the call's stop (a touch of gigabytes takes a good part of a second, more
// where the host backs a page only once it is first written); false once it says stop.
bool touch_pages(void * base, size_t bytes) {
    if (base == nullptr) return true;
    constexpr size_t page = 4096;
    constexpr size_t piece = size_t{16} << 20;
    CallStop * stop = current_call_stop();
    std::atomic<size_t> next{0};
    auto work = [&](bool asks) {
        volatile unsigned char * p = static_cast<volatile unsigned char *>(base);
        while (true) {
            if (stop != nullptr && (asks ? stop->poll() : stop->stopped())) return;
            const size_t from = next.fetch_add(piece);
            if (from >= bytes) return;
            const size_t to = std::min(bytes, from + piece);
            for (size_t at = from; at < to; at += page) {
                p[at] = p[at];
            }
        }
    };
    constexpr size_t per_thread = size_t{128} << 20;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t n = std::min<size_t>({size_t{4}, cores, std::max<size_t>(1, bytes / per_thread)});
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < n; ++i) {
        try {
            helpers.emplace_back(work, false);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(true);
    for (std::thread & t : helpers) t.join();
    return stop == nullptr || !stop->stopped();
}

// The host compute buffers that a graph's nodes were allocated in.
bool touch_compute_buffers(ggml_cgraph * graph) {
    std::vector<ggml_backend_buffer_t> seen;
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        ggml_backend_buffer_t b = ggml_graph_node(graph, i)->buffer;
        if (b == nullptr || ggml_backend_buffer_get_usage(b) != GGML_BACKEND_BUFFER_USAGE_COMPUTE ||
            !ggml_backend_buffer_is_host(b) || std::find(seen.begin(), seen.end(), b) != seen.end()) {
            continue;
        }
        seen.push_back(b);
        if (!touch_pages(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b))) return false;
    }
    return true;
}

// Beside its compute buffers a run keeps the CPU backend's work buffer (the activations in the
// products' own type), features and results: all far smaller, allowed an eighth.
int64_t with_the_rest(int64_t bytes) { return bytes + bytes / 8; }

void say_it_does_not_fit(int64_t needed, const platform::MemoryRoom & room) {
    std::string where = "the host's available memory";
    if (room.group_room >= 0 && (room.host_available < 0 || room.group_room < room.host_available)) {
        where = "the room left under its control group's memory limit of " + size_text(room.group_limit);
    }
    // Sizes that would read alike at a tenth of a GiB are both said in MiB: what is needed is
    // more than there is.
    const bool in_mib = room.bytes() >= 0 && size_text(needed) == size_text(room.bytes());
    const std::string have = room.bytes() >= 0
                                 ? "can have " + size_text(room.bytes(), in_mib) + " (" + where + ")"
                                 : std::string("cannot have that (its allocation failed)");
    log_msg(VOCRIT_LOG_ERROR,
            "out of memory: this request needs %s for its compute buffers and what runs beside them, and this process "
            "%s; send shorter requests (cut long audio into pieces, as vocrit-send does at 30 s) or use a model "
            "that cuts long audio itself (whisper; parakeet with its voice-activity head)",
            size_text(needed, in_mib).c_str(), have.c_str());
}

// After an allocation on `sched` failed: what the graph asked for, said the same way, when it
// is what a long input makes.
void say_what_failed(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    std::vector<size_t> sizes(static_cast<size_t>(ggml_backend_sched_get_n_backends(sched)), 0);
    ggml_backend_sched_reserve_size(sched, graph, sizes.data());
    int64_t total = 0;
    for (size_t b : sizes) {
        total += static_cast<int64_t>(b);
    }
    if (total >= k_memory_checked_bytes) {
        say_it_does_not_fit(with_the_rest(total), room_now(sched));
    }
}

// `bytes` for `owner`, checked against the room under the grant lock and, when they fit,
// touched by `touch` before the lock is let go. A touch the call's stop cut short grants
// nothing: the call ends as stopped, with nothing to say about memory.
template <class Touch>
bool grant(const void * owner, int64_t bytes, Touch touch) {
    Ledger & l = ledger();
    std::lock_guard<std::mutex> serial(l.serial);
    const GrantLock host;
    const int64_t needed = with_the_rest(bytes);
    const platform::MemoryRoom room = room_now(owner);
    if (room.bytes() >= 0 && needed > room.bytes()) {
        record(owner, Grant{});
        say_it_does_not_fit(needed, room);
        return false;
    }
    const bool touched = touch();
    record(owner, Grant{touched ? bytes : 0, touched});
    return touched;
}

}  // namespace

bool buffer_fits(ggml_backend_buffer_t buffer) {
    const int64_t bytes = static_cast<int64_t>(ggml_backend_buffer_get_size(buffer));
    if (bytes < k_memory_checked_bytes) {
        return true;
    }
    return grant(buffer, bytes, [buffer] {
        return !ggml_backend_buffer_is_host(buffer) ||
               touch_pages(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
    });
}

// A scheduler's buffers are made anew (the old ones freed) only when a graph needs more, so a
// growth is all untouched. Buffers a check refused, or a reserve made, are granted by the next
// graph allocated in them.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    const int64_t before = sched_buffers(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        say_what_failed(sched, graph);
        return false;
    }
    const int64_t after = sched_buffers(sched);
    if (after < k_memory_checked_bytes || (after <= before && granted(sched))) {
        return true;
    }
    return grant(sched, after, [graph] { return touch_compute_buffers(graph); });
}

bool reserve_graph(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    const int64_t before = sched_buffers(sched);
    if (!ggml_backend_sched_reserve(sched, graph)) {
        say_what_failed(sched, graph);
        return false;
    }
    const int64_t after = sched_buffers(sched);
    if (after >= k_memory_checked_bytes && after > before) {
        record(sched, Grant{});
    }
    return true;
}

void forget_grant(const void * owner) noexcept {
    if (owner == nullptr) return;
    Ledger & l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.grants.erase(owner);
}

}  // namespace vocrit
