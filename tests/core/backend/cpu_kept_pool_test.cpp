// The CPU backend keeps one thread pool for its life: many graphs in a row, thread counts that
// go down and up again (the pool grows), and two backends computing at once from two threads
// all give the one-thread results, and freeing a backend with a pool returns. A pool's threads
// keep a file open for measuring their waits: threads that come and go leave none behind, and
// a forked child computes with its own. Beside programs that hold cores, a pool that leaves
// threads out (of long graphs too) and looks for a free core before it tries one again still
// gives the one-thread results and leaves no file open.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

// A small step-like graph: a product, a norm, a second product and a residual.
struct Graph {
    ggml_context * ctx = nullptr;
    ggml_cgraph * g = nullptr;
    ggml_tensor * out = nullptr;

    explicit Graph(uint32_t seed, int rows = 1) {
        ggml_init_params ip = {};
        ip.mem_size = size_t{16} << 20;
        ctx = ggml_init(ip);
        ggml_tensor * w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 256, 512);
        ggml_tensor * w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 256);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, rows);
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

    std::vector<float> compute(ggml_backend_t cpu, int threads) {
        ggml_backend_cpu_set_n_threads(cpu, threads);
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        const float * o = static_cast<const float *>(out->data);
        return std::vector<float>(o, o + ggml_nelements(out));
    }
};

TEST(CpuKeptPool, ManyGraphsAndChangingThreadCounts) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    Graph graph(5);
    const std::vector<float> want = graph.compute(cpu, 1);
    for (int threads : {4, 2, 4, 6, 1, 3}) {
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(graph.compute(cpu, threads), want) << threads << " threads, graph " << i;
        }
    }
    ggml_backend_free(cpu);
}

TEST(CpuKeptPool, TwoBackendsAtOnce) {
    std::vector<float> want[2];
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        for (int b = 0; b < 2; ++b) {
            Graph graph(100 + 10 * b);
            want[b] = graph.compute(cpu, 1);
        }
        ggml_backend_free(cpu);
    }
    bool ok[2] = {true, true};
    auto work = [&](int b) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        Graph graph(100 + 10 * b);
        for (int i = 0; i < 100; ++i) {
            ok[b] = ok[b] && graph.compute(cpu, 3) == want[b];
        }
        ggml_backend_free(cpu);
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

TEST(CpuKeptPool, ThreadsThatComeAndGoLeaveNoFilesOpen) {
    Graph graph(7);
    std::vector<float> want;
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        want = graph.compute(cpu, 1);
        graph.compute(cpu, 4);  // this thread's own file is open from here on
        ggml_backend_free(cpu);
    }
    const int before = open_files();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 20; ++round) {
        bool ok = true;
        std::thread caller([&] {
            ggml_backend_t cpu = ggml_backend_cpu_init();
            for (int i = 0; i < 3; ++i) ok = ok && graph.compute(cpu, 4) == want;
            ggml_backend_free(cpu);
        });
        caller.join();
        ASSERT_TRUE(ok) << "round " << round;
    }
    EXPECT_EQ(open_files(), before);

    // The child's only thread is the one that forked: it drops the file it inherited, opens its
    // own and computes on a pool of its own.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_EQ(graph.compute(cpu, 4), want);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ggml_backend_t own = ggml_backend_cpu_init();
        bool ok = own != nullptr;
        for (int i = 0; ok && i < 5; ++i) ok = graph.compute(own, 4) == want;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ggml_backend_free(cpu);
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

// The held-back paths: many few-row graphs, and now and then a long one, while every core but a
// few is held (threads are left out, and the look for a free core before a try finds none),
// then as many with the cores free again (tries find one and the threads come back).
TEST(CpuKeptPool, BesideProgramsThatHoldCores) {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    if (hw < 2) GTEST_SKIP() << "one hardware thread";
    Graph graph(11);
    Graph long_graph(13, 64);
    std::vector<float> want, want_long;
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        want = graph.compute(cpu, 1);
        want_long = long_graph.compute(cpu, 1);
        graph.compute(cpu, hw);  // this thread's own file is open from here on
        ggml_backend_free(cpu);
    }
    // Pool threads open their files as they first work; they close them when the pool ends.
    const int files = open_files();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (int held : {hw / 2, 0, hw - 1, 0}) {
        Spinners spin(held);
        ASSERT_EQ(static_cast<int>(spin.pids.size()), held);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(graph.compute(cpu, hw), want) << held << " cores held, graph " << i;
            if (i % 50 == 49) {
                ASSERT_EQ(long_graph.compute(cpu, hw), want_long) << held << " cores held, long graph " << i;
            }
        }
    }
    ggml_backend_free(cpu);
    EXPECT_EQ(open_files(), files);
}
#endif

}  // namespace
