// A CPU backend under the engine's thread hook and thread policy: every thread that computes a
// graph flushes subnormals and the calling thread gets its own mode back; the threads a graph ran
// on can be read back; many graphs at changing thread counts, two backends computing at once
// from two threads, threads that come and go and a forked child all give the one-thread results,
// and the files the threads read their waits from do not outlive them. A thread that shares its
// core with a busy program shows the wait; beside programs that hold cores the policy's counts
// still give the one-thread results, and a fresh backend's first graphs start on the cores they
// leave. A long graph runs in pieces with the one-thread results, starting only the pool threads
// its work pays for; a small step runs on one thread. A stopped call's node takes no block of
// work after the one it is in, and the backend computes whole again once the stop is cleared.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/cpu_threads.h"
#include "core/backend/packed_products.h"
#include "core/backend/graph_pieces.h"
#include "core/backend/float_mode.h"
#include "core/backend/thread_wait.h"
#include "core/exec/graph_compute.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

using vocrit::CpuThreads;

// A CPU backend with the engine's hook and a policy of its own, freed before the policy.
struct Cpu {
    CpuThreads threads;
    ggml_backend_t backend = nullptr;
    explicit Cpu(int n) {
        backend = ggml_backend_cpu_init();
        threads.attach(backend);
        threads.ask(n);
    }
    ~Cpu() {
        threads.detach();
        ggml_backend_free(backend);
    }
};

// A step-like graph (a product, a norm, a second product and a residual) of `rows` rows, each
// row `width` wide, `hidden` between the products. By default each of its rows is worth two
// threads, so that a few-row graph of four rows or more runs on every thread the policy gives it.
struct Graph {
    ggml_context * ctx = nullptr;
    ggml_cgraph * g = nullptr;
    ggml_tensor * out = nullptr;

    explicit Graph(uint32_t seed, int rows = 4, int width = 1024, int hidden = 2048) {
        ggml_init_params ip = {};
        ip.mem_size = size_t{40} << 20;
        ctx = ggml_init(ip);
        ggml_tensor * w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, width, hidden);
        ggml_tensor * w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, width);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
        for (ggml_tensor * t : {w1, w2, x}) {
            const std::vector<float> v = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(t)), seed++);
            if (t->type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), ggml_nelements(t));
            } else {
                std::memcpy(t->data, v.data(), v.size() * sizeof(float));
            }
        }
        ggml_tensor * h = ggml_rms_norm(ctx, ggml_mul_mat(ctx, w1, x), 1e-6f);
        out = ggml_add(ctx, x, ggml_mul_mat(ctx, w2, h));
        g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
    }
    ~Graph() { ggml_free(ctx); }

    std::vector<float> compute(Cpu & cpu, int threads) {
        cpu.threads.ask(threads);
        EXPECT_EQ(vocrit::compute_graph(cpu.backend, g, &cpu.threads), GGML_STATUS_SUCCESS);
        const float * o = static_cast<const float *>(out->data);
        return std::vector<float>(o, o + ggml_nelements(out));
    }
};

// A long graph: `layers` products of 256 x 256 weights over `rows` rows, each with a residual
// addition and a norm, enough work for several pieces.
struct LongGraph {
    ggml_context * ctx = nullptr;
    ggml_cgraph * g = nullptr;
    ggml_tensor * out = nullptr;

    LongGraph(uint32_t seed, int layers, int rows = 256) {
        ggml_init_params ip = {};
        ip.mem_size = size_t{64} << 20;
        ctx = ggml_init(ip);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, rows);
        fill(x, seed++);
        ggml_tensor * h = x;
        for (int l = 0; l < layers; ++l) {
            ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 256);
            fill(w, seed++);
            h = ggml_rms_norm(ctx, ggml_add(ctx, h, ggml_mul_mat(ctx, w, h)), 1e-6f);
        }
        out = h;
        g = ggml_new_graph_custom(ctx, 4 * static_cast<size_t>(layers) + 16, false);
        ggml_build_forward_expand(g, out);
    }
    ~LongGraph() { ggml_free(ctx); }
    static void fill(ggml_tensor * t, uint32_t seed) {
        const std::vector<float> v = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(t)), seed);
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    }
    std::vector<float> compute(Cpu & cpu, int threads) {
        cpu.threads.ask(threads);
        EXPECT_EQ(vocrit::compute_graph(cpu.backend, g, &cpu.threads), GGML_STATUS_SUCCESS);
        const float * o = static_cast<const float *>(out->data);
        return std::vector<float>(o, o + ggml_nelements(out));
    }
};

TEST(CpuThreads, FewRowGraphs) {
    Graph step(1, 1), prompt(2, 16), encoder(3, 17);
    EXPECT_TRUE(vocrit::graph_is_few_row(step.g));
    EXPECT_TRUE(vocrit::graph_is_few_row(prompt.g));
    EXPECT_FALSE(vocrit::graph_is_few_row(encoder.g));
}

// Each thread that computes the node records whether it flushes subnormals, and the node's
// thread count.
struct ModeProbe {
    std::atomic<int> threads{0};
    std::atomic<int> flushing{0};
    std::atomic<int> nth{0};
    static void run(ggml_tensor *, const ggml_tensor *, int ith, int nth, void * user) {
        auto * p = static_cast<ModeProbe *>(user);
        p->threads.fetch_add(1);
        p->flushing.fetch_add(vocrit::flushing_subnormals() ? 1 : 0);
        if (ith == 0) p->nth.store(nth);
    }
};

TEST(CpuThreads, EveryThreadFlushesAndTheCountIsReadBack) {
    for (int n : {1, 3, 4}) {
        SCOPED_TRACE(std::to_string(n) + " threads");
        Cpu cpu(n);
        ggml_init_params ip = {};
        ip.mem_size = size_t{1} << 20;
        ggml_context * ctx = ggml_init(ip);
        // Work enough for every thread (a custom node's is its size times its row).
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8192);
        ModeProbe probe;
        ggml_tensor * y = ggml_map_custom1(ctx, x, &ModeProbe::run, GGML_N_TASKS_MAX, &probe);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        EXPECT_EQ(cpu.threads.last_n_threads(), 0);
        const bool before = vocrit::flushing_subnormals();
        ASSERT_EQ(vocrit::compute_graph(cpu.backend, g, &cpu.threads), GGML_STATUS_SUCCESS);
        EXPECT_EQ(vocrit::flushing_subnormals(), before) << "the caller's floating-point mode changed";
        EXPECT_GE(probe.threads.load(), 1);
        EXPECT_EQ(probe.threads.load(), probe.nth.load());
        EXPECT_EQ(cpu.threads.last_n_threads(), probe.nth.load());
#if defined(__SSE2__)
        EXPECT_EQ(probe.flushing.load(), probe.threads.load()) << "a thread computed without flushing";
#endif
        ggml_free(ctx);
    }
}

#if defined(__SSE2__)
// Subnormals as a graph makes them: a GELU's far left, the exponentials of scores far below a
// row's largest. Flushed, they come out 0 or normal, never subnormal, and the values around them
// stay where they were.
struct SubnormalCase {
    const char * name;
    int64_t width;
    std::function<float(int64_t row, int64_t col)> input;
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> op;
    std::function<std::vector<double>(const float * row, int64_t width)> exact;
    double rel;
    // Below this the value may come out 0: the normal range's floor (1.2e-38), or for GELU the
    // floor times |x| (its Phi(x) is flushed before the product with x).
    double floor;
};

std::vector<double> gelu_exact(const float * row, int64_t width) {
    std::vector<double> y(static_cast<size_t>(width));
    for (int64_t c = 0; c < width; ++c) {
        const double x = row[c];
        y[static_cast<size_t>(c)] = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
    }
    return y;
}

std::vector<double> soft_max_exact(const float * row, int64_t width) {
    std::vector<double> y(static_cast<size_t>(width));
    double sum = 0;
    for (int64_t c = 0; c < width; ++c) sum += y[static_cast<size_t>(c)] = std::exp(static_cast<double>(row[c]));
    for (double & v : y) v /= sum;
    return y;
}

void run_subnormal_case(const SubnormalCase & k, int threads) {
    SCOPED_TRACE(std::string(k.name) + ", row of " + std::to_string(k.width) + ", " + std::to_string(threads) + " threads");
    Cpu cpu(threads);
    const int64_t rows = 64;
    ggml_init_params ip = {};
    ip.mem_size = size_t{32} << 20;
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k.width, rows);
    auto * x = static_cast<float *>(t->data);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < k.width; ++c) x[r * k.width + c] = k.input(r, c);
    }
    ggml_tensor * y = k.op(ctx, t);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    const bool before = vocrit::flushing_subnormals();
    ASSERT_EQ(vocrit::compute_graph(cpu.backend, g, &cpu.threads), GGML_STATUS_SUCCESS);
    EXPECT_EQ(vocrit::flushing_subnormals(), before) << "the caller's floating-point mode changed";
    const auto * out = static_cast<const float *>(y->data);
    for (int64_t r = 0; r < rows; ++r) {
        const std::vector<double> exact = k.exact(x + r * k.width, k.width);
        for (int64_t c = 0; c < k.width; ++c) {
            const float v = out[r * k.width + c];
            ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << "row " << r << " place " << c << " gives " << v;
            const double want = exact[static_cast<size_t>(c)];
            ASSERT_NEAR(v, want, k.rel * std::fabs(want) + k.floor) << "row " << r << " place " << c;
        }
    }
    ggml_free(ctx);
}

TEST(CpuThreads, GraphsFlushSubnormals) {
    const auto gelu = [](ggml_context * c, ggml_tensor * t) { return ggml_gelu_erf(c, t); };
    const auto soft_max = [](ggml_context * c, ggml_tensor * t) { return ggml_soft_max(c, t); };
    std::vector<SubnormalCase> cases;
    for (int64_t width : {7, 16, 33, 1500}) {
        // GELU from -10 down to -42 (x * Phi(x) is subnormal from about -13.2 on).
        cases.push_back({"gelu far left", width,
                         [](int64_t r, int64_t c) { return -10.0f - 0.5f * static_cast<float>(r) - 0.5f * static_cast<float>(c % 3) - 1e-3f * static_cast<float>(c); },
                         gelu, gelu_exact, 3e-5, 1e-36});
        // Softmax rows with their largest score 0 first, then scores stepping down to -(80 + r):
        // some rows end short of the subnormal range, some far past it, and the division by the
        // row's sum carries values from the normal range into it.
        cases.push_back({"soft_max far below the maximum", width,
                         [width](int64_t r, int64_t c) {
                             return -static_cast<float>(80 + r) * static_cast<float>(c) / static_cast<float>(width - 1);
                         },
                         soft_max, soft_max_exact, 1e-6, 1.2e-38});
    }
    for (const SubnormalCase & k : cases) {
        for (int threads : {1, 3}) run_subnormal_case(k, threads);
    }
    // A caller that flushes already keeps flushing after a graph.
    const unsigned own = vocrit::flush_subnormals();
    run_subnormal_case({"gelu, caller flushing", 16, [](int64_t r, int64_t c) { return -12.0f - static_cast<float>(r + c); },
                        gelu, gelu_exact, 3e-5, 1e-36}, 3);
    EXPECT_TRUE(vocrit::flushing_subnormals());
    vocrit::restore_float_mode(own);
}
#endif

TEST(CpuThreads, ManyGraphsAndChangingThreadCounts) {
    Cpu cpu(1);
    Graph graph(5);
    const std::vector<float> want = graph.compute(cpu, 1);
    for (int threads : {4, 2, 4, 6, 1, 3}) {
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(graph.compute(cpu, threads), want) << threads << " threads, graph " << i;
            ASSERT_GE(cpu.threads.last_n_threads(), 1);
            ASSERT_LE(cpu.threads.last_n_threads(), threads);
        }
    }
}

// A few-row graph runs on no more threads than its work is worth: a small model's step on one.
TEST(CpuThreads, AStepRunsOnTheThreadsItsWorkIsWorth) {
    Graph small(31, 1, 256, 512);
    std::vector<float> want;
    {
        Cpu cpu(1);
        want = small.compute(cpu, 1);
    }
    Cpu cpu(4);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(small.compute(cpu, 4), want) << "graph " << i;
        ASSERT_EQ(cpu.threads.last_n_threads(), 1) << "graph " << i;
    }
}

// A long graph runs in pieces, each on the count decided for it, with the one-thread results; a
// graph of few rows runs whole.
TEST(CpuThreads, LongGraphsRunInPieces) {
    LongGraph graph(21, 48);
    std::vector<float> want;
    {
        Cpu cpu(1);
        want = graph.compute(cpu, 1);
        EXPECT_EQ(cpu.threads.last_pieces(), 0) << "one thread asked: nothing to decide";
    }
    for (int threads : {2, 4, 3}) {
        Cpu cpu(threads);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(graph.compute(cpu, threads), want) << threads << " threads, graph " << i;
            EXPECT_GT(cpu.threads.last_pieces(), 2) << threads << " threads";
            EXPECT_LE(cpu.threads.last_n_threads(), threads);
        }
        Graph step(5);
        const int pieces = cpu.threads.last_pieces();
        step.compute(cpu, threads);
        EXPECT_EQ(cpu.threads.last_pieces(), pieces) << "a few-row graph ran in pieces";
    }
}

TEST(CpuThreads, TwoBackendsAtOnce) {
    std::vector<float> want[2];
    {
        Cpu cpu(1);
        for (int b = 0; b < 2; ++b) {
            Graph graph(100 + 10 * b);
            want[b] = graph.compute(cpu, 1);
        }
    }
    bool ok[2] = {true, true};
    auto work = [&](int b) {
        Cpu cpu(3);
        Graph graph(100 + 10 * b);
        for (int i = 0; i < 100; ++i) {
            ok[b] = ok[b] && graph.compute(cpu, 3) == want[b];
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

#if defined(__linux__)
int open_files() {
    int n = 0;
    DIR * d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

int threads_in_process() {
    int n = 0;
    DIR * d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (const dirent * e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// A backend's first long graph starts only the pool threads its work pays for (each start costs
// as much as k_start_work_per_thread of work); the pool starts the rest once its long graphs'
// work pays for every thread asked, and keeps them. The threads the pool started are the
// process's new threads.
TEST(CpuThreads, AGraphStartsThePoolThreadsItsWorkPaysFor) {
    // A layer is a quarter of k_start_work_per_thread and a little more (its addition and norm):
    // 4 threads asked are paid for by 16 layers' work.
    static_assert(vocrit::k_start_work_per_thread == int64_t{256} * 256 * 256 * 4, "the layer counts below");
    struct Case {
        int layers;
        std::vector<int> started;  // pool threads started after each compute, 4 asked
    };
    const Case cases[] = {
        {3, {0, 0, 0, 0, 0, 3}},  // one thread's worth; all of them after 18 layers' work in all
        {10, {1, 3}},             // two threads' worth, then all
        {40, {3}},                // every thread's worth at once
    };
    for (const Case & c : cases) {
        LongGraph graph(61, c.layers);
        std::vector<float> want;
        {
            Cpu cpu(1);
            want = graph.compute(cpu, 1);
        }
        const int before = threads_in_process();
        ASSERT_GT(before, 0);
        Cpu cpu(4);
        for (size_t i = 0; i < c.started.size(); ++i) {
            SCOPED_TRACE(std::to_string(c.layers) + " layers, compute " + std::to_string(i + 1));
            ASSERT_EQ(graph.compute(cpu, 4), want);
            EXPECT_EQ(threads_in_process() - before, c.started[i]);
            EXPECT_LE(cpu.threads.last_n_threads(), c.started[i] + 1);
        }
    }
}

TEST(CpuThreads, ThreadsThatComeAndGoLeaveNoFilesOpen) {
    Graph graph(7);
    std::vector<float> want;
    {
        Cpu cpu(1);
        want = graph.compute(cpu, 1);
        graph.compute(cpu, 4);  // this thread's own file is open from here on
    }
    const int before = open_files();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 20; ++round) {
        bool ok = true;
        std::thread caller([&] {
            Cpu cpu(4);
            for (int i = 0; i < 3; ++i) ok = ok && graph.compute(cpu, 4) == want;
        });
        caller.join();
        ASSERT_TRUE(ok) << "round " << round;
    }
    EXPECT_EQ(open_files(), before);

    // The child's only thread is the one that forked: it reads its own waits, not its parent's
    // thread's, and computes on a backend of its own.
    Cpu cpu(4);
    ASSERT_EQ(graph.compute(cpu, 4), want);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Cpu own(4);
        bool ok = own.backend != nullptr;
        for (int i = 0; ok && i < 5; ++i) ok = graph.compute(own, 4) == want;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Processes that spin, each pinned to a CPU of its own from CPU 0 on; killed on destruction.
struct Spinners {
    std::vector<pid_t> pids;
    explicit Spinners(int n) {
        for (int c = 0; c < n; ++c) {
            const pid_t pid = fork();
            if (pid == 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(c, &set);
                sched_setaffinity(0, sizeof(set), &set);
                for (volatile unsigned i = 0;; i = i + 1) {
                }
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Spinners() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A thread pinned to the CPU a spinning program holds waits there for a good part of the time,
// and its own figure shows it; a figure read on another thread is its own.
TEST(CpuThreads, AThreadSeesItsOwnWaitForACore) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (!CPU_ISSET(0, &all)) GTEST_SKIP() << "CPU 0 is not ours";
    if (vocrit::thread_core_wait_us() < 0) GTEST_SKIP() << "no wait figure on this system";
    int64_t waited = -1, other_before = vocrit::thread_core_wait_us(), other_after = 0;
    {
        Spinners spin(1);
        std::thread pinned([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(0, &set);
            sched_setaffinity(0, sizeof(set), &set);
            const int64_t w0 = vocrit::thread_core_wait_us();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            for (volatile unsigned i = 0; std::chrono::steady_clock::now() < until; i = i + 1) {
            }
            waited = vocrit::thread_core_wait_us() - w0;
        });
        pinned.join();
        other_after = vocrit::thread_core_wait_us();
    }
    EXPECT_GT(waited, 20000) << "a thread sharing its core for 200 ms waited under 20 ms";
    EXPECT_GE(other_after, other_before);
}

// With every core but one held by other programs, a fresh backend's first graphs, a step and a
// long one, run on one thread: the host's running threads say so before any graph stalls.
TEST(CpuThreads, TheFirstGraphsRunOnTheCoresOtherProgramsLeave) {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    if (hw < 2) GTEST_SKIP() << "one hardware thread";
    if (vocrit::other_running_threads() < 0) GTEST_SKIP() << "no count of running threads here";
    Graph step(41);
    LongGraph pieced(43, 24);
    std::vector<float> want_step, want_pieced;
    {
        Cpu cpu(1);
        want_step = step.compute(cpu, 1);
        want_pieced = pieced.compute(cpu, 1);
    }
    Spinners spin(hw - 1);
    ASSERT_EQ(static_cast<int>(spin.pids.size()), hw - 1);
    {
        Cpu cpu(hw);
        ASSERT_EQ(step.compute(cpu, hw), want_step);
        EXPECT_EQ(cpu.threads.last_n_threads(), 1) << "a fresh backend's first step";
    }
    {
        Cpu cpu(hw);
        ASSERT_EQ(pieced.compute(cpu, hw), want_pieced);
        EXPECT_EQ(cpu.threads.pieces().threads_for(hw), 1) << "a fresh backend's first long graph";
        EXPECT_EQ(cpu.threads.last_n_threads(), 1);
    }
}

// The held-back paths: many few-row graphs, and now and then a long one, while every core but a
// few is held (threads are left out, tries fail), then as many with the cores free again (the
// threads come back): the results stay the one-thread ones.
TEST(CpuThreads, BesideProgramsThatHoldCores) {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    if (hw < 2) GTEST_SKIP() << "one hardware thread";
    Graph graph(11);
    Graph long_graph(13, 64);
    LongGraph pieced(17, 24);
    std::vector<float> want, want_long, want_pieced;
    {
        Cpu cpu(1);
        want = graph.compute(cpu, 1);
        want_long = long_graph.compute(cpu, 1);
        want_pieced = pieced.compute(cpu, 1);
    }
    Cpu cpu(hw);
    for (int held : {hw / 2, 0, hw - 1, 0}) {
        Spinners spin(held);
        ASSERT_EQ(static_cast<int>(spin.pids.size()), held);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(graph.compute(cpu, hw), want) << held << " cores held, graph " << i;
            if (i % 50 == 49) {
                ASSERT_EQ(long_graph.compute(cpu, hw), want_long) << held << " cores held, long graph " << i;
                ASSERT_EQ(pieced.compute(cpu, hw), want_pieced) << held << " cores held, graph in pieces " << i;
            }
        }
    }
}
#endif

}  // namespace

namespace {

// Asks counted; says stop from the `stop_at`-th ask on (0: never).
struct Asks {
    int n = 0;
    int stop_at = 0;
    static bool ask(void * user) {
        auto * a = static_cast<Asks *>(user);
        ++a->n;
        return a->stop_at > 0 && a->n >= a->stop_at;
    }
};

}  // namespace

// One node whose work runs in many blocks, on one thread (so that which blocks run is certain):
// a large product over blocks of input rows (the engine's own, through the product hook), and an
// element-wise node of a step graph (ggml's own, its rows in blocks). Once the call is stopped,
// asked inside the node (the product's graph asks the caller between blocks) or already before
// it (a step never asks: it only reads the stop), the node finishes the block it is in and takes
// no other: the graph ends aborted with the rest of the output unwritten. The same backend then
// computes the whole node, the same as a backend no call ever stopped.
TEST(CpuThreads, AStoppedCallsNodeTakesNoFurtherBlock) {
    if (!vocrit::packed_products_8_lanes_available()) GTEST_SKIP() << "no packed products on this CPU";
    struct Case {
        const char * name;
        bool product;          // else an element-wise node in a graph without products
        bool asked_in_node;    // else the stop is raised before the graph
    };
    const Case cases[] = {{"large product", true, true}, {"element-wise node", false, false}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ggml_init_params ip = {};
        ip.mem_size = size_t{48} << 20;
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * out = nullptr;
        int64_t done_rows = 0;  // the output rows (of ne[1]) the first block writes
        if (c.product) {
            // 256 weight rows of 1024 over 4096 input rows: on one thread, four blocks of 1024
            // input rows each.
            ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 256);
            ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 4096);
            const std::vector<float> wv = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(w)), 11);
            ggml_fp32_to_fp16_row(wv.data(), static_cast<ggml_fp16_t *>(w->data), ggml_nelements(w));
            LongGraph::fill(x, 12);
            out = ggml_mul_mat(ctx, w, x);
            done_rows = 1024;
        } else {
            // 4096 rows of 256: on one thread, four blocks of 1024 rows.
            ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 4096);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 4096);
            LongGraph::fill(a, 13);
            LongGraph::fill(b, 14);
            out = ggml_add(ctx, a, b);
            done_rows = 1024;
        }
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ASSERT_EQ(vocrit::graph_is_few_row(g), !c.product);
        const size_t n = static_cast<size_t>(ggml_nelements(out));
        const size_t row = static_cast<size_t>(out->ne[0]);
        float * o = static_cast<float *>(out->data);

        std::vector<float> whole;
        {
            ggml_backend_t cpu = vocrit::init_cpu_backend();
            ASSERT_NE(cpu, nullptr);
            CpuThreads threads;
            threads.attach(cpu);
            threads.ask(1);
            ASSERT_EQ(vocrit::compute_graph(cpu, g, &threads), GGML_STATUS_SUCCESS);
            whole.assign(o, o + n);
            threads.detach();
            ggml_backend_free(cpu);
        }

        ggml_backend_t cpu = vocrit::init_cpu_backend();
        ASSERT_NE(cpu, nullptr);
        CpuThreads threads;
        threads.attach(cpu);
        threads.ask(1);
        Asks asks;
        asks.stop_at = 1;
        vocrit::CallStop stop(0);
        stop.set_poll(&Asks::ask, &asks);
        threads.set_stop(&stop);
        if (!c.asked_in_node) stop.raise();
        std::fill(o, o + n, std::nanf(""));
        EXPECT_EQ(vocrit::compute_graph(cpu, g, &threads), GGML_STATUS_ABORTED);
        EXPECT_EQ(asks.n, c.asked_in_node ? 1 : 0);
        const size_t first = static_cast<size_t>(done_rows) * row;
        EXPECT_EQ(std::memcmp(o, whole.data(), first * sizeof(float)), 0) << "the block it was in is whole";
        size_t unwritten = 0;
        for (size_t i = first; i < n; ++i) unwritten += std::isnan(o[i]) ? 1 : 0;
        EXPECT_EQ(unwritten, n - first) << "no later block ran";

        asks.stop_at = 0;
        stop.begin();
        EXPECT_EQ(vocrit::compute_graph(cpu, g, &threads), GGML_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(o, whole.data(), n * sizeof(float)), 0);
        threads.detach();
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
}
