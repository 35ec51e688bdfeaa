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
    std::string dir = std::filesystem::temp_directory_path().string();
    if (!bench_host::options_paired(argc, argv,
                                    "bench_parakeet_stream [--rights 0,1,6,13] [--threads 1,8] [--seconds 10] "
                                    "[--dir DIR] [--verbose 1]")) {
        return 64;
    }
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--rights") rights = bench_host::ints(v);
        else if (a == "--threads") threads = bench_host::ints(v);
        else if (a == "--seconds") seconds = std::max(1, std::atoi(v.c_str()));
        else if (a == "--dir") dir = v;
        else if (a == "--verbose") verbose = v == "1";
        else { std::fprintf(stderr, "unknown option %s\n", a.c_str()); return 64; }
    }
    if (!verbose) vocrit_log_set(nullptr, nullptr);  // figures only
    parakeet_bench::Geometry g;
    g.durations.clear();  // RNN-T head
    g.att_style = "chunked_limited";
    g.att_left = 70;
    g.att_right = 13;
    g.att_menu = {70, 13, 70, 6, 70, 1, 70, 0};
    const std::string path = dir + "/bench-parakeet-stream-" + std::to_string(getpid()) + ".gguf";
    if (!parakeet_bench::write_model(path, g, GGML_TYPE_F32, GGML_TYPE_F32)) {
        std::fprintf(stderr, "failed to write %s\n", path.c_str());
        return 1;
    }
    std::printf("%5s %3s %7s %10s %10s %10s %8s %8s\n", "right", "thr", "chunks", "mean_ms", "worst_ms", "final_ms",
                "rtf", "rss_mb");
    for (int right : rights) {
        for (int thr : threads) {
            CaseResult r;
            rusage ru{};
            const bool got = bench_host::run_in_child([&] { return run_case(path, right, thr, seconds); }, r, &ru);
            if (!got || r.status != VOCRIT_OK) {
                std::printf("%5d %3d  failed (status %d)\n", right, thr, got ? r.status : -1);
                continue;
            }
            std::printf("%5d %3d %7d %10.1f %10.1f %10.1f %8.3f %8.1f\n", right, thr, r.chunks, r.mean_chunk_ms,
                        r.worst_chunk_ms, r.final_ms, r.total_ms / (seconds * 1000.0), ru.ru_maxrss / 1024.0);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove(path);
    return 0;
}
