// bench_parakeet: offline recognition speed of a real-size parakeet geometry (FastConformer
// d_model 1024, 24 layers, 8 heads, d_ff 4096, kernel 9, 128 Mel bands, 256 subsampling
// channels; TDT head, 1024 pieces, 5 durations, predictor and joint 640) with random weights
// written at run time in F32, F16 and Q8_0. Each case (type x load x audio length x threads)
// runs in a child process, so its peak resident memory is its own. Figures, never pass/fail.
//
//   bench_parakeet [--types f32,f16,q8_0] [--seconds 10,30] [--threads 1,4,8] [--busy 0,1,2]
//                  [--reps 2] [--rounds 1] [--abort-ms 0] [--dir DIR]
//
// The cases of one cell (the types) run one after another, and --rounds N runs the whole list N
// times over, each cell keeping its best: on a shared host, whose speed drifts over minutes,
// the types are then compared in the same moments rather than minutes apart.
//
// --busy N holds N cores during the cases: N spinning processes run beside them (as another
// program on the host would), started before and killed after each group of cases.
//
// --abort-ms N: each timed run's abort callback says stop from N ms after the run began, and a
// case prints how long after that moment its runs returned (fewest and most ms over the reps,
// the time to the callback's next ask included) with their status, in place of the speeds.
// The run starts with the bound line: a short single-precision product probe (the best of the
// platform BLAS and the packed product, on one thread and on every core at once) over the
// encoder's products per second of audio, so the distance to the hardware reads at a glance,
// and where the engine's large products go (the platform BLAS, the packed products or ggml's
// own kernels; see VOCRIT_BLAS_PRODUCTS and VOCRIT_PACKED_PRODUCTS). It ends with the
// summary: the encoder's real-time factor (audio seconds over enc_ms) per type and load, by
// audio length and thread count.
//
// The three model files (about 4.4 GB) are written to --dir (default: the temporary directory)
// before the first case and go however the bench ends (bench_host.h).
//
// The weights are random, so the transcript is meaningless and the decoder's share depends
// on how many tokens the random joint happens to emit (reported as "tokens").
#include <signal.h>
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
#include <thread>
#include <vector>

#include "ggml.h"
#include "bench_host.h"
#include "parakeet_model.h"
#include "core/backend/backend.h"
#include "core/backend/packed_products.h"
#include "platform/blas.h"
#include "vocrit.h"

namespace {

using parakeet_bench::Geometry;
using parakeet_bench::test_audio;
using parakeet_bench::write_model;

struct CaseResult {
    int status = 0;
    double wall_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0, load_ms = 0;
    int tokens = 0;
    double abort_min_ms = 1e30, abort_max_ms = 0;  // with --abort-ms
};

// Says stop from `at` on.
struct StopAt {
    std::chrono::steady_clock::time_point at;
    bool on = false;
};

bool stop_at(void * user) {
    const auto * a = static_cast<const StopAt *>(user);
    return a->on && std::chrono::steady_clock::now() >= a->at;
}

// A child's session: the model loaded, one warm-up run; null (and `r.status` set) when the
// model does not open.
vocrit_session * warmed_session(const std::string & model, int threads, CaseResult & r) {
    vocrit_session * s = nullptr;
    r.status = bench_host::open_on_cpu(model, threads, &s);
    if (r.status != VOCRIT_OK) return nullptr;
    const auto warm = test_audio(1);
    vocrit_run(s, warm.data(), static_cast<int>(warm.size()), nullptr);
    return s;
}

// The child with --abort-ms: load, one warm-up, then `reps` runs asked to stop `abort_ms` into
// each; the status is the last run's.
CaseResult abort_case(const std::string & model, int seconds, int threads, int reps, int abort_ms) {
    CaseResult r;
    vocrit_session * s = warmed_session(model, threads, r);
    if (s == nullptr) return r;
    const auto pcm = test_audio(seconds);
    StopAt stop;
    vocrit_set_abort_callback(s, &stop_at, &stop);
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        stop.at = t0 + std::chrono::milliseconds(abort_ms);
        stop.on = true;
        r.status = vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        stop.on = false;
        r.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (t1 >= stop.at) {
            const double ms = std::chrono::duration<double, std::milli>(t1 - stop.at).count();
            r.abort_min_ms = std::min(r.abort_min_ms, ms);
            r.abort_max_ms = std::max(r.abort_max_ms, ms);
        }
    }
    vocrit_close(s);
    return r;
}

// The child: load, one warm-up, then the best of `reps` runs.
CaseResult run_case(const std::string & model, int seconds, int threads, int reps) {
    CaseResult r;
    vocrit_session * s = warmed_session(model, threads, r);
    if (s == nullptr) return r;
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

// Multiply-adds of the encoder's products per second of audio (x2 flops), for a clip of
// `seconds`: the feed-forward, attention and convolution products of every block (the
// positional projection and position scores over 2T-1 positions, the content scores and the
// context over T frames) and the subsampling's last projection. Norms, softmax and the depthwise kernel are left out.
double encoder_gflop_per_audio_second(const Geometry & g, int seconds) {
    const double T = seconds * 100.0 / 8.0;  // frames after the 8x subsampling of 10 ms hops
    const double D = g.d_model, F = g.d_ff;
    double per_frame_layer = 2 * (2 * D * F) * 2  // two feed-forwards, two products each
                             + 2 * 4 * D * D       // q, k, v, out
                             + 2 * D * D * (2 * T - 1) / T  // positions
                             + 2 * D * (4 * T - 1)        // content and position scores, context
                             + 2 * 3 * D * D;             // pointwise convolutions (2D and D outputs)
    int64_t m3 = g.num_mels;
    for (int i = 0; i < 3; ++i) m3 = (m3 - 1) / 2 + 1;
    const double pre = 2.0 * g.sub_channels * m3 * D;
    return (per_frame_layer * g.n_layers + pre) * T / seconds / 1e9;
}

// GFLOP/s of the platform sgemm on square 512 products: on one thread, and on `threads`
// threads at once, each with its own operands (as ggml's pool uses it).
// The best of the platform BLAS and the packed product (the engine's own, where the CPU runs
// it) on a 512 x 512 x 512 single-precision product, per thread, summed over the threads.
double sgemm_probe(int threads) {
    const int n = 512;
    const double gflop = 2.0 * n * n * n / 1e9;
    const int reps = 12;
    auto work = [&](double & best) {
        std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a), c(a);
        best = 1e30;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                        c.data(), n);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (vocrit::packed_products_available()) {
                const auto t1 = std::chrono::steady_clock::now();
                vocrit::packed_product(vocrit::weight_form::f32, n, n, n, a.data(), n * sizeof(float), b.data(), n,
                                       c.data(), n);
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
            }
        }
    };
    std::vector<double> best(static_cast<size_t>(std::max(1, threads)));
    std::vector<std::thread> pool;
    for (size_t i = 1; i < best.size(); ++i) pool.emplace_back(work, std::ref(best[i]));
    work(best[0]);
    for (auto & t : pool) t.join();
    double total = 0;
    for (double b : best) total += gflop / b;
    return total;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> types = {"f32", "f16", "q8_0"};
    std::vector<int> seconds = {10, 30};
    std::vector<int> threads = {1, 8};
    std::vector<int> busy = {0};
    int reps = 2;
    int rounds = 1;
    int abort_ms = 0;
    std::string dir;
    bench_host::Options opt(argc, argv,
                            "bench_parakeet [--types f32,f16,q8_0] [--seconds 10,30] [--threads 1,4,8] "
                            "[--busy 0,1,2] [--reps 2] [--rounds 1] [--abort-ms 0] [--dir DIR]");
    while (opt.next()) {
        if (opt.is("--types")) opt.names(types, {"f32", "f16", "q8_0"});
        else if (opt.is("--seconds")) opt.counts(seconds, 1, 3600);
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--busy")) opt.counts(busy, 0, bench_host::k_max_busy);
        else if (opt.is("--reps")) opt.count(reps);
        else if (opt.is("--rounds")) opt.count(rounds);
        else if (opt.is("--abort-ms")) opt.count(abort_ms, 0);
        else if (opt.is("--dir")) opt.text(dir);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec).string();
        if (ec) {
            std::fprintf(stderr, "bench_parakeet: no temporary directory: %s\n", ec.message().c_str());
            return bench_host::k_exit_failed;
        }
    }
    vocrit_log_set(nullptr, nullptr);  // figures only
    const Geometry g;

    const int max_threads = *std::max_element(threads.begin(), threads.end());
    const double gf1 = sgemm_probe(1);
    const double gfn = sgemm_probe(std::max(1, max_threads));
    std::printf("bound: sgemm %.0f GFLOP/s on 1 thread, %.0f on %d;", gf1, gfn, max_threads);
    for (int sec : seconds) {
        const double need = encoder_gflop_per_audio_second(g, sec);
        std::printf(" %d s: %.1f GFLOP per audio second, %.1fx / %.1fx real time;", sec, need, gf1 / need,
                    gfn / need);
    }
    std::printf(" large products: %s\n", vocrit::blas_products_wanted()     ? "platform BLAS"
                                          : vocrit::packed_products_wanted() ? "packed"
                                                                             : "ggml's own kernels");
    std::fflush(stdout);

    int failed = 0;
    struct Cell {
        std::string type;
        int busy, sec, thr;
        double enc_x;
    };
    std::vector<Cell> cells;
    std::printf("%-5s %4s %4s %3s %9s %8s %9s %9s %9s %7s %9s %8s\n", "type", "busy", "sec", "thr", "wall_ms",
                "x_rt", "mel_ms", "enc_ms", "dec_ms", "tokens", "load_ms", "rss_mb");
    // Every type's model is written first, so that the cases can take the types in turn: the
    // cases of one cell run one after another and meet the host in the same state, and a
    // comparison of types is not one of moments.
    // The files (about 4.4 GB for the three types) are tracked from before they are written:
    // they go however the bench ends.
    std::vector<std::string> paths;
    for (const std::string & type : types) {
        paths.push_back(dir + "/bench-parakeet-" + type + "-" + std::to_string(getpid()) + ".gguf");
        if (!bench_host::track_file(paths.back())) return bench_host::k_exit_failed;
        if (!write_model(paths.back(), g, type)) {
            std::fprintf(stderr, "bench_parakeet: failed to write %s\n", paths.back().c_str());
            return bench_host::k_exit_failed;
        }
    }
    // The files are gigabytes: left to the kernel's write-back, they would be written out
    // during the first cases and slow them down.
    sync();
    for (int round = 0; round < rounds; ++round) {
        for (int held : busy) {
            const auto spinners = bench_host::start_spinners(held, false);
            for (int sec : seconds) {
                for (int thr : threads) {
                    for (size_t t = 0; t < types.size(); ++t) {
                        const std::string & type = types[t];
                        CaseResult r;
                        rusage ru{};
                        char label[64];
                        std::snprintf(label, sizeof label, "%-5s %4d %4d %3d", type.c_str(), held, sec, thr);
                        if (abort_ms > 0) {
                            const bench_host::ChildRun run = bench_host::run_in_child(
                                [&] { return abort_case(paths[t], sec, thr, reps, abort_ms); }, r, &ru);
                            if (!run) {
                                std::printf("%s  failed (%s)\n", label, run.failure.c_str());
                                ++failed;
                            } else {
                                std::printf("%s: status %d, returned %.0f-%.0f ms after the abort at %d ms over %d "
                                            "runs (last run %.0f ms, rss %.0f MB)\n",
                                            label, r.status, r.abort_min_ms, r.abort_max_ms, abort_ms, reps, r.wall_ms,
                                            ru.ru_maxrss / 1024.0);
                                std::fflush(stdout);
                            }
                            continue;
                        }
                        if (!bench_host::run_table_case(
                                label, [&] { return run_case(paths[t], sec, thr, reps); }, r, failed, &ru)) {
                            continue;
                        }
                        std::printf("%-5s %4d %4d %3d %9.1f %8.2f %9.1f %9.1f %9.1f %7d %9.1f %8.1f\n", type.c_str(),
                                    held, sec, thr, r.wall_ms, sec * 1000.0 / r.wall_ms, r.mel_ms, r.encode_ms,
                                    r.decode_ms, r.tokens, r.load_ms, ru.ru_maxrss / 1024.0);
                        std::fflush(stdout);
                        const double x = r.encode_ms > 0 ? sec * 1000.0 / r.encode_ms : 0.0;
                        bool seen = false;
                        for (Cell & c : cells) {
                            if (c.type == type && c.busy == held && c.sec == sec && c.thr == thr) {
                                c.enc_x = std::max(c.enc_x, x);  // the best of the rounds
                                seen = true;
                            }
                        }
                        if (!seen) cells.push_back({type, held, sec, thr, x});
                    }
                }
            }
            bench_host::stop_spinners(spinners);
        }
    }
    for (const std::string & p : paths) bench_host::remove_tracked(p);
    if (abort_ms > 0) return bench_host::exit_status(failed);

    // Summary: the encoder's real-time factor, one row per type and load.
    std::printf("\nencoder x real time (audio s / enc_ms); busy = cores held by spinning processes\n");
    std::printf("%-5s %4s", "type", "busy");
    for (int sec : seconds)
        for (int thr : threads) std::printf(" %4ds/%-2dt", sec, thr);
    std::printf("\n");
    for (const std::string & type : types) {
        for (int held : busy) {
            std::printf("%-5s %4d", type.c_str(), held);
            for (int sec : seconds) {
                for (int thr : threads) {
                    double x = -1;
                    for (const Cell & c : cells)
                        if (c.type == type && c.busy == held && c.sec == sec && c.thr == thr) x = c.enc_x;
                    if (x < 0) std::printf(" %9s", "-");
                    else std::printf(" %8.1fx", x);
                }
            }
            std::printf("\n");
        }
    }
    return bench_host::exit_status(failed);
}
