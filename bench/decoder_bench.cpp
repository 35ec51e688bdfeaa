// bench_decoder: decoding speed of a real-size Qwen-style language-model decoder (hidden 1024,
// 28 layers, 16 query / 8 key-value heads of 128, SwiGLU 3072, vocabulary 151936, tied head)
// with random weights made in memory, in F32 and F16, through the engine's own decoder graphs:
// the prompt prefill, then greedy steps over a KV cache sized as the recognisers size it (F16
// keys and values). Each case (type x load x threads) runs in a child process. Figures, never
// pass/fail.
//
//   bench_decoder [--types f32,f16] [--threads 1,8] [--busy 0,1] [--prompt 420] [--steps 100]
//                 [--reps 3] [--rounds 1] [--fused 1] [--profile 0]
//
// --busy N holds N cores during the cases: N spinning processes pinned to CPUs 0 .. N-1 run
// beside them (as `taskset -c 0 sh -c 'while :; do :; done'` would), started before and
// killed after each group of cases. The engine's threads are not pinned.
//
// The run starts with the host's bandwidths, one thread and every thread at once: copy (bytes
// read plus bytes written per second) and read (bytes read per second by threads that only sum
// their buffers), then the bound line: per weight type, the time one step needs to read every
// weight once at the read bandwidth (a step reads its weights and writes next to nothing). It ends with the summary: ms per
// token per type and load, each against its bound and against the same type's idle figure.
//
// The host's bandwidth swings between runs on a shared machine, so each case also measures it
// at the moment of its steps: right before and right after every round of steps, the case's
// own threads (the step's thread count) read exactly the step's weights, in the step's order,
// as one stream and as four side by side, and the faster read is the moment's bandwidth. Each round prints its ms per token against the bound of that moment (the weight bytes
// over the mean of the two probes) and the threads its last step ran on (the thread policy,
// as a session's, holds some back while they wait for cores), and the summary adds the median
// of those ratios beside the ratio against the start-up figure.
//
// --profile 1 adds, per case, one more run of the prefill and the steps with every node computed
// on its own and timed (the scheduler's evaluation callback), and prints where the prefill's and
// a step's time go: per kind of node (a product by its weight's type and shape), nodes per run,
// us per run, share of the run and, for the products, the weight bytes read per second.
// Computing node by node adds a little per node; the line above each table gives the graph's
// time without it.
//
// The greedy choice of a random model is meaningless; the repetition guard is switched off so
// that every case decodes exactly --steps tokens. Compare the peer on the same geometry with
// ../shared/peer/run llm 420 100.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "read_probe.h"
#include "core/backend/backend.h"
#include "core/backend/cpu_threads.h"
#include "core/exec/graph_compute.h"
#include "core/exec/threads.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "nn/qwen_decoder/greedy.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "vocrit.h"

namespace {

using namespace vocrit;

struct Geometry {
    int hidden = 1024, layers = 28, n_head = 16, n_kv_head = 8, head_dim = 128, ffn = 3072, vocab = 151936;
};

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A random decoder in one CPU buffer, laid out as the loader lays out a model file's blocks:
// q, k, v fused into one matrix, gate and up into another, head norms stacked (with
// --fused 0, separate matrices and gate/up packed as copies, the layout before fusion).
struct Model {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    qwen_decoder::DecoderExtras extras;
    qwen_decoder::DecoderView dec;

    ~Model() {
        extras.free();
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// Uniform values in [-scale, scale] (norm weights: 1), written on every core at once.
void fill(ggml_tensor * t, float scale, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    const int workers = std::max(1, vocrit::hardware_threads());
    vocrit::run_on_threads(workers, [&](int w) {
        const int64_t per = (n + workers - 1) / workers;
        const int64_t lo = std::min(n, per * w), hi = std::min(n, lo + per);
        uint32_t s = seed * 2654435761u + (uint32_t) w * 40503u + 1u;
        std::vector<float> row(4096);
        for (int64_t i = lo; i < hi; i += (int64_t) row.size()) {
            const int64_t m = std::min<int64_t>((int64_t) row.size(), hi - i);
            for (int64_t j = 0; j < m; ++j) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                row[(size_t) j] = scale < 0 ? 1.0f : scale * ((float) (s >> 8) / 8388608.0f - 1.0f);
            }
            if (t->type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(row.data(), (ggml_fp16_t *) t->data + i, m);
            } else {
                std::memcpy((float *) t->data + i, row.data(), (size_t) m * sizeof(float));
            }
        }
    });
}

bool make_model(Model & m, const Geometry & g, ggml_type type, ggml_backend_t cpu, bool fused) {
    ggml_init_params ip = {};
    ip.mem_size = ggml_tensor_overhead() * (size_t) (16 + 12 * g.layers);
    ip.no_alloc = true;
    m.ctx = ggml_init(ip);
    if (m.ctx == nullptr) return false;
    auto mat = [&](int cols, int rows) { return ggml_new_tensor_2d(m.ctx, type, cols, rows); };
    auto vec = [&](int n) { return ggml_new_tensor_1d(m.ctx, GGML_TYPE_F32, n); };
    ggml_tensor * token_embd = mat(g.hidden, g.vocab);
    ggml_tensor * output_norm = vec(g.hidden);
    const int Q = g.n_head * g.head_dim, KV = g.n_kv_head * g.head_dim;
    std::vector<qwen_decoder::DecoderBlock> blocks((size_t) g.layers);
    for (int l = 0; l < g.layers; ++l) {
        qwen_decoder::DecoderBlock & b = blocks[(size_t) l];
        b.norm_attn = vec(g.hidden);
        b.norm_ffn = vec(g.hidden);
        b.attn_q = mat(g.hidden, Q);
        b.attn_k = mat(g.hidden, KV);
        b.attn_v = mat(g.hidden, KV);
        b.attn_o = mat(Q, g.hidden);
        b.attn_q_norm = vec(g.head_dim);
        b.attn_k_norm = vec(g.head_dim);
        b.ffn_gate = mat(g.hidden, g.ffn);
        b.ffn_up = mat(g.hidden, g.ffn);
        b.ffn_down = mat(g.ffn, g.hidden);
    }
    int il = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(m.ctx); t != nullptr; t = ggml_get_next_tensor(m.ctx, t)) {
        ggml_format_name(t, "bench.%d", il++);  // the fused tensors take their names from these
    }
    std::vector<nn::RowFusion> fusions = qwen_decoder::block_fusions(blocks);
    if (fused && nn::fuse_rows(cpu, fusions, m.extras.fused, "bench") != VOCRIT_OK) return false;
    m.buf = ggml_backend_alloc_ctx_tensors(m.ctx, cpu);
    if (m.buf == nullptr) return false;
    ggml_backend_buffer_set_usage(m.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    uint32_t seed = 1;
    for (ggml_tensor * t = ggml_get_first_tensor(m.ctx); t != nullptr; t = ggml_get_next_tensor(m.ctx, t)) {
        const bool norm = ggml_n_dims(t) == 1;
        // Products of width n with values up to 1/sqrt(n) keep the activations of order one.
        fill(t, norm ? -1.0f : 1.7f / std::sqrt((float) t->ne[0]), seed++);
    }
    qwen_decoder::DecoderGeometry dg;
    dg.n_layers = g.layers;
    dg.hidden = g.hidden;
    dg.intermediate = g.ffn;
    dg.n_heads = g.n_head;
    dg.n_kv_heads = g.n_kv_head;
    dg.head_dim = g.head_dim;
    if (qwen_decoder::pack_blocks(cpu, dg, blocks, m.extras, "bench") != VOCRIT_OK) return false;
    if (!fused) {
        for (qwen_decoder::DecoderBlock & b : blocks) b.attn_qk_norm = nullptr;
    }
    m.dec = qwen_decoder::make_view(token_embd, output_norm, blocks, dg, g.vocab, 40960, 1e-6f, 1000000.0f);
    return true;
}

// Per-node times of the profiled graphs (the prefill, or the steps), by kind of node.
struct NodeProfile {
    struct Kind {
        int nodes = 0;
        double us = 0, bytes = 0;
    };
    std::map<std::string, Kind> kinds;
    double t_ask = 0;
    int runs = 0;  // graphs profiled

    static std::string kind_of(const ggml_tensor * t) {
        std::string k = ggml_op_desc(t);
        if (t->op == GGML_OP_MUL_MAT && t->src[0] != nullptr) {
            char shape[64];
            std::snprintf(shape, sizeof shape, " %s %lldx%lld", ggml_type_name(t->src[0]->type),
                          (long long) t->src[0]->ne[0], (long long) t->src[0]->ne[1]);
            k += shape;
        } else if (t->op == GGML_OP_CUSTOM) {  // the engine's own nodes, told apart by operands
            for (int i = 0; i < 2 && t->src[i] != nullptr; ++i) {
                char shape[80];
                std::snprintf(shape, sizeof shape, " %s %lldx%lldx%lld", ggml_type_name(t->src[i]->type),
                              (long long) t->src[i]->ne[0], (long long) t->src[i]->ne[1],
                              (long long) t->src[i]->ne[2]);
                k += shape;
            }
        }
        return k;
    }
    // Asked for every node that does work, so that each is computed alone; timed from the
    // question to the answer.
    static bool eval(ggml_tensor * t, bool ask, void * user) {
        NodeProfile & p = *static_cast<NodeProfile *>(user);
        if (ask) {
            switch (t->op) {
                case GGML_OP_NONE: case GGML_OP_VIEW: case GGML_OP_RESHAPE: case GGML_OP_PERMUTE:
                case GGML_OP_TRANSPOSE: return false;
                default: break;
            }
            p.t_ask = now_ms();
            return true;
        }
        Kind & k = p.kinds[kind_of(t)];
        k.nodes += 1;
        k.us += (now_ms() - p.t_ask) * 1000.0;
        if (t->op == GGML_OP_MUL_MAT) k.bytes += (double) ggml_nbytes(t->src[0]);
        return true;
    }
    // `what` names the graph profiled (a step, the prefill); `plain_ms` is its time without the profile.
    void print(const char * what, double plain_ms) const {
        std::vector<std::pair<std::string, Kind>> rows(kinds.begin(), kinds.end());
        std::sort(rows.begin(), rows.end(), [](const auto & a, const auto & b) { return a.second.us > b.second.us; });
        double total = 0;
        for (const auto & r : rows) total += r.second.us;
        total /= runs;
        std::printf("  profile over %d %s(s): %.2f ms per %s node by node (%.2f ms without the profile)\n", runs,
                    what, total / 1000.0, what, plain_ms);
        std::printf("  %-34s %6s %10s %6s %8s\n", "node", "/run", "us/run", "share", "GB/s");
        for (const auto & r : rows) {
            const double us = r.second.us / runs;
            std::printf("  %-34s %6d %10.1f %5.1f%%", r.first.c_str(), r.second.nodes / runs, us, 100.0 * us / total);
            if (r.second.bytes > 0) std::printf(" %8.1f", r.second.bytes / (r.second.us * 1e3));
            std::printf("\n");
        }
        std::fflush(stdout);
    }
};

constexpr int k_max_rounds = 32;

struct CaseResult {
    int status = 0;
    double prefill_ms = 0, token_ms = 0, token_ms_worst = 0, compute_ms = 0;
    int steps = 0;
    // Per round of steps: ms per token, the read bandwidth just before and just after it, and
    // the ms per token against the bound of that moment.
    int rounds = 0;
    double round_ms[k_max_rounds] = {}, bw_before[k_max_rounds] = {}, bw_after[k_max_rounds] = {},
           ratio[k_max_rounds] = {};
    int round_threads[k_max_rounds] = {};  // the threads the round's last step ran on
    double probe_mb = 0;
};

// The weight ranges one step reads, in the order it reads them: the first operand of every
// product (the file's or the fused tensors, and the tied head's table).
std::vector<std::pair<const char *, size_t>> step_weights(ggml_cgraph * gf) {
    std::vector<std::pair<const char *, size_t>> out;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const ggml_tensor * t = ggml_graph_node(gf, i);
        if (t->op != GGML_OP_MUL_MAT || t->src[0] == nullptr) continue;
        const char * p = static_cast<const char *>(t->src[0]->data);
        bool seen = false;
        for (const auto & r : out) seen = seen || r.first == p;
        if (!seen && p != nullptr) out.emplace_back(p, ggml_nbytes(t->src[0]));
    }
    return out;
}

ggml_context * graph_ctx(int mib) {
    ggml_init_params ip = {};
    ip.mem_size = (size_t) mib << 20;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// The child: make the model, one warm-up (prefill and a few steps), then `reps` runs of the
// prefill and `steps` greedy steps, keeping the best (and the worst token time).
CaseResult run_case(const Geometry & g, ggml_type type, int threads, int T, int steps, int reps, bool fused,
                    bool profile) {
    CaseResult r;
    r.status = 1;
    CpuThreads cpu_threads;  // as a session's: the thread count of each graph
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) return r;
    install_cpu_products(cpu);  // the large products the recognisers' CPU backends use (the prefill's)
    cpu_threads.attach(cpu);
    Model m;
    if (!make_model(m, g, type, cpu, fused)) return r;
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 16384, false, true);
    configure_sched_n_threads(sched, threads, &cpu_threads);
    causal_lm::KvCache kv;
    const int n_ctx = causal_lm::pick_kv_cache_context(T + steps, 1 << 20);
    if (!causal_lm::kv_init(kv, cpu, n_ctx, g.n_kv_head, g.head_dim, g.layers, GGML_TYPE_F16)) return r;

    std::vector<int32_t> ids((size_t) T), pos((size_t) T);
    for (int i = 0; i < T; ++i) {
        ids[(size_t) i] = (int32_t) ((i * 7919) % g.vocab);
        pos[(size_t) i] = i;
    }
    const std::vector<ggml_fp16_t> cmask = qwen_decoder::causal_mask(T);
    r.prefill_ms = r.token_ms = 1e30;
    NodeProfile prof;
    for (int rep = 0; rep <= reps + (profile ? 1 : 0); ++rep) {  // rep 0 warms up; the last profiles
        const bool profiling = rep > reps;
        // Prefill.
        ggml_context * ctx = graph_ctx(64);
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, qwen_decoder::k_prefill_graph_nodes, false);
        ggml_tensor * t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
        ggml_tensor * t_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
        ggml_tensor * t_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T);
        for (ggml_tensor * t : {t_ids, t_pos, t_mask}) ggml_set_input(t);
        qwen_decoder::PrefillOptions po;
        ggml_tensor * logits = qwen_decoder::prefill(ctx, gf, m.dec, kv, qwen_decoder::embed(ctx, m.dec, t_ids), T,
                                                     t_mask, t_pos, po, nullptr, "bench prefill");
        if (logits == nullptr) return r;
        ggml_build_forward_expand(gf, logits);
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, gf)) return r;
        ggml_backend_tensor_set(t_ids, ids.data(), 0, ggml_nbytes(t_ids));
        ggml_backend_tensor_set(t_pos, pos.data(), 0, ggml_nbytes(t_pos));
        ggml_backend_tensor_set(t_mask, cmask.data(), 0, ggml_nbytes(t_mask));
        NodeProfile pre;
        if (profiling) ggml_backend_sched_set_eval_callback(sched, &NodeProfile::eval, &pre);
        double t0 = now_ms();
        if (compute_graph(sched, gf, &cpu_threads) != GGML_STATUS_SUCCESS) return r;
        const double prefill = now_ms() - t0;
        if (profiling) {
            ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
            pre.runs = 1;
            pre.print("prefill", r.prefill_ms);
        }
        std::vector<float> lv((size_t) g.vocab);
        ggml_backend_tensor_get(logits, lv.data(), 0, lv.size() * sizeof(float));
        std::vector<int> tokens = {qwen_decoder::argmax_first(lv)};
        kv.n_past = kv.n_filled = T;
        ggml_free(ctx);

        // Steps, on the graph the recognisers build: a window of the cache's capacity.
        ctx = graph_ctx(8);
        const int window = qwen_decoder::pow2_capacity(T + steps, kv.n_ctx);
        const qwen_decoder::StepGraph sg = qwen_decoder::build_step_graph(ctx, m.dec, kv, window, true, "bench step");
        if (sg.graph == nullptr) return r;
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) return r;
        qwen_decoder::GreedyOptions opts;
        opts.tag = "bench";
        opts.compute_failed = "bench step failed (%d)";
        opts.dump_gen8 = false;
        qwen_decoder::GreedyOutcome outcome;
        qwen_decoder::GreedyStepTimes times;
        const int n_steps = rep == 0 ? std::min(steps, 8) : steps;
        if (profiling) ggml_backend_sched_set_eval_callback(sched, &NodeProfile::eval, &prof);
        const auto weights = step_weights(sg.graph);
        const bool probing = rep > 0 && !profiling && r.rounds < k_max_rounds;
        const double bw_before = probing ? read_probe::probe_gbps(weights, threads) : 0;
        t0 = now_ms();
        if (qwen_decoder::run_greedy_steps(sched, &cpu_threads, sg, kv, T, n_steps + 1, -1, tokens, opts, outcome, &times) !=
            VOCRIT_OK) {
            return r;
        }
        const double loop = now_ms() - t0;
        const double bw_after = probing ? read_probe::probe_gbps(weights, threads) : 0;
        ggml_free(ctx);
        if (profiling) {
            ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
            prof.runs = (int) times.step_compute_us.size();
            if (prof.runs > 0) prof.print("step", r.compute_ms);
            continue;
        }
        if (rep == 0) continue;
        const int done = (int) times.step_compute_us.size();
        if (done < 1) return r;
        if (probing) {
            double mb = 0;
            for (const auto & w : weights) mb += (double) w.second / 1e6;
            const int k = r.rounds++;
            r.probe_mb = mb;
            r.round_ms[k] = loop / done;
            r.bw_before[k] = bw_before;
            r.bw_after[k] = bw_after;
            r.ratio[k] = (loop / done) / (mb / (0.5 * (bw_before + bw_after)));
            r.round_threads[k] = cpu_threads.last_n_threads();
        }
        r.prefill_ms = std::min(r.prefill_ms, prefill);
        r.token_ms_worst = std::max(r.token_ms_worst, loop / done);
        if (loop / done < r.token_ms) {
            r.token_ms = loop / done;
            r.compute_ms = (double) times.compute_us / 1000.0 / done;
            r.steps = done;
        }
    }
    kv.free();
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
    r.status = 0;
    return r;
}

// The bytes one step reads: every layer, the final norm and the tied head's whole table.
size_t step_bytes(const Geometry & g, ggml_type type) {
    const size_t es = ggml_type_size(type);
    const size_t Q = (size_t) g.n_head * g.head_dim, KV = (size_t) g.n_kv_head * g.head_dim, D = g.hidden;
    const size_t per_layer = es * (D * Q + 2 * D * KV + Q * D + D * 2 * g.ffn + (size_t) g.ffn * D) +
                             4 * (2 * D + 2 * (size_t) g.head_dim);
    return per_layer * g.layers + 4 * D + es * D * (size_t) g.vocab;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> types = {"f32", "f16"};
    std::vector<int> threads = {1, 8};
    std::vector<int> busy = {0, 1};
    int prompt = 420, steps = 100, reps = 3, rounds = 1;
    bool fused = true, profile = false;
    bench_host::Options opt(argc, argv,
                            "bench_decoder [--types f32,f16] [--threads 1,8] [--busy 0,1] [--prompt 420] "
                            "[--steps 100] [--reps 3] [--rounds 1] [--fused 1] [--profile 0]");
    while (opt.next()) {
        if (opt.is("--types")) opt.names(types, {"f32", "f16"});
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else if (opt.is("--busy")) opt.counts(busy, 0, bench_host::k_max_busy);
        else if (opt.is("--prompt")) opt.count(prompt, 1, 32768);
        else if (opt.is("--steps")) opt.count(steps, 1, 8192);
        else if (opt.is("--reps")) opt.count(reps);
        else if (opt.is("--rounds")) opt.count(rounds);
        else if (opt.is("--fused")) opt.flag(fused);
        else if (opt.is("--profile")) opt.flag(profile);
        else opt.unknown();
    }
    if (opt.stop()) return opt.status();
    setenv("VOCRIT_NO_REPETITION_GUARD", "1", 1);
    vocrit_log_set(nullptr, nullptr);  // figures only
    const Geometry g;
    const int max_threads = *std::max_element(threads.begin(), threads.end());
    // The bound is the read bandwidth: a step reads every weight once and writes next to nothing.
    const double cp1 = read_probe::bandwidth_gbps(1, false), cpn = read_probe::bandwidth_gbps(max_threads, false);
    const double bw1 = read_probe::bandwidth_gbps(1, true), bwn = read_probe::bandwidth_gbps(max_threads, true);
    std::printf("bandwidth: copy %.1f GB/s on 1 thread, %.1f on %d; read %.1f on 1, %.1f on %d\n", cp1, cpn,
                max_threads, bw1, bwn, max_threads);
    std::printf("bound (read):");
    for (const std::string & t : types) {
        const double mb = (double) step_bytes(g, t == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32) / 1e6;
        std::printf(" %s %.0f MB per step: %.1f ms / %.1f ms;", t.c_str(), mb, mb / bw1, mb / bwn);
    }
    std::printf(" prompt %d, %d steps\n", prompt, steps);
    std::fflush(stdout);

    struct Cell {
        std::string type;
        int busy, thr;
        double token_ms, prefill_ms;
        std::vector<double> moment_ratios;  // every round's x of its own moment's bound
    };
    auto median = [](std::vector<double> v) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        const size_t h = v.size() / 2;
        return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    };
    std::vector<Cell> cells;
    int failed = 0;
    std::printf("%-4s %4s %3s %11s %10s %10s %11s\n", "type", "busy", "thr", "prefill_ms", "ms/token", "worst",
                "compute_ms");
    for (int round = 0; round < rounds; ++round) {
        for (int held : busy) {
            const auto spinners = bench_host::start_spinners(held, true);
            for (int thr : threads) {
                for (const std::string & type : types) {
                    const ggml_type wt = type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
                    CaseResult r;
                    const bench_host::ChildRun run = bench_host::run_in_child(
                        [&] { return run_case(g, wt, thr, prompt, steps, reps, fused, profile); }, r);
                    if (!run || r.status != 0) {
                        std::printf("%-4s %4d %3d  failed (%s)\n", type.c_str(), held, thr,
                                    run ? "the case could not be set up or computed" : run.failure.c_str());
                        std::fflush(stdout);
                        ++failed;
                        continue;
                    }
                    std::printf("%-4s %4d %3d %11.1f %10.2f %10.2f %11.2f\n", type.c_str(), held, thr, r.prefill_ms,
                                r.token_ms, r.token_ms_worst, r.compute_ms);
                    std::vector<double> ratios;
                    for (int k = 0; k < std::min(r.rounds, k_max_rounds); ++k) {
                        const double bound = r.probe_mb / (0.5 * (r.bw_before[k] + r.bw_after[k]));
                        std::printf("     round %d: %.2f ms/token; read %.1f GB/s before, %.1f after (%.0f MB); "
                                    "bound %.1f ms; %.2fx; last step on %d threads\n",
                                    k + 1, r.round_ms[k], r.bw_before[k], r.bw_after[k], r.probe_mb, bound, r.ratio[k],
                                    r.round_threads[k]);
                        ratios.push_back(r.ratio[k]);
                    }
                    std::fflush(stdout);
                    bool seen = false;
                    for (Cell & c : cells) {
                        if (c.type == type && c.busy == held && c.thr == thr) {
                            c.token_ms = std::min(c.token_ms, r.token_ms);
                            c.prefill_ms = std::min(c.prefill_ms, r.prefill_ms);
                            c.moment_ratios.insert(c.moment_ratios.end(), ratios.begin(), ratios.end());
                            seen = true;
                        }
                    }
                    if (!seen) cells.push_back({type, held, thr, r.token_ms, r.prefill_ms, ratios});
                }
            }
            bench_host::stop_spinners(spinners);
        }
    }

    std::printf("\nms per token (x bound; x of the idle figure); busy = cores held by spinning processes\n");
    std::printf("%-4s %4s", "type", "busy");
    for (int thr : threads) std::printf(" %25s", (std::to_string(thr) + " thread(s)").c_str());
    std::printf("\n");
    for (const std::string & type : types) {
        const double mb = (double) step_bytes(g, type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32) / 1e6;
        for (int held : busy) {
            std::printf("%-4s %4d", type.c_str(), held);
            for (int thr : threads) {
                double ms = -1, idle = -1;
                for (const Cell & c : cells) {
                    if (c.type == type && c.thr == thr && c.busy == held) ms = c.token_ms;
                    if (c.type == type && c.thr == thr && c.busy == 0) idle = c.token_ms;
                }
                if (ms < 0) {
                    std::printf(" %25s", "-");
                    continue;
                }
                const double bound = mb / (thr == 1 ? bw1 : bwn);
                char cell[64];
                if (idle > 0) std::snprintf(cell, sizeof cell, "%.2f (%.2fx; %.2f)", ms, ms / bound, idle / ms);
                else std::snprintf(cell, sizeof cell, "%.2f (%.2fx)", ms, ms / bound);
                std::printf(" %25s", cell);
            }
            std::printf("\n");
        }
    }

    std::printf("\nms per token against the bound of its own moment (median over rounds; read probes of the "
                "step's weights right before and after each round, on the step's threads)\n");
    std::printf("%-4s %4s", "type", "busy");
    for (int thr : threads) std::printf(" %25s", (std::to_string(thr) + " thread(s)").c_str());
    std::printf("\n");
    for (const std::string & type : types) {
        for (int held : busy) {
            std::printf("%-4s %4d", type.c_str(), held);
            for (int thr : threads) {
                const Cell * cell = nullptr;
                for (const Cell & c : cells) {
                    if (c.type == type && c.thr == thr && c.busy == held) cell = &c;
                }
                if (cell == nullptr || cell->moment_ratios.empty()) {
                    std::printf(" %25s", "-");
                    continue;
                }
                const auto mm = std::minmax_element(cell->moment_ratios.begin(), cell->moment_ratios.end());
                char text[64];
                std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", median(cell->moment_ratios), *mm.first,
                              *mm.second);
                std::printf(" %25s", text);
            }
            std::printf("\n");
        }
    }
    return bench_host::exit_status(failed);
}
