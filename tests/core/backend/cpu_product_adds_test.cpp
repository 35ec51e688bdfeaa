// A one-row product and the additions that consume it (a bias, then a residual: x + (W a + b))
// run as one pass on the CPU backend, each thread adding to the rows it has just computed. The
// result must be the separate nodes' to the bit: the product's own sums, then one rounded
// addition per node in the nodes' order, on any thread count, F16 and F32 weights, the product
// on either side of each addition. Graphs that must not be fused that way (the product used
// twice, a bias broadcast from one value, a reshape between, a sum written over the product's
// own input) still give the separate nodes' result; a reshape of the bias between the product
// and its addition does not keep them apart. In a chain of two additions the fused pass
// leaves the middle sum unwritten: that shows which graphs were fused.
//
// A layer norm of one row that only such a product reads runs inside the product too: every
// thread normalises the row for itself and goes on with its rows. Again the result must be the
// separate nodes' to the bit, and the normalised row is left unwritten where the norm was
// fused; where the product's sums are written over the norm's input (a residual added in
// place), or the row is read twice, or it is too long, the nodes run apart.
//
// A GELU that alone reads the product's sums runs in the same pass as well, again to the bit
// of the separate nodes, and leaves the sum it replaces unwritten.
//
// A product of many input rows (an encoder's, a prompt's) through the packed products, followed
// by the same additions and GELU (a bias row added to every input row, a residual row per input
// row, also read with a wider row stride), gives the separate nodes' bits on any thread count.
// The products reach ggml through the backend's product hook, which computes one node: the
// additions run as their own nodes (ggml fused them only into its process-wide external product,
// which the engine no longer sets).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/packed_products.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

enum class Form {
    Bias,                // W a + b
    BiasLeft,            // b + W a
    BiasThenResidual,    // x + (W a + b), a decoder layer's form
    ResidualRight,       // (W a + b) + x
    ResidualFirst,       // (x + W a) + b: the product on the right
    InPlaceOnProduct,    // W a + b written over the product
    InPlaceOnResidual,   // x + (W a + b) written over x
    UsedTwice,           // (W a + b) + W a: the product read by two nodes
    BroadcastBias,       // x + (W a + s), s one value for every row
    ReshapeBetween,      // x + (reshape(W a) + b)
    ReshapedBias,        // x + (W a + reshape(B)), B the bias as a one-row table
    IntoProductInput,    // a[0..m) + (W a + b) written over a: the product's input
};

struct FormCase {
    const char * name;
    Form form;
    bool two_adds;      // a chain of two additions (a middle sum)
    bool chain_fused;   // both fused into the product: the middle sum left unwritten
};

struct Shape {
    int64_t k, m;  // weight [k, m]
};

constexpr uint32_t kSentinel = 0x7fc0beefu;  // a quiet NaN the graph never computes

float sentinel() {
    float f;
    std::memcpy(&f, &kSentinel, sizeof f);
    return f;
}

void set(ggml_tensor * t, const std::vector<float> & v) {
    if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), static_cast<int64_t>(v.size()));
    } else {
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    }
}

std::vector<float> get(const ggml_tensor * t) {
    const auto * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_nelements(t));
}

struct Operands {
    std::vector<float> w, a, b, x;
    float s;
};

// Inputs whose sums depend on the order of the additions: residuals a thousand times the
// bias, so that (y + b) + x and y + (b + x) differ in many rows.
Operands operands(const Shape & sh, uint32_t seed) {
    Operands o;
    o.w = vocrit::testing::random_floats(static_cast<size_t>(sh.k * sh.m), seed, 1.0f);
    o.a = vocrit::testing::random_floats(static_cast<size_t>(sh.k), seed + 1, 1.0f);
    o.b = vocrit::testing::random_floats(static_cast<size_t>(sh.m), seed + 2, 0.01f);
    o.x = vocrit::testing::random_floats(static_cast<size_t>(sh.m), seed + 3, 10.0f);
    o.s = 0.37f;
    return o;
}

ggml_context * new_context() {
    ggml_init_params ip = {};
    ip.mem_size = size_t{64} << 20;
    return ggml_init(ip);
}

// The product alone, one thread: the sums the additions start from.
std::vector<float> product_alone(ggml_backend_t cpu, ggml_type type, const Shape & sh, const Operands & o) {
    ggml_context * ctx = new_context();
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, sh.k, sh.m);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    set(w, o.w);
    set(a, o.a);
    ggml_tensor * y = ggml_mul_mat(ctx, w, a);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_cpu_set_n_threads(cpu, 1);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out = get(y);
    ggml_free(ctx);
    return out;
}

// What the separate nodes give: each addition one rounding, in the nodes' order.
void expected(Form form, const std::vector<float> & y, const Operands & o, std::vector<float> * mid,
              std::vector<float> * out) {
    const size_t m = y.size();
    mid->assign(m, 0.0f);
    out->assign(m, 0.0f);
    for (size_t r = 0; r < m; ++r) {
        float & t = (*mid)[r];
        float & z = (*out)[r];
        switch (form) {
            case Form::Bias:
            case Form::InPlaceOnProduct: z = y[r] + o.b[r]; break;
            case Form::BiasLeft: z = o.b[r] + y[r]; break;
            case Form::BiasThenResidual:
            case Form::InPlaceOnResidual:
            case Form::ReshapeBetween:
            case Form::ReshapedBias: t = y[r] + o.b[r]; z = o.x[r] + t; break;
            case Form::ResidualRight: t = y[r] + o.b[r]; z = t + o.x[r]; break;
            case Form::ResidualFirst: t = o.x[r] + y[r]; z = t + o.b[r]; break;
            case Form::UsedTwice: t = y[r] + o.b[r]; z = t + y[r]; break;
            case Form::BroadcastBias: t = y[r] + o.s; z = o.x[r] + t; break;
            case Form::IntoProductInput: t = y[r] + o.b[r]; z = o.a[r] + t; break;
        }
    }
}

struct Result {
    std::vector<float> mid, out;
};

Result run(ggml_backend_t cpu, ggml_type type, const Shape & sh, const Operands & o, Form form, int threads) {
    ggml_context * ctx = new_context();
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, sh.k, sh.m);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    ggml_tensor * b = form == Form::ReshapedBias ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.m, 1)
                                                 : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    ggml_tensor * s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    set(w, o.w);
    set(a, o.a);
    set(b, o.b);
    set(x, o.x);
    set(s, {o.s});
    ggml_tensor * y = ggml_mul_mat(ctx, w, a);
    ggml_tensor * mid = nullptr;
    ggml_tensor * out = nullptr;
    switch (form) {
        case Form::Bias: out = ggml_add(ctx, y, b); break;
        case Form::BiasLeft: out = ggml_add(ctx, b, y); break;
        case Form::BiasThenResidual: mid = ggml_add(ctx, y, b); out = ggml_add(ctx, x, mid); break;
        case Form::ResidualRight: mid = ggml_add(ctx, y, b); out = ggml_add(ctx, mid, x); break;
        case Form::ResidualFirst: mid = ggml_add(ctx, x, y); out = ggml_add(ctx, mid, b); break;
        case Form::InPlaceOnProduct: out = ggml_add_inplace(ctx, y, b); break;
        case Form::InPlaceOnResidual: mid = ggml_add(ctx, y, b); out = ggml_add_inplace(ctx, x, mid); break;
        case Form::UsedTwice: mid = ggml_add(ctx, y, b); out = ggml_add(ctx, mid, y); break;
        case Form::BroadcastBias: mid = ggml_add(ctx, y, s); out = ggml_add(ctx, x, mid); break;
        case Form::ReshapeBetween:
            mid = ggml_add(ctx, ggml_reshape_1d(ctx, y, sh.m), b);
            out = ggml_add(ctx, x, mid);
            break;
        case Form::IntoProductInput:
            mid = ggml_add(ctx, y, b);
            out = ggml_add_inplace(ctx, ggml_view_1d(ctx, a, sh.m, 0), mid);
            break;
        case Form::ReshapedBias:
            // The reshape lies between the product and its addition in the graph's order.
            mid = ggml_add(ctx, y, ggml_reshape_1d(ctx, b, sh.m));
            out = ggml_add(ctx, x, mid);
            break;
    }
    if (mid != nullptr) {
        set(mid, std::vector<float>(static_cast<size_t>(sh.m), sentinel()));
    }
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    Result r;
    if (mid != nullptr) r.mid = get(mid);
    r.out = get(out);
    ggml_free(ctx);
    return r;
}

bool same_bits(const std::vector<float> & p, const std::vector<float> & q) {
    return p.size() == q.size() && std::memcmp(p.data(), q.data(), p.size() * sizeof(float)) == 0;
}

TEST(CpuProductAdds, FusedAdditionsGiveTheSeparateNodesBitForBit) {
    const FormCase forms[] = {
        {"bias", Form::Bias, false, false},
        {"bias on the left", Form::BiasLeft, false, false},
        {"bias then residual", Form::BiasThenResidual, true, true},
        {"residual on the right", Form::ResidualRight, true, true},
        {"residual first, then bias", Form::ResidualFirst, true, true},
        {"in place on the product", Form::InPlaceOnProduct, false, false},
        {"in place on the residual", Form::InPlaceOnResidual, true, true},
        {"product used twice", Form::UsedTwice, true, false},
        {"bias broadcast from one value", Form::BroadcastBias, true, false},
        {"a reshape between", Form::ReshapeBetween, true, false},
        {"the bias reshaped between", Form::ReshapedBias, true, true},
        {"sum written over the product's input", Form::IntoProductInput, true, false},
    };
    const Shape shapes[] = {
        {512, 512},    // a decoder's attention output
        {2048, 512},   // a feed-forward down projection
        {512, 2048},   // an up projection: many blocks of rows
        {100, 1031},   // rows in groups of four with three left over, a short last block
        {37, 5},       // fewer rows than threads
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    uint32_t seed = 11;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const Shape & sh : shapes) {
            const Operands o = operands(sh, seed += 10);
            const std::vector<float> y = product_alone(cpu, type, sh, o);
            for (const FormCase & f : forms) {
                if (f.form == Form::IntoProductInput && sh.m > sh.k) continue;
                SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " k " << sh.k << " m " << sh.m << ": "
                                                << f.name);
                std::vector<float> mid, want;
                expected(f.form, y, o, &mid, &want);
                for (const int threads : {1, 3, 8}) {
                    // A thread that wrote where another still reads shows only now and then.
                    for (int rep = 0; rep < (threads > 1 ? 4 : 1); ++rep) {
                        const Result got = run(cpu, type, sh, o, f.form, threads);
                        ASSERT_TRUE(same_bits(got.out, want)) << threads << " threads, repetition " << rep;
                        if (f.two_adds) {
                            const std::vector<float> untouched(mid.size(), sentinel());
                            ASSERT_TRUE(same_bits(got.mid, f.chain_fused ? untouched : mid))
                                << threads << " threads: the middle sum " << (f.chain_fused ? "written" : "wrong");
                        }
                    }
                }
            }
        }
    }
    ggml_backend_free(cpu);
}

enum class NormForm {
    WithShift,           // W (norm(x) g + beta) + b
    NoShift,             // W (norm(x) g) + b
    NoAdds,              // W (norm(x) g + beta)
    ResidualInPlace,     // x + (W (norm(x) g + beta) + b) written over x: the norm's input
    NormReadTwice,       // W h + b, and h read by another node
};

struct NormCase {
    const char * name;
    NormForm form;
    bool fused;  // the normalised row left unwritten
};

// A fused graph's result and the node the fused pass skips (preset to the sentinel).
struct SkipRun {
    std::vector<float> skipped, out;
};

// Computes the graph of `out` (and `other`) on `threads` threads, `skipped` preset to the
// sentinel (with `apart` a graph output, which keeps the nodes around it apart), and frees ctx.
SkipRun compute_and_free(ggml_backend_t cpu, ggml_context * ctx, ggml_tensor * skipped, ggml_tensor * out,
                         ggml_tensor * other, int threads, bool apart) {
    if (apart) ggml_set_output(skipped);
    set(skipped, std::vector<float>(static_cast<size_t>(ggml_nelements(skipped)), sentinel()));
    ggml_cgraph * gr = ggml_new_graph(ctx);
    ggml_build_forward_expand(gr, out);
    if (other != nullptr) ggml_build_forward_expand(gr, other);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gr), GGML_STATUS_SUCCESS);
    SkipRun r{get(skipped), get(out)};
    ggml_free(ctx);
    return r;
}

// run(threads, apart) on 1, 3 and 8 threads against run(1, true), the nodes kept apart: the
// result to the bit, and the skipped node left unwritten when `fused`, else as apart.
template <class Run>
void expect_like_apart(Run run, bool fused, bool check_skipped, const char * skipped_name) {
    const SkipRun want = run(1, true);
    for (const int threads : {1, 3, 8}) {
        // A thread that wrote where another still reads shows only now and then.
        for (int rep = 0; rep < (threads > 1 ? 4 : 1); ++rep) {
            const SkipRun got = run(threads, false);
            ASSERT_TRUE(same_bits(got.out, want.out)) << threads << " threads, repetition " << rep;
            if (!check_skipped) continue;
            const std::vector<float> untouched(want.skipped.size(), sentinel());
            ASSERT_TRUE(same_bits(got.skipped, fused ? untouched : want.skipped))
                << threads << " threads: " << skipped_name << (fused ? " written" : " wrong");
        }
    }
}

// The graph of `form`; with `apart` the normalised row is a graph output, which keeps every
// node apart (the reference).
SkipRun run_norm(ggml_backend_t cpu, ggml_type type, const Shape & sh, const Operands & o, NormForm form,
                 int threads, bool apart) {
    ggml_context * ctx = new_context();
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, sh.k, sh.m);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    ggml_tensor * g = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    ggml_tensor * beta = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    set(w, o.w);
    set(x, o.a);
    std::vector<float> gv(o.a.size()), betav(o.a.size());
    for (size_t i = 0; i < gv.size(); ++i) {
        gv[i] = 1.0f + 0.5f * o.a[(i * 7) % o.a.size()];
        betav[i] = 0.1f * o.a[(i * 13) % o.a.size()];
    }
    set(g, gv);
    set(beta, betav);
    set(b, o.b);
    ggml_tensor * h = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), g);
    if (form != NormForm::NoShift) h = ggml_add(ctx, h, beta);
    ggml_tensor * y = ggml_mul_mat(ctx, w, h);
    ggml_tensor * out = form == NormForm::NoAdds ? y : ggml_add(ctx, y, b);
    if (form == NormForm::ResidualInPlace) out = ggml_add_inplace(ctx, x, out);
    ggml_tensor * other = form == NormForm::NormReadTwice ? ggml_scale(ctx, h, 2.0f) : nullptr;
    return compute_and_free(cpu, ctx, h, out, other, threads, apart);
}

TEST(CpuProductAdds, LayerNormRunInsideTheProductGivesTheSeparateNodesBitForBit) {
    const NormCase forms[] = {
        {"norm with shift, bias", NormForm::WithShift, true},
        {"norm without shift, bias", NormForm::NoShift, true},
        {"norm, no additions", NormForm::NoAdds, true},
        {"residual written over the norm's input", NormForm::ResidualInPlace, false},
        {"normalised row read twice", NormForm::NormReadTwice, false},
    };
    const Shape shapes[] = {
        {512, 512},    // a decoder's self-attention output
        {512, 1536},   // a fused q, k, v projection
        {768, 3072},   // a feed-forward up projection
        {100, 1031},   // rows in groups of four with three left over
        {37, 5},       // fewer rows than threads
        {5000, 8},     // a row longer than the fused pass normalises
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    uint32_t seed = 501;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const Shape & sh : shapes) {
            const Operands o = operands(sh, seed += 10);
            for (const NormCase & f : forms) {
                if (f.form == NormForm::ResidualInPlace && sh.m != sh.k) continue;
                const bool fused = f.fused && sh.k <= 4096;
                SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " k " << sh.k << " m " << sh.m << ": "
                                                << f.name);
                expect_like_apart([&](int threads, bool apart) { return run_norm(cpu, type, sh, o, f.form, threads, apart); },
                                  fused, true, "the normalised row");
            }
        }
    }
    ggml_backend_free(cpu);
}

enum class GeluForm {
    Bias,              // gelu(W a + b)
    BiasInPlace,       // gelu(W a + b) written over the sum
    BiasThenResidual,  // gelu(x + (W a + b))
    AfterNorm,         // gelu(W (norm(a) g) + b): a feed-forward's first half
    SumReadTwice,      // gelu(W a + b), and the sum read by another node
};

struct GeluCase {
    const char * name;
    GeluForm form;
    bool fused;  // the sum left unwritten
};

// The graph of `form`; with `apart` the sum is a graph output, which keeps the GELU apart.
SkipRun run_gelu(ggml_backend_t cpu, ggml_type type, const Shape & sh, const Operands & o, GeluForm form,
                 int threads, bool apart) {
    ggml_context * ctx = new_context();
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, sh.k, sh.m);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    set(w, o.w);
    set(a, o.a);
    set(b, o.b);
    set(x, o.x);
    ggml_tensor * in = a;
    if (form == GeluForm::AfterNorm) in = ggml_mul(ctx, ggml_norm(ctx, a, 1e-5f), a);
    ggml_tensor * sum = ggml_add(ctx, ggml_mul_mat(ctx, w, in), b);
    if (form == GeluForm::BiasThenResidual) sum = ggml_add(ctx, x, sum);
    ggml_tensor * out = form == GeluForm::BiasInPlace ? ggml_gelu_erf_inplace(ctx, sum) : ggml_gelu_erf(ctx, sum);
    ggml_tensor * other = form == GeluForm::SumReadTwice ? ggml_scale(ctx, sum, 2.0f) : nullptr;
    return compute_and_free(cpu, ctx, sum, out, other, threads, apart);
}

TEST(CpuProductAdds, GeluAfterTheSumsGivesTheSeparateNodesBitForBit) {
    const GeluCase forms[] = {
        {"bias", GeluForm::Bias, true},
        {"bias, in place", GeluForm::BiasInPlace, false},
        {"bias then residual", GeluForm::BiasThenResidual, true},
        {"after a layer norm", GeluForm::AfterNorm, true},
        {"sum read twice", GeluForm::SumReadTwice, false},
    };
    const Shape shapes[] = {
        {512, 2048},  // a feed-forward up projection
        {768, 3072},
        {100, 1031},  // rows in groups of four with three left over, pieces of 64 with a tail
        {37, 5},      // fewer rows than threads
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    uint32_t seed = 901;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const Shape & sh : shapes) {
            const Operands o = operands(sh, seed += 10);
            for (const GeluCase & f : forms) {
                SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " k " << sh.k << " m " << sh.m << ": "
                                                << f.name);
                // In place, the sum is the result.
                expect_like_apart([&](int threads, bool apart) { return run_gelu(cpu, type, sh, o, f.form, threads, apart); },
                                  f.fused, f.form != GeluForm::BiasInPlace, "the sum");
            }
        }
    }
    ggml_backend_free(cpu);
}

enum class RowsForm {
    Bias,                // W a + b, b added to every input row
    BiasThenResidual,    // x + (W a + b): an encoder layer's output projection
    ResidualFirst,       // (x + W a) + b: the product on the right
    PaddedResidual,      // x + (W a + b), x read with a wider row stride
    ReshapedBias,        // x + (W a + reshape(B)), B the bias as a one-row table
    InPlaceOnProduct,    // W a + b written over the product
    InPlaceOnResidual,   // x + (W a + b) written over x
    BiasGelu,            // gelu(W a + b): a feed-forward's first half
    ResidualGelu,        // gelu(x + (W a + b))
    IntoProductInput,    // a + (W a + b) written over a: the product's input
    SumReadTwice,        // x + (W a + b), and the sum read by another node
};

struct RowsCase {
    const char * name;
    RowsForm form;
    bool fused;  // a pass that takes the additions may leave the node before the last one unwritten
};

struct RowsShape {
    int64_t k, m, n;  // weight [k, m], input [k, n]
};

// The graph of `form` over n input rows; `skipped` is the node the fused pass leaves unwritten
// (the product itself where one addition alone follows it: that one is always written).
SkipRun run_rows(ggml_backend_t cpu, ggml_type type, const RowsShape & sh, uint32_t seed, RowsForm form, int threads,
                 bool apart) {
    ggml_context * ctx = new_context();
    const int64_t pad = form == RowsForm::PaddedResidual ? 5 : 0;
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, sh.k, sh.m);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.k, sh.n);
    ggml_tensor * b = form == RowsForm::ReshapedBias ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.m, 1)
                                                     : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    ggml_tensor * xs = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.m + pad, sh.n);
    set(w, vocrit::testing::random_floats(static_cast<size_t>(sh.k * sh.m), seed, 1.0f));
    set(a, vocrit::testing::random_floats(static_cast<size_t>(sh.k * sh.n), seed + 1, 1.0f));
    set(b, vocrit::testing::random_floats(static_cast<size_t>(sh.m), seed + 2, 0.01f));
    set(xs, vocrit::testing::random_floats(static_cast<size_t>((sh.m + pad) * sh.n), seed + 3, 10.0f));
    ggml_tensor * x = ggml_view_2d(ctx, xs, sh.m, sh.n, xs->nb[1], 0);
    ggml_tensor * y = ggml_mul_mat(ctx, w, a);
    ggml_tensor * skipped = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * other = nullptr;
    switch (form) {
        case RowsForm::Bias: skipped = y; out = ggml_add(ctx, y, b); break;
        case RowsForm::InPlaceOnProduct: skipped = y; out = ggml_add_inplace(ctx, y, b); break;
        case RowsForm::BiasThenResidual:
        case RowsForm::PaddedResidual:
        case RowsForm::SumReadTwice:
            skipped = ggml_add(ctx, y, b);
            out = ggml_add(ctx, x, skipped);
            if (form == RowsForm::SumReadTwice) other = ggml_scale(ctx, skipped, 2.0f);
            break;
        case RowsForm::ReshapedBias:
            skipped = ggml_add(ctx, y, ggml_reshape_1d(ctx, b, sh.m));
            out = ggml_add(ctx, x, skipped);
            break;
        case RowsForm::ResidualFirst: skipped = ggml_add(ctx, x, y); out = ggml_add(ctx, skipped, b); break;
        case RowsForm::InPlaceOnResidual: skipped = ggml_add(ctx, y, b); out = ggml_add_inplace(ctx, x, skipped); break;
        case RowsForm::BiasGelu: skipped = ggml_add(ctx, y, b); out = ggml_gelu_erf(ctx, skipped); break;
        case RowsForm::ResidualGelu:
            skipped = ggml_add(ctx, x, ggml_add(ctx, y, b));
            out = ggml_gelu_erf(ctx, skipped);
            break;
        case RowsForm::IntoProductInput:
            skipped = ggml_add(ctx, y, b);
            out = ggml_add_inplace(ctx, ggml_view_2d(ctx, a, sh.m, sh.n, a->nb[1], 0), skipped);
            break;
    }
    return compute_and_free(cpu, ctx, skipped, out, other, threads, apart);
}

TEST(CpuProductAdds, ManyRowProductAndItsAdditionsGiveTheSeparateNodesBits) {
    if (!vocrit::packed_products_available()) GTEST_SKIP() << "no 16-lane vector units on this CPU";
    const RowsCase forms[] = {
        {"bias", RowsForm::Bias, false},
        {"in place on the product", RowsForm::InPlaceOnProduct, false},
        {"bias then residual", RowsForm::BiasThenResidual, true},
        {"residual first, then bias", RowsForm::ResidualFirst, true},
        {"residual with a wider row stride", RowsForm::PaddedResidual, true},
        {"the bias reshaped between", RowsForm::ReshapedBias, true},
        {"in place on the residual", RowsForm::InPlaceOnResidual, true},
        {"bias, GELU", RowsForm::BiasGelu, true},
        {"bias, residual, GELU", RowsForm::ResidualGelu, true},
        {"sum written over the product's input", RowsForm::IntoProductInput, false},
        {"sum read twice", RowsForm::SumReadTwice, false},
    };
    const RowsShape shapes[] = {
        {256, 384, 300},  // blocks of 128 input rows on one thread, the last one longer
        {192, 200, 130},  // weight rows not a multiple of a block, one block of input rows
        {512, 512, 4},    // a prompt's few rows
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    unsetenv("VOCRIT_BLAS_PRODUCTS");
    unsetenv("VOCRIT_PACKED_PRODUCTS");
    vocrit::install_cpu_products(cpu);
    uint32_t seed = 1301;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const RowsShape & sh : shapes) {
            seed += 10;
            for (const RowsCase & f : forms) {
                if (f.form == RowsForm::IntoProductInput && sh.m > sh.k) continue;
                SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " k " << sh.k << " m " << sh.m << " n "
                                                << sh.n << ": " << f.name);
                expect_like_apart(
                    [&](int threads, bool apart) { return run_rows(cpu, type, sh, seed, f.form, threads, apart); },
                    false, f.form != RowsForm::Bias && f.form != RowsForm::InPlaceOnProduct,
                    "the sum before the last node");
            }
        }
    }
    ggml_backend_free(cpu);
}

}  // namespace
