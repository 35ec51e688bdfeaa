// Large grants count against each other: a scheduler's or a cache's buffer granted a moment
// ago is in the room the next check reads, however close together the two requests come.
#include "core/exec/memory_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/backend/backend.h"
#include "core/exec/call_stop.h"
#include "core/exec/grant_lock.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

using vocrit::testing::LogCapture;

constexpr int64_t k_mib = int64_t{1} << 20;
// Each graph below holds 80 MiB of compute buffers (an input and its scaled copy); with the
// eighth kept in hand it needs 90 MiB, about 70% of the room a test says there is.
constexpr int64_t k_elements = 10 * k_mib;
constexpr int64_t k_said_room = 128 * k_mib;

struct SaidRoom {
    explicit SaidRoom(int64_t bytes) { setenv("VOCRIT_TEST_MEMORY_AVAILABLE", std::to_string(bytes).c_str(), 1); }
    ~SaidRoom() { unsetenv("VOCRIT_TEST_MEMORY_AVAILABLE"); }
};

// A scheduler on the CPU and the one graph it allocates, made anew before every allocation
// (an allocation sets the graph's tensors).
struct Request {
    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_context * ctx = nullptr;
    ggml_cgraph * graph = nullptr;
    int64_t elements = k_elements;

    explicit Request(int64_t n = k_elements) : elements(n) {
        cpu = ggml_backend_cpu_init();
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    }
    ~Request() {
        release();
        if (ctx != nullptr) ggml_free(ctx);
        ggml_backend_free(cpu);
    }
    ggml_cgraph * build() {
        if (ctx != nullptr) ggml_free(ctx);
        ggml_init_params params = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, elements);
        ggml_set_input(x);
        ggml_set_output(x);  // kept, so that the copy is not made in its place
        ggml_tensor * y = ggml_scale(ctx, x, 2.0f);
        ggml_set_output(y);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        return graph;
    }
    bool alloc() {
        if (sched != nullptr) ggml_backend_sched_reset(sched);
        return vocrit::alloc_graph(sched, build());
    }
    bool reserve() { return vocrit::reserve_graph(sched, build()); }
    void release() {
        vocrit::safe_sched_free(sched);
        sched = nullptr;
    }
};

TEST(MemoryGuard, AGrantHeldCountsAgainstTheNextCheck) {
    const SaidRoom said(k_said_room);
    LogCapture log;
    Request first, second;
    ASSERT_TRUE(first.alloc());
    EXPECT_FALSE(second.alloc());
    EXPECT_TRUE(log.contains("out of memory: this request needs 90 MiB", VOCRIT_LOG_ERROR));
    EXPECT_TRUE(log.contains("this process can have 48 MiB (the host's available memory)"));
    // A scheduler that was refused computes nothing in its buffers: it asks again.
    log.clear();
    EXPECT_FALSE(second.alloc());
    EXPECT_TRUE(log.contains("out of memory", VOCRIT_LOG_ERROR));
    // Once the first is freed its grant no longer counts.
    first.release();
    EXPECT_TRUE(second.alloc());
    // A grant made once is not checked again while the buffers stay as they are.
    log.clear();
    EXPECT_TRUE(second.alloc());
    EXPECT_TRUE(log.errors().empty());
}

// Sizes that would read alike at a tenth of a GiB are said in MiB, so that the line shows the
// need above the room (a refused buffer is never touched: this one stays virtual).
TEST(MemoryGuard, TheLineShowsTheNeedAboveTheRoom) {
    const SaidRoom said(1140 * k_mib);
    LogCapture log;
    Request big(128 * k_mib);  // 1 GiB of buffers, 1152 MiB with the eighth
    EXPECT_FALSE(big.alloc());
    EXPECT_TRUE(log.contains("this request needs 1152 MiB", VOCRIT_LOG_ERROR));
    EXPECT_TRUE(log.contains("this process can have 1140 MiB (the host's available memory)"));
}

// A reserve's buffers are granted by the first graph allocated in them; a cache's buffer by
// its own check; both count against the other grants until freed.
TEST(MemoryGuard, ReservesAndCachesAreGrantedAsWell) {
    const SaidRoom said(k_said_room);
    LogCapture log;
    Request held, reserved;
    ASSERT_TRUE(held.alloc());
    EXPECT_TRUE(reserved.reserve());
    EXPECT_FALSE(reserved.alloc());

    ggml_backend_buffer_t cache = ggml_backend_alloc_buffer(held.cpu, static_cast<size_t>(80 * k_mib));
    ASSERT_NE(cache, nullptr);
    EXPECT_FALSE(vocrit::buffer_fits(cache));
    held.release();
    EXPECT_TRUE(vocrit::buffer_fits(cache));
    EXPECT_FALSE(reserved.alloc());
    vocrit::safe_buffer_free(cache);
    EXPECT_TRUE(reserved.alloc());

    ggml_backend_buffer_t small = ggml_backend_alloc_buffer(held.cpu, static_cast<size_t>(k_mib));
    EXPECT_TRUE(vocrit::buffer_fits(small));
    vocrit::safe_buffer_free(small);
}

// A touch that the call's stop cuts short grants nothing and says nothing about memory (the
// call ends as stopped); the next allocation asks again.
TEST(MemoryGuard, AStoppedCallIsGrantedNothing) {
    const SaidRoom said(k_said_room);
    LogCapture log;
    Request r;
    {
        vocrit::CallStop stop(0);
        stop.set_poll([](void *) { return true; }, nullptr);
        stop.begin();
        const vocrit::CallScope call(&stop);
        EXPECT_FALSE(r.alloc());
    }
    EXPECT_TRUE(log.errors().empty());
    EXPECT_TRUE(r.alloc());
}

// Requests started together on several threads: one is granted, the others are refused, never
// all of them (each alone fits; together they do not).
TEST(MemoryGuard, RequestsStartedTogetherAreGrantedOneAtATime) {
    const SaidRoom said(k_said_room);
    LogCapture log;
    constexpr int n = 3;
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < n; ++i) {
        requests.push_back(std::make_unique<Request>());
        requests.back()->build();
    }
    std::atomic<int> waiting{n};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            granted += requests[static_cast<size_t>(i)]->alloc() ? 1 : 0;
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(log.errors().size(), static_cast<size_t>(n - 1));
}

// The lock is given up, with a line that says so, when another holder keeps it too long or
// the file in its place is not a regular one; the grant then goes on without it.
TEST(GrantLock, GivesUpWhatItCannotHold) {
    vocrit::testing::TempDir dir;
    LogCapture log;
    const std::string path = dir.file("lock");
    {
        const vocrit::GrantLock first(path);
        ASSERT_TRUE(first.held());
        const vocrit::GrantLock second(path, 50);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(log.contains("memory check: cannot lock", VOCRIT_LOG_WARN));
    }
    EXPECT_TRUE(vocrit::GrantLock(path, 50).held());

    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string & p : {link, fifo, dir.file("missing/lock")}) {
        SCOPED_TRACE(p);
        log.clear();
        EXPECT_FALSE(vocrit::GrantLock(p, 50).held());
        EXPECT_TRUE(log.contains("memory check: cannot open the lock file", VOCRIT_LOG_WARN));
    }
}

}  // namespace
