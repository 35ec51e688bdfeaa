// bench_whisper: one whisper request of 30 s on a real-size geometry with random weights, timed
// the way `../shared/peer/run whisper base|small` times ONNX Runtime, so the two read side by
// side: the encoder for one window, the cross-attention fill, the prompt pass of the 4 prompt
// tokens, 100 decoding steps (ms per token) and the whole run (everything but the Mel
// spectrogram, which the peer does not time either). Language and task given, no timestamps,
// greedy, one temperature; the end-of-text token is suppressed and the run is stopped through
// the abort callback after exactly --tokens steps. Figures come from the run's own timing
// report; each cell runs once to warm up, then --rounds times, and prints its best figures and
// the spread of ms per token (worst over best). One-thread cells pin the process to one core
// (--pin, as the peer runs its one-thread figures on CPU 0; -1 pins none). Figures, never pass/fail.
//
//   bench_whisper [--geometry base,small] [--types f32,f16] [--threads 1,8] [--rounds 3]
//                 [--tokens 100] [--pin 0] [--split 1] [--each 1] [--profile 1] [--busy 0]
//
// Every cell also prints its real-time factor (the whole run over the 30 s of audio), the
// session's peak resident memory (the weights and the compute buffers; the high-water mark is
// started anew as each cell opens its session) and the bound: the time a step needs to read
// what it reads once (the decoder's weights: the self-attention, the cross-attention's query
// and output, the MLP, the tied output projection; and the window's cross-attention keys and
// values) at the read bandwidth of its moment. The host's bandwidth swings between runs on a
// shared machine, so the session's own thread count reads exactly those bytes right before
// and right after every timed run, and the run's ms per token is set against the mean of the
// two. "x bnd" is the best round's ratio; "spread" is the worst ms per token over the best,
// "bnd spr" the same for the ratios, which leaves out what the host's bandwidth did between
// rounds.
//
// --profile 1 adds, after the warm-up, one run computed node by node and prints its costliest
// operations by operand shapes (the prefill's nodes show as 4 query rows, the steps' as 1).
// --busy N[,M...] runs every cell with N cores held by spinning processes pinned to CPUs 0 ..
// N-1 (as bench_decoder --busy does); with 0 in the list as well, each loaded line ends with the
// share of the idle speed it keeps (idle whole run over loaded whole run).
//
// --split 1 adds a line per cell splitting the prompt pass into graph build, allocation and
// upload, compute, logits reads and host work.
//
// --each 1 adds a line per timed round (ms per token and its bound, prefill, whole run, and the process's
// page faults and voluntary / involuntary context switches over the run) and the median ms per
// token: a round that lost its core to another process shows involuntary switches, one that
// touched new memory shows faults.
//
// The model files (about 0.3 GB for base and 1 GB for small in F32) are written to a folder of
// the run's own in the temporary directory, one geometry and type at a time, and go however
// the bench ends.
#if defined(__linux__)
#include <sched.h>
#endif
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"

#include "arch/whisper/fixture.h"
#include "bench_host.h"
#include "read_probe.h"
#include "arch/whisper/whisper.h"
#include "vocrit.h"

namespace {

struct Geometry {
    std::string name;
    int d_model, layers, heads;
};

bool geometry_of(const std::string & name, Geometry & g) {
    if (name == "base") g = {name, 512, 6, 8};
    else if (name == "small") g = {name, 768, 12, 12};
    else if (name == "tiny") g = {name, 384, 4, 6};
    else return false;
    return true;
}

// Stops the run once the decoder has taken `steps` steps: the callback is polled at the run's
// start, at the window top and before every step.
struct StepStop {
    int polls = 0;
    int allowed = 0;
};

bool stop_after(void * user) {
    auto * s = static_cast<StepStop *>(user);
    return ++s->polls > s->allowed;
}

struct Figures {
    double enc = 0, cross = 0, prefill = 0, per_token = 0, whole = 0;
    double build = 0, alloc = 0, compute = 0, tget = 0, cpu = 0;  // per step, microseconds
    double p_build = 0, p_alloc = 0, p_compute = 0, p_tget = 0, p_cpu = 0;  // prompt pass, ms
    int steps = 0;
    long minor_faults = 0, major_faults = 0, vol_switches = 0, invol_switches = 0;  // over the run
    double bound = 0;  // ms per token at the read bandwidth of the run's moment (0: not measured)
    double ratio() const { return bound > 0 ? per_token / bound : 0.0; }
};

using Ranges = std::vector<std::pair<const char *, size_t>>;

// What one decoding step reads: per block the self-attention's q/k/v (one fused matrix when the
// load fused them) and output, the cross-attention's query and output, the MLP; then the tied
// output projection; and the window's cross-attention keys and values, which every step reads
// whole, a layer's part inside each block (here read after the weights; the session's, once a
// run has made them). The self-attention cache of a hundred positions is left out.
Ranges step_reads(const vocrit_session * s) {
    const auto & w = static_cast<const vocrit::whisper::WhisperModel *>(s->model)->weights;
    const auto & kv = static_cast<const vocrit::whisper::WhisperSession *>(s)->kv;
    Ranges out;
    auto add = [&out](const ggml_tensor * t) {
        if (t != nullptr && t->data != nullptr) out.emplace_back(static_cast<const char *>(t->data), ggml_nbytes(t));
    };
    for (const auto & b : w.dec_blocks) {
        if (b.self_qkv_w != nullptr) {
            add(b.self_qkv_w);
        } else {
            for (const ggml_tensor * t : {b.self_q_w, b.self_k_w, b.self_v_w}) add(t);
        }
        for (const ggml_tensor * t : {b.self_out_w, b.cross_q_w, b.cross_out_w, b.fc1_w, b.fc2_w}) add(t);
    }
    add(w.token_embd);
    add(kv.cross_k);
    add(kv.cross_v);
    return out;
}

double megabytes(const Ranges & r) {
    double mb = 0;
    for (const auto & x : r) mb += static_cast<double>(x.second) / 1e6;
    return mb;
}

double ms(const vocrit::whisper::PerfCounter & c) { return static_cast<double>(c.us) / 1000.0; }
double avg(const vocrit::whisper::PerfCounter & c) { return c.n > 0 ? static_cast<double>(c.us) / c.n : 0.0; }

// One run; with `probe` (what a step reads) and `threads`, the read bandwidth is measured right
// before and right after it, and f.bound is the step's bound at their mean.
bool run_once(vocrit_session * s, const std::vector<float> & pcm, const vocrit_run_params & p, int tokens,
              Figures & f, const Ranges * probe = nullptr, int threads = 1) {
    const double bw_before = probe != nullptr ? read_probe::probe_gbps(*probe, threads) : 0;
    StepStop stop;
    stop.allowed = 2 + tokens;
    vocrit_set_abort_callback(s, &stop_after, &stop);
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    const auto t0 = std::chrono::steady_clock::now();
    const int st = vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &u1);
    f.minor_faults = u1.ru_minflt - u0.ru_minflt;
    f.major_faults = u1.ru_majflt - u0.ru_majflt;
    f.vol_switches = u1.ru_nvcsw - u0.ru_nvcsw;
    f.invol_switches = u1.ru_nivcsw - u0.ru_nivcsw;
    vocrit_set_abort_callback(s, nullptr, nullptr);
    const double bw_after = probe != nullptr ? read_probe::probe_gbps(*probe, threads) : 0;
    f.bound = bw_before + bw_after > 0 ? megabytes(*probe) / (0.5 * (bw_before + bw_after)) : 0.0;
    if (st != VOCRIT_OK && st != VOCRIT_ERR_ABORTED) {
        std::fprintf(stderr, "bench_whisper: run failed (%d)\n", st);
        return false;
    }
    const auto * ws = static_cast<const vocrit::whisper::WhisperSession *>(s);
    const vocrit::whisper::WhisperPerf & q = ws->perf;
    f.enc = ms(q.enc_build) + ms(q.enc_alloc) + ms(q.enc_compute);
    f.cross = ms(q.cross_build) + ms(q.cross_alloc) + ms(q.cross_compute);
    f.prefill = ms(q.prompt_build) + ms(q.prompt_alloc) + ms(q.prompt_compute) + ms(q.prompt_tget) + ms(q.prompt_cpu);
    f.steps = q.step_compute.n;
    const double steps_ms = ms(q.step_build) + ms(q.step_alloc) + ms(q.step_compute) + ms(q.step_tget) + ms(q.step_cpu);
    f.per_token = f.steps > 0 ? steps_ms / f.steps : 0.0;
    f.whole = wall - static_cast<double>(ws->mel_us) / 1000.0;
    f.build = avg(q.step_build);
    f.alloc = avg(q.step_alloc);
    f.compute = avg(q.step_compute);
    f.tget = avg(q.step_tget);
    f.cpu = avg(q.step_cpu);
    f.p_build = ms(q.prompt_build);
    f.p_alloc = ms(q.prompt_alloc);
    f.p_compute = ms(q.prompt_compute);
    f.p_tget = ms(q.prompt_tget);
    f.p_cpu = ms(q.prompt_cpu);
    return true;
}

#if defined(__linux__)
struct Pin {
    cpu_set_t saved;
    bool pinned = false;
    explicit Pin(int cpu) {
        if (cpu < 0 || sched_getaffinity(0, sizeof saved, &saved) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~Pin() {
        if (pinned) sched_setaffinity(0, sizeof saved, &saved);
    }
};
#else
struct Pin {
    explicit Pin(int) {}
};
#endif

// Node-by-node wall time of one run, by operation and operand shapes: the scheduler computes
// each node alone and stops after it, so the sum exceeds the run's own time by the per-node
// hand-offs, which are the same for every node.
struct OpProfile {
    std::chrono::steady_clock::time_point start;
    std::map<std::string, std::pair<double, int>> cost;  // us, count
};

std::string shape(const ggml_tensor * t) {
    if (t == nullptr) return "";
    char b[96];
    std::snprintf(b, sizeof b, "%s[%lld,%lld,%lld,%lld]", ggml_type_name(t->type), static_cast<long long>(t->ne[0]),
                  static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]));
    return b;
}

bool profile_node(ggml_tensor * t, bool ask, void * user) {
    auto * p = static_cast<OpProfile *>(user);
    if (ask) {
        p->start = std::chrono::steady_clock::now();
        return true;
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - p->start).count();
    auto & c = p->cost[std::string(ggml_op_desc(t)) + " " + shape(t->src[0]) + " " + shape(t->src[1])];
    c.first += us;
    c.second += 1;
    return true;
}

void print_profile(const OpProfile & p) {
    std::vector<std::pair<double, std::string>> rows;
    double total = 0;
    for (const auto & [k, v] : p.cost) {
        rows.emplace_back(v.first, k + " x" + std::to_string(v.second));
        total += v.first;
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  node-by-node total %.1f ms\n", total / 1000.0);
    for (size_t i = 0; i < rows.size() && i < 40; ++i) {
        std::printf("  %9.2f ms %5.1f%%  %s\n", rows[i].first / 1000.0, 100.0 * rows[i].first / total,
                    rows[i].second.c_str());
    }
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> geometries = {"base", "small"};
    std::vector<std::string> types = {"f32", "f16"};
    std::vector<int> threads = {1, 8};
    std::vector<int> busy = {0};
    int rounds = 3, tokens = 100, pin = 0;
    bool show_split = false;
    bool show_each = false;
    bool profile = false;
    bench_host::Options opt(argc, argv,
                            "bench_whisper [--geometry base,small] [--types f32,f16] [--threads 1,8] "
                            "[--rounds 3] [--tokens 100] [--pin 0] [--split 1] [--each 1] [--profile 1] "
                            "[--busy 0]");
    while (opt.next()) {
        if (opt.is("--geometry")) opt.names(geometries, {"base", "small", "tiny"});
        else if (opt.is("--types")) opt.names(types, {"f32", "f16"});
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--rounds")) opt.count(rounds);
        else if (opt.is("--tokens")) opt.count(tokens, 1, 255);
        else if (opt.is("--pin")) opt.count(pin, -1, 1023);
        else if (opt.is("--split")) opt.flag(show_split);
        else if (opt.is("--each")) opt.flag(show_each);
        else if (opt.is("--profile")) opt.flag(profile);
        else if (opt.is("--busy")) opt.counts(busy, 0, bench_host::k_max_busy);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();
    const std::filesystem::path dir = bench_host::make_scratch_dir("vocrit_bench_whisper");
    if (dir.empty()) return bench_host::k_exit_failed;
    const std::vector<float> pcm = [] {
        std::vector<float> v(30 * 16000);
        uint32_t x = 12345u;
        for (float & s : v) {
            x = x * 1664525u + 1013904223u;
            s = 0.2f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
        }
        return v;
    }();

    std::printf("whisper: 30 s of audio, 4 prompt tokens, %d greedy steps, best of %d after a warm-up; ms\n", tokens,
                rounds);
    std::printf("%-6s %-4s %4s %3s %9s %8s %8s %8s %9s %6s %7s %6s %6s %7s %7s | per step us: %6s %6s %8s %6s %6s\n",
                "geom", "type", "busy", "thr", "encoder", "cross", "prefill", "ms/tok", "whole", "RTF", "peakMB", "bound",
                "x bnd", "spread", "bnd spr", "build", "alloc", "compute", "tget", "cpu");
    int failed = 0;
    for (const std::string & gname : geometries) {
        Geometry g;
        geometry_of(gname, g);
        for (const std::string & type : types) {
            vocrit::testing::TinyWhisper m = vocrit::testing::TinyWhisper::real_geometry();
            m.d_model = g.d_model;
            m.n_heads = g.heads;
            m.ffn = 4 * g.d_model;
            m.enc_layers = g.layers;
            m.dec_layers = g.layers;
            m.max_target = 448;
            m.matrix_type = type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
            const int eot = m.eot;
            m.extra_keys = [eot](vocrit::testing::GgufFixture & f) {
                f.i32s("stt.whisper.suppress_tokens", {eot});
            };
            const std::string path = (dir / (gname + "-" + type + ".gguf")).string();
            if (!bench_host::track_file(path)) return bench_host::k_exit_failed;
            m.write(path);
            std::vector<double> idle_whole(threads.size(), 0.0);
            for (int held : busy) {
                const auto spinners = bench_host::start_spinners(held, true);
                for (size_t ti = 0; ti < threads.size(); ++ti) {
                    const int n_threads = threads[ti];
                    Pin pinned(n_threads == 1 ? pin : -1);
                    const bool peak_known = bench_host::reset_peak_resident();
                    vocrit_session * s = nullptr;
                    if (const vocrit_status st = bench_host::open_on_cpu(path, n_threads, &s); st != VOCRIT_OK) {
                        std::fprintf(stderr, "bench_whisper: cannot open %s (status %d)\n", path.c_str(), st);
                        ++failed;
                        continue;
                    }
                    vocrit_run_params p;
                    vocrit_run_params_init(&p);
                    p.language = "en";
                    p.task = 0;
                    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
                    vocrit_whisper_run_ext e;
                    vocrit_whisper_run_ext_init(&e);
                    e.temperature_increment = 0.0f;
                    e.seed = 1;
                    p.ext = &e;
                    Figures best, f;
                    double worst_tok = 0;
                    std::vector<Figures> each;
                    bool ok = run_once(s, pcm, p, tokens, f);
                    const Ranges probe = step_reads(s);
                    if (ok && profile) {
                        auto * ws = static_cast<vocrit::whisper::WhisperSession *>(s);
                        OpProfile prof;
                        ws->eval_cb = &profile_node;
                        ws->eval_user = &prof;
                        ok = run_once(s, pcm, p, tokens, f);
                        ws->eval_cb = nullptr;
                        ws->eval_user = nullptr;
                        std::printf("%s %s %d threads, one run node by node:\n", gname.c_str(), type.c_str(),
                                    n_threads);
                        print_profile(prof);
                    }
                    for (int r = 0; ok && r < rounds; ++r) {
                        ok = run_once(s, pcm, p, tokens, f, &probe, n_threads);
                        if (!ok) break;
                        each.push_back(f);
                        worst_tok = std::max(worst_tok, f.per_token);
                        if (r == 0) {
                            best = f;
                            continue;
                        }
                        best.enc = std::min(best.enc, f.enc);
                        best.cross = std::min(best.cross, f.cross);
                        best.prefill = std::min(best.prefill, f.prefill);
                        best.whole = std::min(best.whole, f.whole);
                        if (f.prefill <= best.prefill) {
                            best.p_build = f.p_build;
                            best.p_alloc = f.p_alloc;
                            best.p_compute = f.p_compute;
                            best.p_tget = f.p_tget;
                            best.p_cpu = f.p_cpu;
                        }
                        if (f.per_token < best.per_token) {
                            best.per_token = f.per_token;
                            best.steps = f.steps;
                            best.build = f.build;
                            best.alloc = f.alloc;
                            best.compute = f.compute;
                            best.tget = f.tget;
                            best.cpu = f.cpu;
                            best.bound = f.bound;
                        }
                    }
                    const double peak_mb = peak_known ? bench_host::peak_resident_mb() : 0.0;
                    vocrit_close(s);
                    if (!ok) {
                        std::printf("%-6s %-4s %4d %3d  failed\n", gname.c_str(), type.c_str(), held, n_threads);
                        std::fflush(stdout);
                        ++failed;
                        continue;
                    }
                    if (held == 0) idle_whole[ti] = best.whole;
                    char keeps[32] = "";
                    if (held > 0 && idle_whole[ti] > 0) {
                        std::snprintf(keeps, sizeof keeps, "  keeps %.2f", idle_whole[ti] / best.whole);
                    }
                    double best_ratio = 0, worst_ratio = 0;
                    for (const Figures & e : each) {
                        best_ratio = best_ratio == 0 ? e.ratio() : std::min(best_ratio, e.ratio());
                        worst_ratio = std::max(worst_ratio, e.ratio());
                    }
                    std::printf("%-6s %-4s %4d %3d %9.1f %8.1f %8.2f %8.2f %9.1f %6.3f %7.0f %6.2f %5.2fx %6.2fx %6.2fx | %19.1f "
                                "%6.1f %8.1f %6.1f %6.1f%s%s\n",
                                gname.c_str(), type.c_str(), held, n_threads, best.enc, best.cross, best.prefill, best.per_token,
                                best.whole, best.whole / 30000.0, peak_mb, best.bound, best.ratio(),
                                best.per_token > 0 ? worst_tok / best.per_token : 0.0,
                                best_ratio > 0 ? worst_ratio / best_ratio : 0.0, best.build, best.alloc, best.compute,
                                best.tget, best.cpu, best.steps == tokens ? "" : "  (steps differ from --tokens)", keeps);
                    if (show_split) {
                        std::printf("%18s prefill split ms: build %.2f  alloc %.2f  compute %.2f  tget %.2f  cpu %.2f\n", "",
                                    best.p_build, best.p_alloc, best.p_compute, best.p_tget, best.p_cpu);
                    }
                    if (show_each && !each.empty()) {
                        std::vector<double> tok;
                        for (size_t r = 0; r < each.size(); ++r) {
                            const Figures & e = each[r];
                            tok.push_back(e.per_token);
                            std::printf("%18s round %zu: ms/tok %.2f  bound %.2f (x%.2f)  prefill %.2f  whole %.1f  faults %ld "
                                        "minor %ld major  switches %ld voluntary %ld involuntary\n",
                                        "", r + 1, e.per_token, e.bound, e.ratio(), e.prefill, e.whole, e.minor_faults,
                                        e.major_faults,
                                        e.vol_switches, e.invol_switches);
                        }
                        std::sort(tok.begin(), tok.end());
                        const size_t h = tok.size() / 2;
                        const double median = tok.size() % 2 != 0 ? tok[h] : 0.5 * (tok[h - 1] + tok[h]);
                        std::printf("%18s ms/tok median %.2f  best %.2f  worst %.2f over %zu rounds\n", "", median,
                                    tok.front(), tok.back(), tok.size());
                    }
                    std::fflush(stdout);
                }
                bench_host::stop_spinners(spinners);
            }
            bench_host::remove_tracked(path);
        }
    }
    bench_host::remove_tracked(dir.string());
    return bench_host::exit_status(failed);
}
