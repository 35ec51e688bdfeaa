// bench_parakeet: offline recognition speed of a real-size parakeet geometry (FastConformer
// d_model 1024, 24 layers, 8 heads, d_ff 4096, kernel 9, 128 Mel bands, 256 subsampling
// channels; TDT head, 1024 pieces, 5 durations, predictor and joint 640) with random weights
// written at run time in F32, F16 and Q8_0. Each case (type x audio length x threads) runs
// in a child process, so its peak resident memory is its own. Figures, never pass/fail.
//
//   bench_parakeet [--types f32,f16,q8_0] [--seconds 10,30] [--threads 1,8] [--reps 2] [--dir DIR]
//
// The weights are random, so the transcript is meaningless and the decoder's share depends
// on how many tokens the random joint happens to emit (reported as "tokens").
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "parakeet_model.h"
#include "vocrit.h"

namespace {

using parakeet_bench::Geometry;
using parakeet_bench::test_audio;
using parakeet_bench::write_model;

struct CaseResult {
    int status = 0;
    double wall_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0, load_ms = 0;
    int tokens = 0;
};

// The child: load, one warm-up, then the best of `reps` runs.
CaseResult run_case(const std::string & model, int seconds, int threads, int reps) {
    CaseResult r;
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = threads;
    vocrit_session * s = nullptr;
    r.status = vocrit_open(model.c_str(), &lp, &sp, &s);
    if (r.status != VOCRIT_OK) return r;
    const auto warm = test_audio(1);
    vocrit_run(s, warm.data(), static_cast<int>(warm.size()), nullptr);
    const auto pcm = test_audio(seconds);
    r.wall_ms = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        r.status = vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r.status != VOCRIT_OK) break;
        if (ms < r.wall_ms) {
            r.wall_ms = ms;
            vocrit_timings tm;
            vocrit_timings_init(&tm);
            vocrit_get_timings(s, &tm);
            r.mel_ms = tm.mel_ms;
            r.encode_ms = tm.encode_ms;
            r.decode_ms = tm.decode_ms;
            r.load_ms = tm.load_ms;
            r.tokens = vocrit_n_tokens(s);
        }
    }
    vocrit_close(s);
    return r;
}

std::vector<std::string> split(const std::string & s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = s.find(',', start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> types = {"f32", "f16", "q8_0"};
    std::vector<int> seconds = {10, 30};
    std::vector<int> threads = {1, 8};
    int reps = 2;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--types") types = split(v);
        else if (a == "--seconds") { seconds.clear(); for (auto & x : split(v)) seconds.push_back(std::atoi(x.c_str())); }
        else if (a == "--threads") { threads.clear(); for (auto & x : split(v)) threads.push_back(std::atoi(x.c_str())); }
        else if (a == "--reps") reps = std::max(1, std::atoi(v.c_str()));
        else if (a == "--dir") dir = v;
        else { std::fprintf(stderr, "unknown option %s\n", a.c_str()); return 64; }
    }
    vocrit_log_set(nullptr, nullptr);  // figures only
    const Geometry g;
    std::printf("%-5s %4s %3s %9s %8s %9s %9s %9s %7s %9s %8s\n", "type", "sec", "thr", "wall_ms", "x_rt", "mel_ms",
                "enc_ms", "dec_ms", "tokens", "load_ms", "rss_mb");
    for (const std::string & type : types) {
        ggml_type matrix = GGML_TYPE_F32, kernel = GGML_TYPE_F32;
        if (type == "f16") { matrix = GGML_TYPE_F16; kernel = GGML_TYPE_F16; }
        else if (type == "q8_0") { matrix = GGML_TYPE_Q8_0; kernel = GGML_TYPE_F16; }
        else if (type != "f32") { std::fprintf(stderr, "unknown type %s\n", type.c_str()); return 64; }
        const std::string path = dir + "/bench-parakeet-" + type + "-" + std::to_string(getpid()) + ".gguf";
        if (!write_model(path, g, matrix, kernel)) {
            std::fprintf(stderr, "failed to write %s\n", path.c_str());
            return 1;
        }
        for (int sec : seconds) {
            for (int thr : threads) {
                int fds[2];
                if (pipe(fds) != 0) return 1;
                const pid_t pid = fork();
                if (pid == 0) {
                    close(fds[0]);
                    const CaseResult r = run_case(path, sec, thr, reps);
                    const ssize_t w = write(fds[1], &r, sizeof r);
                    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
                }
                close(fds[1]);
                CaseResult r;
                const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
                close(fds[0]);
                int wstatus = 0;
                rusage ru{};
                wait4(pid, &wstatus, 0, &ru);
                if (!got || r.status != VOCRIT_OK) {
                    std::printf("%-5s %4d %3d  failed (status %d)\n", type.c_str(), sec, thr, got ? r.status : -1);
                    continue;
                }
                std::printf("%-5s %4d %3d %9.1f %8.2f %9.1f %9.1f %9.1f %7d %9.1f %8.1f\n", type.c_str(), sec, thr,
                            r.wall_ms, sec * 1000.0 / r.wall_ms, r.mel_ms, r.encode_ms, r.decode_ms, r.tokens,
                            r.load_ms, ru.ru_maxrss / 1024.0);
                std::fflush(stdout);
            }
        }
        std::filesystem::remove(path);
    }
    return 0;
}
