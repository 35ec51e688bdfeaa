#include "core/exec/memory_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/exec/env.h"
#include "platform/memory.h"

namespace vocrit {

namespace {

std::string size_text(int64_t bytes) {
    char text[32];
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mib >= 1024.0) {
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

// What the process can have, or what a test says the host has.
platform::MemoryRoom room_now() {
    platform::MemoryRoom room;
    if (const char * said = env::str("VOCRIT_TEST_MEMORY_AVAILABLE")) {
        errno = 0;
        const long long v = std::strtoll(said, nullptr, 10);
        room.host_available = errno == 0 && v >= 0 ? static_cast<int64_t>(v) : -1;
    } else {
        room = platform::memory_room();
    }
    return room;
}

// Beside its compute buffers a run keeps the CPU backend's work buffer (the activations in the
// products' own type), features and results: all far smaller, allowed an eighth.
int64_t with_the_rest(int64_t bytes) { return bytes + bytes / 8; }

void say_it_does_not_fit(int64_t needed, const platform::MemoryRoom & room) {
    std::string where = "the host's available memory";
    if (room.group_room >= 0 && (room.host_available < 0 || room.group_room < room.host_available)) {
        where = "the room left under its control group's memory limit of " + size_text(room.group_limit);
    }
    const std::string have = room.bytes() >= 0 ? "can have " + size_text(room.bytes()) + " (" + where + ")"
                                                : std::string("cannot have that (its allocation failed)");
    log_msg(VOCRIT_LOG_ERROR,
            "out of memory: this request needs %s for its compute buffers and what runs beside them, and this process "
            "%s; send shorter requests (cut long audio into pieces, as vocrit-send does at 30 s) or use a model "
            "that cuts long audio itself (whisper; parakeet with its voice-activity head)",
            size_text(needed).c_str(), have.c_str());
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
        say_it_does_not_fit(with_the_rest(total), room_now());
    }
}

// After an allocation on `sched` that held `before` bytes of buffers: a scheduler's buffers are
// made anew (the old ones freed) only when a graph needs more, so a growth is all untouched.
bool grown_buffers_fit(ggml_backend_sched_t sched, int64_t before) {
    const int64_t after = sched_buffers(sched);
    return after <= before || memory_allows(after);
}

// An allocation on `sched` (alloc or reserve) that fails, or grows its buffers past what fits,
// gives false.
bool allocate_checked(ggml_backend_sched_t sched, ggml_cgraph * graph,
                      bool (*allocate)(ggml_backend_sched_t, ggml_cgraph *)) {
    const int64_t before = sched_buffers(sched);
    if (!allocate(sched, graph)) {
        say_what_failed(sched, graph);
        return false;
    }
    return grown_buffers_fit(sched, before);
}

}  // namespace

bool memory_allows(int64_t bytes) {
    if (bytes < k_memory_checked_bytes) {
        return true;
    }
    const int64_t needed = with_the_rest(bytes);
    const platform::MemoryRoom room = room_now();
    if (room.bytes() < 0 || needed <= room.bytes()) {
        return true;
    }
    say_it_does_not_fit(needed, room);
    return false;
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    return allocate_checked(sched, graph, &ggml_backend_sched_alloc_graph);
}

bool reserve_graph(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    return allocate_checked(sched, graph, &ggml_backend_sched_reserve);
}

}  // namespace vocrit
