// The fused linear node (core/backend/fused_linear.h) against ggml's separate nodes, to the bit:
// a product (one input row: a decoding step; many: an encoder, a prompt) with a bias and a
// residual after it (either operand side, a residual with a wider row stride, a bias reshaped
// from a table), a GELU after those, a layer norm before a one-row product (with and without its
// shift), on 1, 3 and 8 threads, F16 and F32 weights. The separate nodes are computed with every
// intermediate a graph output, so nothing is fused between them. Forms the node does not take
// (a bias broadcast from one value, a value per input row broadcast over it, a norm row longer than the
// node's buffer, a weight whose data is not in the CPU's memory) get ggml's nodes from
// fused_linear, with the same result. The node's own row operations (the GELU, the norm's row)
// are checked against ggml's nodes over values that reach every branch. The row operations give
// ggml's bits at the width ggml was built for (AVX-512 and AVX2 forms differ in their last
// bits); at another width (VOCRIT_CPU_ISA below the build's) they are held to rounding instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/cpu_products.h"
#include "core/backend/cpu_row_ops.h"
#include "core/backend/cpu_threads.h"
#include "core/backend/fused_linear.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"
#include "support/host_tensor.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using vocrit::linear_parts;

void set(ggml_tensor * t, const std::vector<float> & v) { test_support::set_host_values(t, v); }

std::vector<float> get(const ggml_tensor * t) {
    const auto * p = static_cast<const float *>(t->data);
    std::vector<float> out;
    for (int64_t j = 0; j < t->ne[1]; ++j) {
        const auto * row = reinterpret_cast<const float *>(reinterpret_cast<const char *>(p) + j * t->nb[1]);
        out.insert(out.end(), row, row + t->ne[0]);
    }
    return out;
}

bool same_bits(const std::vector<float> & p, const std::vector<float> & q) {
    return p.size() == q.size() && std::memcmp(p.data(), q.data(), p.size() * sizeof(float)) == 0;
}

// Whether the engine's kernels run at the width ggml's own nodes were built for, where the row
// operations give ggml's bits.
bool at_ggml_width() {
    vocrit::cpu_isa built = vocrit::cpu_isa::none;
    if (ggml_cpu_has_avx512() != 0) {
        built = vocrit::cpu_isa::avx512;
    } else if (ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0) {
        built = vocrit::cpu_isa::avx2;
    }
    return vocrit::kernel_isa() == built;
}

// got against want: bit for bit when `exact`, else each value within a rounding's reach of the
// row's scale (the largest value, at least 1).
::testing::AssertionResult agrees(const std::vector<float> & got, const std::vector<float> & want, bool exact) {
    if (exact) {
        return same_bits(got, want) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "bits differ";
    }
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    float scale = 1.0f;
    for (float v : want) scale = std::isfinite(v) ? std::max(scale, std::fabs(v)) : scale;
    for (size_t i = 0; i < got.size(); ++i) {
        const bool same_special = (std::isnan(got[i]) && std::isnan(want[i])) || got[i] == want[i];
        if (!same_special && !(std::fabs(got[i] - want[i]) <= 1e-5f * scale)) {
            return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " against " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

ggml_context * new_context(size_t mb = 64) {
    ggml_init_params ip = {};
    ip.mem_size = mb << 20;
    return ggml_init(ip);
}

// Every node of the graph of `out` an output: ggml's CPU backend then fuses none of them.
void keep_apart(ggml_cgraph * g) {
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) ggml_set_output(ggml_graph_node(g, i));
}

std::vector<float> compute(ggml_backend_t cpu, ggml_context * ctx, ggml_tensor * out, int threads, bool apart) {
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    if (apart) keep_apart(g);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    return get(out);
}

class FusedLinear : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("VOCRIT_BLAS_PRODUCTS");
        unsetenv("VOCRIT_PACKED_PRODUCTS");
        cpu_ = ggml_backend_cpu_init();
        ASSERT_NE(cpu_, nullptr);
        vocrit::install_cpu_products(cpu_);
        vocrit::install_thread_hook(cpu_, nullptr);  // the engine's floating-point mode, as on its backends
    }
    void TearDown() override { ggml_backend_free(cpu_); }
    ggml_backend_t cpu_ = nullptr;
};

enum class Form {
    Bias,              // W a + b
    BiasLeft,          // b + W a
    BiasThenResidual,  // x + (W a + b): a layer's output projection
    ResidualRight,     // (W a + b) + x
    ResidualFirst,     // (x + W a) + b
    PaddedResidual,    // x + (W a + b), x read with a wider row stride
    ReshapedBias,      // x + (W a + reshape(B)), B the bias as a one-row table
    BiasGelu,          // gelu(W a + b): a feed-forward's first half
    ResidualGelu,      // gelu(x + (W a + b))
    Norm,              // W (norm(a) g + beta)
    NormBias,          // W (norm(a) g + beta) + b
    NormNoShiftBias,   // W (norm(a) g) + b
    NormBiasGelu,      // gelu(W (norm(a) g + beta) + b)
    NormResidual,      // x + (W (norm(a) g + beta) + b)
    BiasSilu,          // silu(W a + b)
    NormBiasSilu,      // silu(W (norm(a) g + beta) + b): a one-frame feed-forward's first half
    HalfResidual,      // x + 0.5 (W a + b): a macaron feed-forward's second half
    HalfNoBias,        // x + 0.5 W a
    ScalarBias,        // x + (W a + s), s one value for every row: not taken
    RowValues,         // (W a + b) + c, c one value per input row: not taken
};

struct FormCase {
    const char * name;
    Form form;
    bool fused_one_row;  // fused_linear builds the node for one input row
    bool fused_rows;     // ... for many
};

struct Shape {
    int64_t k, m, n;  // weight [k, m], input [k, n]
};

// The operands of one graph, in a context of their own.
struct Graph {
    ggml_context * ctx;
    ggml_tensor *w, *a, *b, *table, *x, *xs, *c, *s, *g, *beta;
};

Graph operands(ggml_type type, const Shape & sh, uint32_t seed) {
    Graph o{};
    o.ctx = new_context(size_t{16} + static_cast<size_t>(sh.k * sh.m * 4 + sh.k * sh.n * 8 + sh.m * sh.n * 40) / (1 << 20));
    ggml_context * ctx = o.ctx;
    o.w = ggml_new_tensor_2d(ctx, type, sh.k, sh.m);
    o.a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.k, sh.n);
    o.b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.m);
    o.table = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.m, 1);
    o.xs = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.m + 5, sh.n);
    o.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.m, sh.n);
    o.c = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, sh.n);
    o.s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    o.g = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    o.beta = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    using vocrit::testing::random_floats;
    set(o.w, random_floats(static_cast<size_t>(sh.k * sh.m), seed, 1.0f));
    set(o.a, random_floats(static_cast<size_t>(sh.k * sh.n), seed + 1, 1.0f));
    // Residuals a thousand times the bias: (y + b) + x and y + (b + x) differ in many places.
    set(o.b, random_floats(static_cast<size_t>(sh.m), seed + 2, 0.01f));
    set(o.table, random_floats(static_cast<size_t>(sh.m), seed + 2, 0.01f));
    set(o.xs, random_floats(static_cast<size_t>((sh.m + 5) * sh.n), seed + 3, 10.0f));
    set(o.x, random_floats(static_cast<size_t>(sh.m * sh.n), seed + 3, 10.0f));
    set(o.c, random_floats(static_cast<size_t>(sh.n), seed + 6, 10.0f));
    set(o.s, {0.37f});
    std::vector<float> g = random_floats(static_cast<size_t>(sh.k), seed + 4, 0.5f);
    for (float & v : g) v += 1.0f;
    set(o.g, g);
    set(o.beta, random_floats(static_cast<size_t>(sh.k), seed + 5, 0.1f));
    return o;
}

// The parts of `form` over the operands.
linear_parts parts_of(const Graph & o, Form form, ggml_context * ctx) {
    linear_parts p;
    p.cpu = true;
    ggml_tensor * x = o.x;
    switch (form) {
        case Form::Bias: p.adds[0] = {o.b, true}; break;
        case Form::BiasLeft: p.adds[0] = {o.b, false}; break;
        case Form::BiasThenResidual: p.adds[0] = {o.b, true}; p.adds[1] = {x, false}; break;
        case Form::ResidualRight: p.adds[0] = {o.b, true}; p.adds[1] = {x, true}; break;
        case Form::ResidualFirst: p.adds[0] = {x, false}; p.adds[1] = {o.b, true}; break;
        case Form::PaddedResidual:
            p.adds[0] = {o.b, true};
            p.adds[1] = {ggml_view_2d(ctx, o.xs, o.x->ne[0], o.x->ne[1], o.xs->nb[1], 0), false};
            break;
        case Form::ReshapedBias:
            p.adds[0] = {ggml_reshape_1d(ctx, o.table, o.table->ne[0]), true};
            p.adds[1] = {x, false};
            break;
        case Form::BiasGelu: p.adds[0] = {o.b, true}; p.gelu = true; break;
        case Form::ResidualGelu: p.adds[0] = {o.b, true}; p.adds[1] = {x, false}; p.gelu = true; break;
        case Form::Norm: p.norm_w = o.g; p.norm_b = o.beta; break;
        case Form::NormBias: p.norm_w = o.g; p.norm_b = o.beta; p.adds[0] = {o.b, true}; break;
        case Form::NormNoShiftBias: p.norm_w = o.g; p.adds[0] = {o.b, true}; break;
        case Form::NormBiasGelu:
            p.norm_w = o.g;
            p.norm_b = o.beta;
            p.adds[0] = {o.b, true};
            p.gelu = true;
            break;
        case Form::BiasSilu: p.adds[0] = {o.b, true}; p.silu = true; break;
        case Form::NormBiasSilu:
            p.norm_w = o.g;
            p.norm_b = o.beta;
            p.adds[0] = {o.b, true};
            p.silu = true;
            break;
        case Form::NormResidual:
            p.norm_w = o.g;
            p.norm_b = o.beta;
            p.adds[0] = {o.b, true};
            p.adds[1] = {x, false};
            break;
        case Form::HalfResidual: p.adds[0] = {o.b, true}; p.adds[1] = {x, false}; p.halve = true; break;
        case Form::HalfNoBias: p.adds[0] = {x, false}; p.halve = true; break;
        case Form::ScalarBias: p.adds[0] = {o.s, true}; p.adds[1] = {x, false}; break;
        case Form::RowValues: p.adds[0] = {o.b, true}; p.adds[1] = {o.c, true}; break;
    }
    return p;
}

// ggml's nodes for the parts, written out here (not through fused_linear).
ggml_tensor * separate(ggml_context * ctx, ggml_tensor * w, ggml_tensor * a, const linear_parts & p) {
    if (p.norm_w != nullptr) {
        a = ggml_mul(ctx, ggml_norm(ctx, a, p.norm_eps), p.norm_w);
        if (p.norm_b != nullptr) a = ggml_add(ctx, a, p.norm_b);
    }
    ggml_tensor * y = ggml_mul_mat(ctx, w, a);
    for (const auto & add : p.adds) {
        if (add.t == nullptr) break;
        if (p.halve && (&add == &p.adds[1] || p.adds[1].t == nullptr)) y = ggml_scale(ctx, y, 0.5f);
        y = add.sum_first ? ggml_add(ctx, y, add.t) : ggml_add(ctx, add.t, y);
    }
    return p.gelu ? ggml_gelu_erf(ctx, y) : p.silu ? ggml_silu(ctx, y) : y;
}

TEST_F(FusedLinear, GivesTheSeparateNodesBitForBit) {
    const FormCase forms[] = {
        {"bias", Form::Bias, true, true},
        {"bias on the left", Form::BiasLeft, true, true},
        {"bias then residual", Form::BiasThenResidual, true, true},
        {"residual on the right", Form::ResidualRight, true, true},
        {"residual first, then bias", Form::ResidualFirst, true, true},
        {"residual with a wider row stride", Form::PaddedResidual, true, true},
        {"the bias reshaped from a table", Form::ReshapedBias, true, true},
        {"bias, GELU", Form::BiasGelu, true, true},
        {"bias, residual, GELU", Form::ResidualGelu, true, true},
        {"norm", Form::Norm, true, false},
        {"norm, bias", Form::NormBias, true, true},
        {"norm without shift, bias", Form::NormNoShiftBias, true, true},
        {"norm, bias, GELU", Form::NormBiasGelu, true, true},
        {"bias, SiLU", Form::BiasSilu, true, true},
        {"norm, bias, SiLU", Form::NormBiasSilu, true, true},
        {"norm, bias, residual", Form::NormResidual, true, true},
        {"bias, half, residual", Form::HalfResidual, true, true},
        {"half, residual", Form::HalfNoBias, true, true},
        {"bias broadcast from one value", Form::ScalarBias, false, false},
        {"a value per input row", Form::RowValues, false, false},
    };
    const Shape one_row[] = {
        {512, 512, 1},   // a decoder's attention output
        {512, 2048, 1},  // an up projection: many blocks of rows
        {100, 1031, 1},  // rows in groups of four with three left over, a short last block
        {37, 5, 1},      // fewer rows than threads
        {5000, 8, 1},    // a row longer than the node's norm buffer
    };
    const Shape many_rows[] = {
        {256, 384, 300},  // blocks of 128 input rows on one thread, the last one longer
        {192, 200, 130},  // weight rows not a multiple of a block, one block of input rows
        {512, 512, 4},    // a prompt's few rows
    };
    const bool row_ops = vocrit::cpu_rows::row_ops_available();
    uint32_t seed = 11;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const bool rows : {false, true}) {
            for (const Shape & sh : rows ? std::vector<Shape>(std::begin(many_rows), std::end(many_rows))
                                         : std::vector<Shape>(std::begin(one_row), std::end(one_row))) {
                seed += 10;
                for (const FormCase & f : forms) {
                    // ggml adds a row to many only on the right.
                    if (rows && f.form == Form::BiasLeft) continue;
                    SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " k " << sh.k << " m " << sh.m
                                                    << " n " << sh.n << ": " << f.name);
                    const bool norm = (f.form >= Form::Norm && f.form <= Form::NormResidual) ||
                                      f.form == Form::NormBiasSilu;
                    const bool gelu = f.form == Form::BiasGelu || f.form == Form::ResidualGelu ||
                                      f.form == Form::NormBiasGelu || f.form == Form::BiasSilu ||
                                      f.form == Form::NormBiasSilu;
                    Graph o = operands(type, sh, seed);
                    // Whether the engine's products take this weight type and row count at this
                    // width (at the AVX2 width not single precision, nor a prompt's few rows).
                    const bool large =
                        vocrit::large_product_fits(vocrit::cpu_products_wanted(), ggml_mul_mat(o.ctx, o.w, o.a));
                    bool want_node = rows ? f.fused_rows && large : f.fused_one_row && vocrit::one_row_kernel_available();
                    if (!rows && norm && (sh.k > vocrit::kFusedNormMaxRow || !row_ops)) {
                        // The norm stays apart; the additions after it still go into the node.
                        want_node = want_node && f.form != Form::Norm;
                    }
                    if (gelu && !row_ops && f.form != Form::BiasGelu) want_node = want_node && false;
                    const std::vector<float> want = compute(cpu_, o.ctx, separate(o.ctx, o.w, o.a, parts_of(o, f.form, o.ctx)), 1, true);
                    for (const int threads : {1, 3, 8}) {
                        // A thread that wrote where another still reads shows only now and then.
                        for (int rep = 0; rep < (threads > 1 ? 3 : 1); ++rep) {
                            const linear_parts p = parts_of(o, f.form, o.ctx);
                            ggml_tensor * out = vocrit::fused_linear(o.ctx, o.w, o.a, p);
                            ggml_tensor * node = out->op == GGML_OP_UNARY ? out->src[0] : out;
                            if (rep == 0 && threads == 1 && (!gelu || row_ops)) {
                                EXPECT_EQ(node->op == GGML_OP_CUSTOM, want_node) << ggml_op_desc(node);
                            }
                            ASSERT_TRUE(agrees(compute(cpu_, o.ctx, out, threads, false), want,
                                               !(gelu || norm) || at_ggml_width()))
                                << threads << " threads, repetition " << rep;
                        }
                    }
                    ggml_free(o.ctx);
                }
            }
        }
    }
}

TEST_F(FusedLinear, InputRowsWithAWiderStrideAndOverlappingRows) {
    // An input seen through a view whose rows lie further apart (a window of a longer row) or
    // overlap (a convolution's neighbouring columns read in place), with a bias and a GELU.
    if (vocrit::cpu_products_wanted().large == nullptr) GTEST_SKIP() << "no large products on this CPU";
    const int64_t k = 96, m = 256, n = 200;
    for (const size_t stride : {size_t{96 + 7}, size_t{32}}) {
        for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " row stride " << stride);
            ggml_context * ctx = new_context();
            ggml_tensor * w = ggml_new_tensor_2d(ctx, type, k, m);
            ggml_tensor * buf = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(stride) * n + k);
            ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, m);
            set(w, vocrit::testing::random_floats(static_cast<size_t>(k * m), 7, 1.0f));
            set(buf, vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(buf)), 8, 1.0f));
            set(b, vocrit::testing::random_floats(static_cast<size_t>(m), 9, 0.5f));
            ggml_tensor * a = ggml_view_2d(ctx, buf, k, n, stride * sizeof(float), 0);
            linear_parts p;
            p.cpu = true;
            p.adds[0] = {b, true};
            p.gelu = true;
            const std::vector<float> want = compute(cpu_, ctx, separate(ctx, w, a, p), 1, true);
            for (const int threads : {1, 3, 8}) {
                ggml_tensor * out = vocrit::fused_linear(ctx, w, a, p);
                // The GELU gives ggml's bits only at the width ggml was built for.
                ASSERT_TRUE(agrees(compute(cpu_, ctx, out, threads, false), want, at_ggml_width()))
                    << threads << " threads";
            }
            ggml_free(ctx);
        }
    }
}

TEST_F(FusedLinear, TakesOnlyWhatLivesOnTheCpu) {
    // A weight without data (another backend's, or one the graph has yet to compute) keeps
    // ggml's nodes unless the graph says it runs on the CPU; so does a product of no F16 or F32
    // weight with one row, and a product with nothing around it.
    ggml_init_params ip = {};
    ip.mem_size = size_t{1} << 20;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 64);
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 64);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    linear_parts p;
    p.adds[0] = {b, true};
    EXPECT_FALSE(vocrit::fused_linear_applies(w, a, p));
    EXPECT_EQ(vocrit::fused_linear(ctx, w, a, p)->op, GGML_OP_ADD);
    p.cpu = true;
    EXPECT_EQ(vocrit::fused_linear_applies(w, a, p), vocrit::one_row_kernel_available());
    EXPECT_FALSE(vocrit::fused_linear_applies(q, a, p));
    EXPECT_EQ(vocrit::fused_linear(ctx, q, a, p)->op, GGML_OP_ADD);
    EXPECT_EQ(vocrit::fused_linear(ctx, w, a, linear_parts{})->op, GGML_OP_MUL_MAT);
    ggml_free(ctx);
}

// Runs f with subnormal results and operands flushed to zero, as the CPU backend's threads
// compute every node (x86; elsewhere as it is).
template <class F>
void flushing_subnormals(F f) {
#if defined(__x86_64__)
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040u);  // FTZ and DAZ
    f();
    _mm_setcsr(csr);
#else
    f();
#endif
}

// ggml's node `op` (a unary op) over x, one row.
std::vector<float> unary_node(ggml_backend_t cpu, const std::vector<float> & x,
                              ggml_tensor * (*op)(ggml_context *, ggml_tensor *)) {
    ggml_context * ctx = new_context(8);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(x.size()));
    set(t, x);
    std::vector<float> y = compute(cpu, ctx, op(ctx, t), 1, true);
    ggml_free(ctx);
    return y;
}

// A row operation over x in pieces of every length up to two vectors and a bit, as the fused
// node's finishing pass cuts a row: piece(n, y, x, at) does the values at .. at + n.
template <typename Piece>
std::vector<float> in_pieces(const std::vector<float> & x, Piece piece) {
    std::vector<float> got(x.size());
    flushing_subnormals([&] {
        int64_t i = 0;
        const auto row = static_cast<int64_t>(x.size());
        for (int64_t len = 1; i < row; len = len % 37 + 1) {
            const int64_t n = std::min<int64_t>(len, row - i);
            piece(n, got.data() + i, x.data() + i, i);
            i += n;
        }
    });
    return got;
}

// got against ggml's want: the same bits at ggml's own width, else within `near` of it
// (NaN where want is NaN).
template <typename Near>
void expect_node_values(const std::vector<float> & x, const std::vector<float> & got, const std::vector<float> & want,
                        Near near) {
    const bool exact = at_ggml_width();
    for (size_t j = 0; j < x.size(); ++j) {
        if (exact) {
            ASSERT_EQ(std::memcmp(&got[j], &want[j], sizeof(float)), 0)
                << "value " << j << ", x " << x[j] << ": " << got[j] << " against " << want[j];
        } else if (!(std::isnan(got[j]) && std::isnan(want[j])) && got[j] != want[j]) {
            ASSERT_NEAR(got[j], want[j], near(x[j], want[j])) << "value " << j << ", x " << x[j];
        }
    }
}

TEST_F(FusedLinear, RowGeluIsTheNodesToTheBit) {
    if (!vocrit::cpu_rows::row_ops_available()) GTEST_SKIP() << "no row operations on this CPU";
    std::vector<float> x;
    for (int i = -30000; i <= 30000; ++i) x.push_back(static_cast<float>(i) * 5e-4f);  // both tails
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, -1e-40f, 0.70710678f, -0.70710678f, 1.4142135f,
                    -1.4142135f, 14.142135f, -14.142135f, 40.0f, -40.0f, 1e30f, -1e30f,
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
        x.push_back(v);
    }
    const auto got = in_pieces(x, [](int64_t n, float * y, const float * v, int64_t) {
        vocrit::cpu_rows::gelu_erf(n, y, v);
    });
    // A few units in the last place of the value, or of x where x Phi(x) is far below it.
    expect_node_values(x, got, unary_node(cpu_, x, &ggml_gelu_erf), [](float v, float w) {
        return 4e-6 * std::fabs(w) + 1.2e-7 * std::fabs(v);
    });
}

TEST_F(FusedLinear, RowSiluIsTheNodesToTheBit) {
    if (!vocrit::cpu_rows::row_ops_available()) GTEST_SKIP() << "no row operations on this CPU";
    // Rows whose last values ggml takes one by one (lengths not a multiple of the vector).
    for (int64_t extra = 0; extra < 64; extra += 1) {
        SCOPED_TRACE(testing::Message() << "row " << extra);
        std::vector<float> x;
        for (int i = -2000; i <= 2000; ++i) x.push_back(static_cast<float>(i) * 5e-2f + 1e-3f * extra);
        for (float v : {0.0f, -0.0f, 1e-40f, -1e-40f, 88.0f, -88.0f, 104.0f, -104.0f, 1e30f, -1e30f,
                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
            x.push_back(v);
        }
        // The last values, ggml's one by one: up to fifteen of a row of any length.
        x.resize((x.size() / 16) * 16 + static_cast<size_t>(extra % 16), 0.75f);
        for (size_t j = x.size() - static_cast<size_t>(extra % 16); j < x.size(); ++j) {
            x[j] = -7.0f + 0.0137f * static_cast<float>(extra * 16 + static_cast<int64_t>(j % 16));
        }
        const auto row = static_cast<int64_t>(x.size());
        const auto got = in_pieces(x, [row](int64_t n, float * y, const float * v, int64_t at) {
            vocrit::cpu_rows::silu(n, y, v, at, row);
        });
        expect_node_values(x, got, unary_node(cpu_, x, &ggml_silu), [](float, float w) {
            return 4e-6 * std::fabs(w) + 1e-30;
        });
    }
}

TEST_F(FusedLinear, NormRowIsTheNodesToTheBit) {
    if (!vocrit::cpu_rows::row_ops_available()) GTEST_SKIP() << "no row operations on this CPU";
    uint32_t seed = 3;
    for (const int64_t n : {1, 7, 8, 9, 15, 16, 17, 100, 384, 1024, 4096}) {
        for (const bool shift : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (shift ? " with shift" : " without shift"));
            ggml_context * ctx = new_context(8);
            ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            ggml_tensor * g = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            // An offset mean, so the centring matters.
            std::vector<float> xv = vocrit::testing::random_floats(static_cast<size_t>(n), seed += 3, 4.0f);
            for (float & v : xv) v += 3.0f;
            const std::vector<float> gv = vocrit::testing::random_floats(static_cast<size_t>(n), seed + 1, 2.0f);
            const std::vector<float> bv = vocrit::testing::random_floats(static_cast<size_t>(n), seed + 2, 1.0f);
            set(x, xv);
            set(g, gv);
            set(b, bv);
            ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), g);
            if (shift) y = ggml_add(ctx, y, b);
            const std::vector<float> want = compute(cpu_, ctx, y, 1, true);
            std::vector<float> got(static_cast<size_t>(n));
            flushing_subnormals([&] {
                vocrit::cpu_rows::norm_affine_row(n, got.data(), xv.data(), 1e-5f, gv.data(),
                                                  shift ? bv.data() : nullptr);
            });
            ASSERT_TRUE(agrees(got, want, at_ggml_width()));
            ggml_free(ctx);
        }
    }
}

}  // namespace
