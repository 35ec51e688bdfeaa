// bench_long_together: long requests at the same moment, on sessions of one model in one
// process and in several processes: each request's status, and each process's peak memory and
// how it ended. Figures, never pass/fail.
//
//   bench_long_together [--arch parakeet] [--seconds 1200,1200] [--processes 1] [--threads N]
//                       [--stagger-ms 0] [--dir DIR]
//
// Every process loads the architecture's test model (tests/support/arch_fixtures) and opens one
// session per entry of --seconds, each of which runs one vocrit_run of that many seconds (a 440
// Hz tone at 16 kHz) on a thread of its own. The processes load first; then all requests start
// together (request i of a process --stagger-ms * i later). Run inside a memory control group
// (as root, cgroup v1: write the shell's pid to a group's cgroup.procs after setting its
// memory.limit_in_bytes; v2: memory.max) to see what requests that fit alone but not together
// do: each is run or refused with 7, and no process is killed.
//
// Printed: one line per request (process, request, seconds, status, time, the first error
// line), then one per process (how it ended, peak MB). A bad option prints the usage and exits
// 64; a process that was killed makes the exit 1.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "bench_options.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "vocrit.h"

namespace {

const char * const k_usage =
    "bench_long_together [--arch parakeet] [--seconds 1200,1200] [--processes 1] [--threads N] [--stagger-ms 0] "
    "[--dir DIR]";

std::vector<float> tone(int seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i % 16000) / 16000.0f);
    }
    return pcm;
}

struct Log {
    std::mutex mutex;
    std::string first_error;
};

void keep_first_error(vocrit_log_level level, const char * text, void * user) {
    auto * log = static_cast<Log *>(user);
    std::lock_guard<std::mutex> hold(log->mutex);
    if (level == VOCRIT_LOG_ERROR && text != nullptr && log->first_error.empty()) log->first_error = text;
}

bool read_all(int fd, void * p, size_t n) {
    char * c = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One process's requests: it says it is ready on `ready`, waits for `go` to close, then runs
// them all at once and prints a line for each.
int run_process(int index, const std::string & path, const std::vector<int> & seconds, int threads, int stagger_ms,
                int ready, int go) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    if (vocrit_model_load_file(path.c_str(), &lp, &model) != VOCRIT_OK) return 1;
    std::vector<vocrit_session *> sessions(seconds.size(), nullptr);
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = threads;
    std::vector<std::vector<float>> pcm;
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (vocrit_session_init(model, &sp, &sessions[i]) != VOCRIT_OK) return 1;
        pcm.push_back(tone(seconds[i]));
    }
    std::vector<Log> logs(seconds.size());
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) return 1;
    char none;
    while (read(go, &none, 1) < 0 && errno == EINTR) {
    }
    // One log for the process: each request's first error line is told apart by the thread
    // that logs it, which is the request's own.
    struct Sink {
        std::mutex mutex;
        std::vector<std::thread::id> ids;
        std::vector<Log> * logs;
    } sink{{}, std::vector<std::thread::id>(seconds.size()), &logs};
    vocrit_log_set(
        [](vocrit_log_level level, const char * text, void * user) {
            auto * s = static_cast<Sink *>(user);
            const auto me = std::this_thread::get_id();
            for (size_t i = 0; i < s->ids.size(); ++i) {
                if (s->ids[i] == me) keep_first_error(level, text, &(*s->logs)[i]);
            }
        },
        &sink);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> status(seconds.size(), -1);
    std::vector<double> ms(seconds.size(), 0);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < seconds.size(); ++i) {
        runs.emplace_back([&, i] {
            {
                std::lock_guard<std::mutex> hold(sink.mutex);
                sink.ids[i] = std::this_thread::get_id();
            }
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(stagger_ms * static_cast<int>(i)));
            const auto a = std::chrono::steady_clock::now();
            status[i] = vocrit_run(sessions[i], pcm[i].data(), static_cast<int>(pcm[i].size()), nullptr);
            ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
        });
    }
    for (auto & t : runs) t.join();
    vocrit_log_set(nullptr, nullptr);
    for (size_t i = 0; i < seconds.size(); ++i) {
        std::printf("| %d | %zu | %d | %d | %.1f | %s |\n", index, i, seconds[i], status[i], ms[i] / 1000.0,
                    logs[i].first_error.c_str());
        vocrit_session_free(sessions[i]);
    }
    std::fflush(stdout);
    vocrit_model_free(model);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    std::string arch = "parakeet";
    std::vector<int> seconds = {1200, 1200};
    int processes = 1;
    int threads = 0;
    int stagger_ms = 0;
    std::string dir;
    std::vector<std::string> known;
    for (const auto & w : vocrit::testing::arch_fixtures()) known.push_back(w.name);
    bench_host::Options opt(argc, argv, k_usage);
    while (opt.next()) {
        if (opt.is("--arch")) {
            std::vector<std::string> one;
            opt.names(one, known);
            if (!one.empty()) arch = one.front();
        } else if (opt.is("--seconds")) opt.counts(seconds, 1, 4 * 3600);
        else if (opt.is("--processes")) opt.count(processes, 1, 64);
        else if (opt.is("--threads")) opt.count(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--stagger-ms")) opt.count(stagger_ms, 0);
        else if (opt.is("--dir")) opt.text(dir);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();

    const auto scratch = bench_host::make_scratch_dir("long-together", dir);
    const std::string path = (scratch / (arch + ".gguf")).string();
    bench_host::track_file(path);
    for (const auto & w : vocrit::testing::arch_fixtures()) {
        if (arch == w.name) w.write(path);
    }
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return bench_host::k_exit_failed;
    std::printf("| process | request | audio s | status | time s | first error line |\n|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            _exit(run_process(p, path, seconds, threads, stagger_ms, ready[1], go[0]));
        }
        if (pid > 0) pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    for (size_t i = 0; i < pids.size(); ++i) {
        char byte;
        if (!read_all(ready[0], &byte, 1)) break;
    }
    close(go[1]);  // every process starts its requests now
    int exit_code = bench_host::k_exit_ok;
    std::vector<std::string> ends;
    for (size_t p = 0; p < pids.size(); ++p) {
        int wstatus = 0;
        rusage ru{};
        wait4(pids[p], &wstatus, 0, &ru);
        char line[160];
        if (WIFSIGNALED(wstatus)) {
            exit_code = bench_host::k_exit_failed;
            std::snprintf(line, sizeof line, "| process %zu | killed by signal %d | peak %.0f MB |", p,
                          WTERMSIG(wstatus), static_cast<double>(ru.ru_maxrss) / 1024.0);
        } else {
            std::snprintf(line, sizeof line, "| process %zu | exit %d | peak %.0f MB |", p, WEXITSTATUS(wstatus),
                          static_cast<double>(ru.ru_maxrss) / 1024.0);
        }
        ends.push_back(line);
    }
    std::printf("\n");
    for (const auto & e : ends) std::printf("%s\n", e.c_str());
    std::remove(path.c_str());
    return exit_code;
}
