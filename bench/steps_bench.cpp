// bench_steps: decoding-step speed of every autoregressive architecture but whisper (bench_whisper)
// through the public interface: a model file written with the tests' fixture writers (real keys
// and tensor names, random or steered weights), a decoder at a published geometry, an encoder as
// small as the file's checks allow and a short synthetic clip; one vocrit_run per figure. Figures,
// never pass/fail.
//
//   bench_steps [--arch canary,cohere_asr,...] [--types f32,f16] [--threads 1,8] [--busy 0,1]
//               [--steps 100] [--reps 2] [--models DIR] [--log 0] [--trace 0]
//               [--write-only 0]
//
// ms per token: the decoders poll the abort callback once before every step, so the bench
// stamps each poll and stops the run after --steps steps past the first polls of the run
// (encoder, prompt); a figure is the mean interval between those step polls. qwen3_asr polls
// only at the start of a run: its figure is the run's decode time from the timing report divided
// by the tokens it returned, a whole run at its smallest budget (256 tokens; the short prompt
// pass is included).
//
// Each cell (architecture x type x load x threads) runs in a child process: one warm-up run, then
// --reps runs, the best kept. --busy N holds N cores with spinning processes pinned to CPUs
// 0 .. N-1 (as bench_decoder --busy does); the engine's threads are not pinned. The summary ends
// each 8-thread loaded figure with the share of the idle speed it keeps and flags a figure
// slower than the same type's idle 1-thread one.
//
// "load MB" is the case's resident memory right after the model is opened: the weights as the
// load lays them out (a copy made at load shows here).
//
// --log 1 keeps the engine's log lines (on stderr); by default the bench prints figures only.
// --trace 1 prints every run's poll intervals (on stderr): which polls are steps.
// --models DIR keeps the model files there and reuses them (two builds timed on the same files);
// without it they are written to the temporary directory and removed at the end. --write-only 1
// writes the files and times nothing.
//
// Geometries (decoder at its published size, with the exceptions said here; the vocabulary is the
// fixture's own unless noted, so the head is small):
//   canary       1024 wide, 4 layers, 8 heads, FFN 4096 (canary-1b-flash's decoder)
//   cohere_asr   the same decoder with 8 layers (no published size at hand)
//   moonshine    288 wide, 6 layers, 8 heads, SwiGLU 1152, vocabulary 32768 (tiny); the stem's
//                kernels and strides of tiny, so a step attends over the real 41.7 frames a second
//   moonshine_streaming  the same decoder as moonshine tiny, vocabulary 32768, 5 ms frames
//   voxtral      3072 wide, 32/8 heads of 128, SwiGLU 8192 (Mini 3B), 4 of its 30 layers
//   voxtral_realtime  the same layer as voxtral, 4 layers, vocabulary 4096
//   granite      2048 wide, 32/8 heads of 64, SwiGLU 8192 (speech 3.3 2B), 6 of its 40 layers
//   qwen3_asr    1024 wide, 28 layers, 16/8 heads of 128, SwiGLU 3072 (0.6B), all layers
// Layer counts are cut where an F32 file of every layer would not fit beside the other work on
// the machine; a step reads its weights once, so the per-layer cost is what the figure shows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_host.h"
#include "decoder_models.h"
#include "vocrit.h"

namespace {

using vocrit::testing::GgufFixture;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How one architecture is benched: its file, its clip and how its steps are counted.
struct Arch {
    std::string name;
    std::function<GgufFixture(ggml_type)> model;
    double seconds = 2.0;   // clip length
    int polls_before = 6;   // polls of a run before its steps (at most)
    bool polls_steps = true;  // false: the timing report over the tokens of a whole run
    int piece_bytes = 1;    // the steered piece's length in the text (timing-report figures)
    int speculation = -2;   // voxtral_realtime: the run's speculation width (0: one token per step)
};

std::vector<Arch> architectures() {
    using namespace decoder_models;
    std::vector<Arch> out;
    out.push_back({"canary", [](ggml_type type) { return encdec(type, false); }});
    out.push_back({"cohere_asr", [](ggml_type type) { return encdec(type, true); }});
    out.push_back({"moonshine", &moonshine});
    out.push_back({"moonshine_streaming", &moonshine_streaming});
    out.back().seconds = 14.0;  // its budget follows the audio: 6.5 tokens a second plus 24
    out.push_back({"voxtral", &voxtral});
    out.back().polls_before = 20;  // the prompt is filled chunk by chunk, a poll each
    {
        Arch a{"voxtral_realtime", [](ggml_type type) { return decoder_file(voxtral_realtime(), type); }};
        a.speculation = 0;
        out.push_back(a);
    }
    out.push_back({"granite", &granite});
    {
        Arch a{"qwen3_asr", [](ggml_type type) { return qwen3_asr(type).script_piece("la").fixture(); }};
        a.polls_steps = false;
        a.piece_bytes = 2;  // "la"
        out.push_back(a);
    }
    return out;
}

// Stamps every poll of the abort callback; stops the run after `limit` polls.
struct Polls {
    std::vector<double> at;
    size_t limit = 0;
};

bool on_poll(void * user) {
    auto * p = static_cast<Polls *>(user);
    p->at.push_back(now_ms());
    return p->at.size() > p->limit;
}

struct CaseResult {
    int status = -1;      // the last run's status
    int steps = 0;        // steps measured
    double token_ms = 0;  // best mean
    double worst_ms = 0;  // worst mean over the reps
    double median_ms = 0; // median interval of the best run
    double load_mb = 0;   // resident memory once the model is open, before any run
};

// The process's resident memory in MB (0 where /proc cannot tell).
double resident_mb() {
    long pages = 0, resident = 0;
    FILE * f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    const bool got = std::fscanf(f, "%ld %ld", &pages, &resident) == 2;
    std::fclose(f);
    return got ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

std::vector<float> clip(double seconds) {
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    uint32_t x = 12345u;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

CaseResult run_case(const Arch & a, const std::string & path, int threads, int steps, int reps, bool log, bool trace) {
    CaseResult r;
    if (!log) vocrit_log_set(nullptr, nullptr);  // figures only
    vocrit_session * s = nullptr;
    r.status = bench_host::open_on_cpu(path, threads, &s);
    if (r.status != VOCRIT_OK) return r;
    r.load_mb = resident_mb();
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    if (a.speculation > -2) p.speculative_tokens = a.speculation;
    const std::vector<float> pcm = clip(a.seconds);
    r.token_ms = 1e30;
    for (int rep = 0; rep <= reps; ++rep) {  // rep 0 warms up
        Polls polls;
        polls.limit = a.polls_steps ? static_cast<size_t>(a.polls_before + (rep == 0 ? 8 : steps)) : 1000000;
        polls.at.reserve(polls.limit + 2);
        vocrit_set_abort_callback(s, &on_poll, &polls);
        r.status = vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
        vocrit_set_abort_callback(s, nullptr, nullptr);
        if (trace) {
            std::fprintf(stderr, "%s: status %d, %zu polls, ms between them:", a.name.c_str(), r.status, polls.at.size());
            for (size_t i = 1; i < polls.at.size(); ++i) std::fprintf(stderr, " %.2f", polls.at[i] - polls.at[i - 1]);
            std::fprintf(stderr, "\n");
        }
        if (r.status != VOCRIT_OK && r.status != VOCRIT_ERR_ABORTED && r.status != 18 && r.status != 19) break;
        double mean = 0, median = 0;
        int n = 0;
        if (a.polls_steps) {
            std::vector<double> d;
            for (size_t i = static_cast<size_t>(a.polls_before) + 1; i < polls.at.size(); ++i) {
                d.push_back(polls.at[i] - polls.at[i - 1]);
            }
            n = static_cast<int>(d.size());
            if (n < 1) break;
            for (double x : d) mean += x / n;
            std::nth_element(d.begin(), d.begin() + n / 2, d.end());
            median = d[static_cast<size_t>(n / 2)];
        } else {
            vocrit_timings t;
            vocrit_timings_init(&t);
            // The steered decoder writes one piece per step; runs that publish no tokens count
            // the pieces in the text.
            n = vocrit_n_tokens(s);
            const char * text = vocrit_full_text(s);
            if (n < 1 && text != nullptr) n = static_cast<int>(std::strlen(text)) / a.piece_bytes;
            if (vocrit_get_timings(s, &t) != VOCRIT_OK || n < 1) break;
            mean = median = t.decode_ms / n;
        }
        if (rep == 0) continue;
        r.worst_ms = std::max(r.worst_ms, mean);
        if (mean < r.token_ms) {
            r.token_ms = mean;
            r.median_ms = median;
            r.steps = n;
        }
    }
    vocrit_close(s);
    if (r.steps == 0) r.token_ms = 0;
    return r;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> archs, types = {"f32", "f16"};
    std::vector<int> threads = {1, 8}, busy = {0, 1};
    int steps = 100, reps = 2;
    bool log = false, trace = false, write_only = false;
    std::string models;
    std::vector<Arch> all = architectures(), chosen;
    std::vector<std::string> arch_names;
    for (const Arch & a : all) arch_names.push_back(a.name);
    bench_host::Options opt(argc, argv,
                            "bench_steps [--arch canary,cohere_asr,...] [--types f32,f16] [--threads 1,8] "
                            "[--busy 0,1] [--steps 100] [--reps 2] [--models DIR] [--log 0] [--trace 0] "
                            "[--write-only 0]");
    while (opt.next()) {
        if (opt.is("--arch")) opt.names(archs, arch_names);
        else if (opt.is("--types")) opt.names(types, {"f32", "f16"});
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--busy")) opt.counts(busy, 0, bench_host::k_max_busy);
        else if (opt.is("--steps")) opt.count(steps, 1, 2000);
        else if (opt.is("--reps")) opt.count(reps);
        else if (opt.is("--models")) opt.text(models);
        else if (opt.is("--log")) opt.flag(log);
        else if (opt.is("--trace")) opt.flag(trace);
        else if (opt.is("--write-only")) opt.flag(write_only);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();
    if (archs.empty()) chosen = all;
    for (const std::string & n : archs) {
        chosen.push_back(*std::find_if(all.begin(), all.end(), [&](const Arch & a) { return a.name == n; }));
    }
    setenv("VOCRIT_NO_REPETITION_GUARD", "1", 1);  // steered decoders repeat one token
    // Without --models the files go to a folder of the run's own, which goes however the bench
    // ends. With it they stay; each is written under a temporary name and renamed once whole,
    // so that an interrupted write never leaves a cut file for a later run to take up.
    const bool keep = !models.empty();
    const std::filesystem::path dir =
        keep ? std::filesystem::path(models) : bench_host::make_scratch_dir("vocrit_bench_steps");
    if (dir.empty()) return bench_host::k_exit_failed;
    if (keep) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "bench_steps: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
            return bench_host::k_exit_failed;
        }
    }
    int failed = 0;

    struct Cell {
        std::string arch, type;
        int busy, thr;
        double ms;
    };
    std::vector<Cell> cells;
    std::printf("%d steps, best of %d after a warm-up; ms per token\n", steps, reps);
    std::printf("%-20s %-4s %4s %3s %9s %9s %9s %6s %7s %8s\n", "arch", "type", "busy", "thr", "ms/token", "median",
                "worst", "steps", "status", "load MB");
    for (const Arch & a : chosen) {
        for (const std::string & type : types) {
            const ggml_type wt = type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
            const std::string path = (dir / (a.name + "-" + type + ".gguf")).string();
            if (!keep || !std::filesystem::exists(path)) {
                const double t0 = now_ms();
                const std::string part = keep ? path + ".part" : path;
                if (!bench_host::track_file(part)) return bench_host::k_exit_failed;
                a.model(wt).write(part);
                if (keep) {
                    std::filesystem::rename(part, path);
                    bench_host::untrack(part);
                }
                std::fprintf(stderr, "%s: written in %.1f s (%.0f MB)\n", path.c_str(), (now_ms() - t0) / 1000,
                             std::filesystem::file_size(path) / 1e6);
            }
            if (write_only) continue;
            for (int held : busy) {
                const auto spinners = bench_host::start_spinners(held, true);
                for (int thr : threads) {
                    CaseResult r;
                    const bench_host::ChildRun run =
                        bench_host::run_in_child([&] { return run_case(a, path, thr, steps, reps, log, trace); }, r);
                    if (!run || r.steps == 0) {
                        std::printf("%-20s %-4s %4d %3d  failed (%s)\n", a.name.c_str(), type.c_str(), held, thr,
                                    bench_host::case_failure(run, r.status).c_str());
                        std::fflush(stdout);
                        ++failed;
                        continue;
                    }
                    std::printf("%-20s %-4s %4d %3d %9.2f %9.2f %9.2f %6d %7d %8.0f\n", a.name.c_str(), type.c_str(),
                                held, thr, r.token_ms, r.median_ms, r.worst_ms, r.steps, r.status, r.load_mb);
                    std::fflush(stdout);
                    cells.push_back({a.name, type, held, thr, r.token_ms});
                }
                bench_host::stop_spinners(spinners);
            }
            if (!keep) bench_host::remove_tracked(path);
        }
    }
    if (!keep) bench_host::remove_tracked(dir.string());
    if (write_only) return bench_host::k_exit_ok;

    // Summary: per architecture and type, every thread count idle and loaded; a loaded figure
    // carries the share of the idle speed it keeps, and "<1t" when it is slower than the idle
    // 1-thread figure.
    auto find = [&](const std::string & arch, const std::string & type, int held, int thr) {
        for (const Cell & c : cells) {
            if (c.arch == arch && c.type == type && c.busy == held && c.thr == thr) return c.ms;
        }
        return -1.0;
    };
    std::printf("\nms per token (keeps: idle over loaded at the same thread count; <1t: slower than 1 thread idle)\n");
    std::printf("%-20s %-4s", "arch", "type");
    for (int held : busy) {
        for (int thr : threads) std::printf(" %19s", (std::to_string(thr) + "t busy " + std::to_string(held)).c_str());
    }
    std::printf("\n");
    for (const Arch & a : chosen) {
        for (const std::string & type : types) {
            std::printf("%-20s %-4s", a.name.c_str(), type.c_str());
            const double one = find(a.name, type, 0, 1);
            for (int held : busy) {
                for (int thr : threads) {
                    const double ms = find(a.name, type, held, thr), idle = find(a.name, type, 0, thr);
                    char cell[48] = "-";
                    if (ms > 0 && held > 0 && idle > 0) {
                        std::snprintf(cell, sizeof cell, "%.2f (%.2f%s)", ms, idle / ms,
                                      one > 0 && ms > one ? " <1t" : "");
                    } else if (ms > 0) {
                        std::snprintf(cell, sizeof cell, "%.2f", ms);
                    }
                    std::printf(" %19s", cell);
                }
            }
            std::printf("\n");
        }
    }
    return bench_host::exit_status(failed);
}
