// bench_parakeet_stream: cache-aware streaming on the real-size parakeet geometry
// (chunked_limited attention, left context 70, RNN-T head, random F32 weights). For each
// right context of the training menu (0, 1, 6, 13) and each thread count, one child process
// streams the audio in 10 ms pieces and reports: mean and worst time of the feeds that
// completed a chunk, the delay from the last sample fed to its tokens (the finalize call),
// the real-time factor (processing time / audio time) and the peak resident memory.
// Figures, never pass/fail.
//
//   bench_parakeet_stream [--rights 0,1,6,13] [--threads 1,8] [--seconds 10] [--dir DIR] [--verbose 1]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_host.h"
#include "parakeet_model.h"
#include "vocrit.h"

namespace {

struct CaseResult {
    int status = 0;
    int chunks = 0;
    double mean_chunk_ms = 0, worst_chunk_ms = 0, final_ms = 0, total_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

CaseResult run_case(const std::string & model, int right, int threads, int seconds) {
    CaseResult r;
    vocrit_session * s = nullptr;
    r.status = bench_host::open_on_cpu(model, threads, &s);
    if (r.status != VOCRIT_OK) return r;
    vocrit_parakeet_stream_ext ext;
    vocrit_parakeet_stream_ext_init(&ext);
    ext.att_context_right = right;
    vocrit_stream_params stp;
    vocrit_stream_params_init(&stp);
    stp.ext = &ext;
    const auto pcm = parakeet_bench::test_audio(seconds);
    r.status = vocrit_stream_begin(s, nullptr, &stp);
    const size_t piece = 160;
    std::vector<double> chunk_ms;
    double busy = 0;
    int64_t last_committed = 0;
    for (size_t at = 0; r.status == VOCRIT_OK && at < pcm.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        r.status = vocrit_stream_feed(s, pcm.data() + at, n, &u);
        const double ms = ms_since(t0);
        busy += ms;
        // A feed whose processed audio moved completed at least one chunk.
        if (u.committed_ms != last_committed) {
            chunk_ms.push_back(ms);
            last_committed = u.committed_ms;
        }
    }
    if (r.status == VOCRIT_OK) {
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        r.status = vocrit_stream_finalize(s, &u);
        r.final_ms = ms_since(t0);
        busy += r.final_ms;
    }
    r.total_ms = busy;
    r.chunks = static_cast<int>(chunk_ms.size());
    for (double v : chunk_ms) {
        r.mean_chunk_ms += v;
        r.worst_chunk_ms = std::max(r.worst_chunk_ms, v);
    }
    if (!chunk_ms.empty()) r.mean_chunk_ms /= static_cast<double>(chunk_ms.size());
    vocrit_close(s);
    return r;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<int> rights = {0, 1, 6, 13};
    std::vector<int> threads = {1, 8};
    int seconds = 10;
    bool verbose = false;
    std::string dir;
    bench_host::Options opt(argc, argv,
                            "bench_parakeet_stream [--rights 0,1,6,13] [--threads 1,8] [--seconds 10] "
                            "[--dir DIR] [--verbose 1]");
    while (opt.next()) {
        if (opt.is("--rights")) opt.counts(rights, 0, 13);
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--seconds")) opt.count(seconds, 1, 3600);
        else if (opt.is("--dir")) opt.text(dir);
        else if (opt.is("--verbose")) opt.flag(verbose);
        else opt.unknown();
    }
    for (int r : rights) {
        if (r != 0 && r != 1 && r != 6 && r != 13) {
            opt.reject("--rights takes right contexts of the model's menu: 0, 1, 6 or 13");
        }
    }
    if (opt.stop()) return opt.status();
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec).string();
        if (ec) {
            std::fprintf(stderr, "bench_parakeet_stream: no temporary directory: %s\n", ec.message().c_str());
            return bench_host::k_exit_failed;
        }
    }
    if (!verbose) vocrit_log_set(nullptr, nullptr);  // figures only
    parakeet_bench::Geometry g;
    g.durations.clear();  // RNN-T head
    g.att_style = "chunked_limited";
    g.att_left = 70;
    g.att_right = 13;
    g.att_menu = {70, 13, 70, 6, 70, 1, 70, 0};
    // About 2.4 GB, tracked from before it is written: it goes however the bench ends.
    const std::string path = dir + "/bench-parakeet-stream-" + std::to_string(getpid()) + ".gguf";
    if (!bench_host::track_file(path)) return bench_host::k_exit_failed;
    if (!parakeet_bench::write_model(path, g, GGML_TYPE_F32, GGML_TYPE_F32)) {
        std::fprintf(stderr, "bench_parakeet_stream: failed to write %s\n", path.c_str());
        return bench_host::k_exit_failed;
    }
    std::printf("%5s %3s %7s %10s %10s %10s %8s %8s\n", "right", "thr", "chunks", "mean_ms", "worst_ms", "final_ms",
                "rtf", "rss_mb");
    int failed = 0;
    for (int right : rights) {
        for (int thr : threads) {
            CaseResult r;
            rusage ru{};
            const bench_host::ChildRun run =
                bench_host::run_in_child([&] { return run_case(path, right, thr, seconds); }, r, &ru);
            if (!run || r.status != VOCRIT_OK) {
                std::printf("%5d %3d  failed (%s)\n", right, thr, bench_host::case_failure(run, r.status).c_str());
                std::fflush(stdout);
                ++failed;
                continue;
            }
            std::printf("%5d %3d %7d %10.1f %10.1f %10.1f %8.3f %8.1f\n", right, thr, r.chunks, r.mean_chunk_ms,
                        r.worst_chunk_ms, r.final_ms, r.total_ms / (seconds * 1000.0), ru.ru_maxrss / 1024.0);
            std::fflush(stdout);
        }
    }
    bench_host::remove_tracked(path);
    return bench_host::exit_status(failed);
}
