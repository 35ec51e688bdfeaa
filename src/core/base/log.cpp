#include "core/base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ggml.h"

namespace vocrit {
namespace {

// The callback and its user pointer are published together as one immutable pair, so a
// logger racing a second vocrit_log_set never pairs an old callback with a new pointer.
struct Sink {
    vocrit_log_callback callback;
    void * user;
    const Sink * previous;  // kept, never freed (see vocrit_log_set)
};

void silent_callback(vocrit_log_level, const char *, void *) {}

std::atomic<const Sink *> g_sink{nullptr};

void deliver(vocrit_log_level level, const char * text) {
    const Sink * sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (sink->callback == &silent_callback) {
        return;
    }
    try {
        sink->callback(level, text, sink->user);
    } catch (...) {
        std::fprintf(stderr, "vocrit: log callback threw; message dropped: %s\n", text);
    }
}

vocrit_log_level map_ggml_level(int level) {
    switch (level) {
        case 0: return 0;
        case 1: return VOCRIT_LOG_DEBUG;
        case 2: return VOCRIT_LOG_INFO;
        case 3: return VOCRIT_LOG_WARN;
        case 4: return VOCRIT_LOG_ERROR;
        case 5: return VOCRIT_LOG_CONT;
        default: return VOCRIT_LOG_INFO;
    }
}

void ggml_bridge(enum ggml_log_level level, const char * text, void *) {
    if (text == nullptr) {
        return;
    }
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", text);
    const size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
    }
    deliver(map_ggml_level(static_cast<int>(level)), buf);
}

}  // namespace

void log_msg(vocrit_log_level level, const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    deliver(level, buf);
}

void log_to_callback(vocrit_log_level level, const char * text) {
    if (g_sink.load(std::memory_order_acquire) != nullptr) {
        deliver(level, text);
    }
}

}  // namespace vocrit

extern "C" VOCRIT_API void vocrit_log_set(vocrit_log_callback callback, void * user) {
    using namespace vocrit;
    // Sinks are never freed: a logger on another thread may still hold the previous one.
    // vocrit_log_set is called a handful of times per process at most. Each new sink links
    // the one it replaces, so the kept ones stay reachable and leak checkers stay quiet.
    auto * sink = new (std::nothrow) Sink{callback ? callback : &silent_callback, user, nullptr};
    if (sink == nullptr) {
        return;
    }
    const Sink * previous = g_sink.load(std::memory_order_acquire);
    do {
        sink->previous = previous;
    } while (!g_sink.compare_exchange_weak(previous, sink, std::memory_order_seq_cst));
    ggml_log_set(&ggml_bridge, nullptr);
}
