// bench_products: one large product of the shapes a prompt's or an encoder's projections have,
// a weight row per output value and an input row per token, followed by a residual addition,
// computed two ways on the CPU backend side by side: the engine's (the fused linear node over
// the engine's CPU products, as the recognisers build it) and ggml's own (its product kernel and
// its ADD node, on a backend without the engine's product hook). Weights of the given type
// (f32, f16, q8_0), constant inputs. Figures, never pass/fail.
//
//   bench_products [--shapes 1024x6144x200,3072x1024x200] [--types f16] [--threads 1,8] [--reps 30]
//
// A shape is KxMxN: K columns (the input row's width), M weight rows, N input rows. The two
// ways alternate, one compute each, so that a slow phase of a shared host lands on both; each
// line gives the best and the median time and the median's GFLOP/s (2*K*M*N over it). Which of
// the engine's products runs follows the instruction-set cap (VOCRIT_CPU_ISA) and the product
// switches (VOCRIT_PACKED_PRODUCTS, VOCRIT_BLAS_PRODUCTS); where they leave a shape to ggml, the
// two ways run the same kernel.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "core/backend/backend.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/cpu_products.h"
#include "core/backend/fused_linear.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Shape {
    int64_t k = 0, m = 0, n = 0;
};

bool parse_shape(const std::string & s, Shape & out) {
    long long k = 0, m = 0, n = 0;
    char rest = 0;
    if (std::sscanf(s.c_str(), "%lldx%lldx%lld%c", &k, &m, &n, &rest) != 3) return false;
    out = {k, m, n};
    return k > 0 && m > 0 && n > 0;
}

ggml_type type_of(const std::string & name) {
    return name == "f32" ? GGML_TYPE_F32 : name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
}

// Both ways run on one CPU backend, so on one pool of threads (a second pool's threads, still
// waiting for work after their graph, would take cores from the first): the engine's product
// hook is put on it before each of the engine's computes and taken off before each of ggml's.
// One way of computing the product: its graph and buffer.
struct Way {
    ggml_backend_t cpu = nullptr;  // shared, not owned
    bool engine = false;
    ggml_context * ctx = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    bool fused = false;  // the engine's graph is one node
    ~Way() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

bool make_way(Way & w, ggml_backend_t cpu, bool engine, const Shape & s, ggml_type type) {
    w.cpu = cpu;
    w.engine = engine;
    ggml_init_params ip{};
    ip.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
    ip.no_alloc = true;
    w.ctx = ggml_init(ip);
    if (w.ctx == nullptr) return false;
    ggml_tensor * wt = ggml_new_tensor_2d(w.ctx, type, s.k, s.m);
    ggml_tensor * x = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, s.k, s.n);
    ggml_tensor * r = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, s.m, s.n);
    ggml_tensor * y = nullptr;
    if (engine) {
        vocrit::linear_parts p;
        p.adds[0].t = r;
        p.cpu = true;
        w.fused = vocrit::fused_linear_applies(wt, x, p);
        y = vocrit::fused_linear(w.ctx, wt, x, p);
    } else {
        y = ggml_add(w.ctx, ggml_mul_mat(w.ctx, wt, x), r);
    }
    w.graph = ggml_new_graph(w.ctx);
    ggml_build_forward_expand(w.graph, y);
    w.buf = ggml_backend_alloc_ctx_tensors(w.ctx, w.cpu);
    if (w.buf == nullptr) return false;
    // Weights of order 1/sqrt(K) from a fixed pattern, quantised by ggml where the type asks.
    std::vector<float> wf((size_t) (s.k * s.m));
    for (size_t i = 0; i < wf.size(); ++i) wf[i] = ((float) ((i * 7919) % 1000) / 1000.0f - 0.5f) / 16.0f;
    std::vector<char> wq(ggml_nbytes(wt));
    if (type == GGML_TYPE_F32) {
        std::memcpy(wq.data(), wf.data(), wq.size());
    } else {
        ggml_quantize_chunk(type, wf.data(), wq.data(), 0, s.m, s.k, nullptr);
    }
    ggml_backend_tensor_set(wt, wq.data(), 0, wq.size());
    const std::vector<float> xv((size_t) (s.k * s.n), 0.01f), rv((size_t) (s.m * s.n), 0.5f);
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    ggml_backend_tensor_set(r, rv.data(), 0, ggml_nbytes(r));
    return true;
}

double compute_ms(Way & w) {
    if (w.engine) {
        vocrit::install_cpu_products(w.cpu);
    } else {
        ggml_backend_cpu_set_mul_mat_hook(w.cpu, nullptr, nullptr);
    }
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(w.cpu, w.graph);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char * name, std::vector<double> t, const Shape & s) {
    std::sort(t.begin(), t.end());
    const double med = t[t.size() / 2];
    std::printf("    %-8s best %8.3f  median %8.3f ms  %7.1f GFLOP/s\n", name, t.front(), med,
                2.0 * (double) s.k * (double) s.m * (double) s.n / (med * 1e6));
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> shapes = {"1024x6144x200", "1024x4096x200", "3072x1024x200", "2048x1024x200"};
    std::vector<std::string> types = {"f16"};
    std::vector<int> threads = {1, 8};
    int reps = 30;
    bench_host::Options opt(argc, argv,
                            "bench_products [--shapes KxMxN,...] [--types f32,f16,q8_0] [--threads 1,8] [--reps 30]");
    while (opt.next()) {
        if (opt.is("--shapes")) shapes = bench_host::split(opt.value());
        else if (opt.is("--types")) opt.names(types, {"f32", "f16", "q8_0"});
        else if (opt.is("--reps")) opt.count(reps);
        else if (opt.is("--threads")) opt.counts(threads, 1, bench_host::k_max_threads);
        else opt.unknown();
    }
    std::vector<Shape> parsed;
    for (const std::string & ss : shapes) {
        Shape s;
        if (!parse_shape(ss, s)) {
            opt.reject("--shapes takes KxMxN,... with positive K, M and N, not \"" + ss + "\"");
            break;
        }
        for (const std::string & tn : types) {
            if (s.k % ggml_blck_size(type_of(tn)) != 0) {
                opt.reject("type " + tn + " does not take shape " + ss + " (K a multiple of " +
                           std::to_string(ggml_blck_size(type_of(tn))) + ")");
            }
        }
        parsed.push_back(s);
    }
    if (opt.stop()) return opt.status();
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        std::fprintf(stderr, "bench_products: no CPU backend\n");
        return bench_host::k_exit_failed;
    }
    std::printf("kernels at the %s width; engine's large products: %s\n",
                vocrit::cpu_isa_name(vocrit::kernel_isa()),
                vocrit::blas_products_wanted()     ? "platform BLAS"
                : vocrit::packed_products_wanted() ? "packed"
                                                   : "ggml's own");
    for (size_t si = 0; si < shapes.size(); ++si) {
        const std::string & ss = shapes[si];
        const Shape & s = parsed[si];
        for (const std::string & tn : types) {
            const ggml_type type = type_of(tn);
            for (int thr : threads) {
                ggml_backend_cpu_set_n_threads(cpu, thr);
                Way engine, own;
                if (!make_way(engine, cpu, true, s, type) || !make_way(own, cpu, false, s, type)) {
                    std::fprintf(stderr, "bench_products: could not set up %s %s\n", ss.c_str(), tn.c_str());
                    ggml_backend_free(cpu);
                    return bench_host::k_exit_failed;
                }
                compute_ms(engine);  // warm-up: pages, the pool's threads
                compute_ms(own);
                std::vector<double> te, to;
                for (int r = 0; r < reps; ++r) {
                    te.push_back(compute_ms(engine));
                    to.push_back(compute_ms(own));
                }
                std::printf("  %s %s, %d thread(s)%s\n", ss.c_str(), tn.c_str(), thr,
                            engine.fused ? "" : " (the engine builds ggml's nodes here)");
                report("engine", te, s);
                report("ggml", to, s);
                std::fflush(stdout);
            }
        }
    }
    ggml_backend_free(cpu);
    return bench_host::k_exit_ok;
}
