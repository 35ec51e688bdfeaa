// The KV cache's allocation, growth and sizing helpers, the prefill chunk masks and the
// gate/up packing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "ggml-cpu.h"
#include "nn/causal_lm/tiny_decoder.h"

namespace causal_lm_test {
namespace {

using namespace vocrit::causal_lm;

// Half-precision bit patterns: all bits clear is zero, and 0xFC00 (sign and exponent set, fraction
// clear) is negative infinity. The masks are compared as raw bits.
constexpr ggml_fp16_t Z = 0x0000;
constexpr ggml_fp16_t NI = 0xFC00;

// Gives each test its own CPU backend and an empty captured log. The backend is freed after the
// test body ends, so caches and weight buffers made on it have to be released inside the body, by
// an explicit free() or by scope exit.
class Backend : public testing::Test {
protected:
    Backend() : backend_(ggml_backend_cpu_init()) { capture_logs(); logs().clear(); }
    ~Backend() override { ggml_backend_free(backend_); }
    ggml_backend_t backend_;
};

TEST(KvCapacity, PicksPowersOfTwoThenMultiplesOf4096CappedAtMax) {
    struct Row {
        int need, max, want;
    };
    // Requests up to 4096 round up to a power of two of at least 1024, larger ones to the next
    // multiple of 4096, and max then caps the result: 8193 gives 12288, while 5000 would round to
    // 8192 and is cut to 6000. A max of zero or less gives 0. Rounding INT_MAX up would leave the
    // range of int.
    const Row rows[] = {
        {1000, 1 << 20, 1024}, {1025, 1 << 20, 2048}, {4096, 1 << 20, 4096}, {4097, 1 << 20, 8192},
        {8193, 1 << 20, 12288}, {1, 1 << 20, 1024},  {0, 512, 512},         {5000, 6000, 6000},
        {100, 0, 0},           {100, -5, 0},         {-7, 4096, 1024},      {INT_MAX, INT_MAX, INT_MAX},
    };
    for (const Row & r : rows) {
        EXPECT_EQ(pick_kv_cache_context(r.need, r.max), r.want) << r.need << " / " << r.max;
    }
}

TEST(PrefillMask, OpensPastAndCausalColumns) {
    // The filler is neither mask value, so a cell left unwritten fails the comparison. With one
    // past row, mask row t opens columns 0 to 1 + t: two columns in the first row, three in the
    // second.
    std::vector<ggml_fp16_t> m(8, 0x1234);
    ASSERT_TRUE(fill_prefill_chunk_mask(m.data(), 4, 2, 1));
    EXPECT_EQ(m, (std::vector<ggml_fp16_t>{Z, Z, NI, NI, Z, Z, Z, NI}));
    ASSERT_TRUE(fill_prefill_chunk_mask(m.data(), 4, 2, 2));
    EXPECT_EQ(m, (std::vector<ggml_fp16_t>{Z, Z, Z, NI, Z, Z, Z, Z}));
}

TEST(PrefillMask, RefusesGeometryThatDoesNotFit) {
    capture_logs();
    struct Row {
        int max_n_kv, T, n_past;
    };
    // In turn: 3 past plus 2 new columns exceed 4, the mask has no width, the chunk is empty, the
    // past is negative, and n_past + T would overflow a 32-bit sum.
    const Row rows[] = {{4, 2, 3}, {0, 1, 0}, {4, 0, 0}, {4, 1, -1}, {INT_MAX, INT_MAX, INT_MAX}};
    std::vector<ggml_fp16_t> m(16);
    for (const Row & r : rows) {
        logs().clear();
        EXPECT_FALSE(fill_prefill_chunk_mask(m.data(), r.max_n_kv, r.T, r.n_past));
        EXPECT_TRUE(log_has("causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(r.max_n_kv) +
                            " T_chunk=" + std::to_string(r.T) + " n_past=" + std::to_string(r.n_past) + ")"));
    }
    // This geometry fits, so the null pointer is the sole reason to refuse.
    EXPECT_FALSE(fill_prefill_chunk_mask(nullptr, 4, 1, 0));
}

TEST_F(Backend, InitMakesZeroedNamedTensors) {
    KvCache c;
    ASSERT_TRUE(kv_init(c, backend_, 8, 2, 4, 3, GGML_TYPE_F16));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(c.v), "kv_self_v");
    EXPECT_EQ(ggml_nelements(c.k), 8 * 2 * 4 * 3);
    EXPECT_EQ(c.n_ctx, 8);
    EXPECT_EQ(c.n_batch, 1);
    EXPECT_EQ(c.n_past, 0);
    for (float f : cache_values(c, 1)) {
        ASSERT_EQ(f, 0.0f);
    }
    // A second init over a live cache would lose its buffer.
    EXPECT_FALSE(kv_init(c, backend_, 8, 2, 4, 3, GGML_TYPE_F16));
    // Non-zero counters show that free() resets the fill state along with the tensors, while n_ctx
    // and n_batch keep describing the last allocation.
    c.n_past = c.n_filled = 5;
    c.free();
    EXPECT_EQ(c.k, nullptr);
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_EQ(c.n_past, 0);
    EXPECT_EQ(c.n_filled, 0);
    EXPECT_EQ(c.n_ctx, 8);
    c.free();  // twice is harmless

    ASSERT_TRUE(kv_init_batched(c, backend_, 8, 2, 4, 3, 5, GGML_TYPE_F32));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k_batched");
    EXPECT_EQ(ggml_nelements(c.v), 8 * 2 * 4 * 3 * 5);
    EXPECT_EQ(c.n_batch, 5);
    c.free();
    EXPECT_EQ(c.n_batch, 5);
    ASSERT_TRUE(kv_init_batched(c, backend_, 8, 2, 4, 3, 1, GGML_TYPE_F32));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    EXPECT_EQ(c.n_batch, 1);
    c.free();
}

TEST_F(Backend, InitRefusesOtherElementTypes) {
    KvCache c;
    EXPECT_FALSE(kv_init(c, backend_, 8, 2, 4, 1, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log_has("causal_lm kv_init: unsupported kv_type=8"));
    EXPECT_FALSE(kv_init_batched(c, backend_, 8, 2, 4, 1, 2, GGML_TYPE_Q4_0));
    EXPECT_TRUE(log_has("causal_lm kv_init_batched: unsupported kv_type=2"));
    EXPECT_FALSE(kv_init(c, backend_, 0, 2, 4, 1, GGML_TYPE_F32));
    // The element count here is near 2 to the 124th, so even a plain 64-bit product would wrap
    // round.
    EXPECT_FALSE(kv_init(c, backend_, INT_MAX, INT_MAX, INT_MAX, INT_MAX, GGML_TYPE_F32));
    EXPECT_EQ(c.k, nullptr);
    EXPECT_EQ(c.buffer, nullptr);
}

TEST_F(Backend, GrowKeepsTheWrittenRowsOfEveryLayer) {
    // The layer stride depends on the capacity, so growing is not a plain prefix copy: with 4
    // floats per row, layer 1 starts at float 16 in the old cache and at float 24 in the new one.
    constexpr int kOld = 4, kNew = 6, kHeadsKv = 2, kDim = 2, kL = 3, kR = kHeadsKv * kDim;
    // Three cases: some rows in use, none, and a count beyond the old capacity, which keeps all 4
    // old rows.
    for (int n_past : {3, 0, 9}) {
        KvCache c;
        ASSERT_TRUE(kv_init(c, backend_, kOld, kHeadsKv, kDim, kL, GGML_TYPE_F32));
        std::vector<float> k((size_t) kOld * kR * kL), v(k.size());
        for (size_t i = 0; i < k.size(); ++i) {
            // K counts up from 1 and V down from -1, so no source value is zero and a swap of the
            // two tensors shows.
            k[i] = 1.0f + (float) i;
            v[i] = -1.0f - (float) i;
        }
        ggml_backend_tensor_set(c.k, k.data(), 0, k.size() * sizeof(float));
        ggml_backend_tensor_set(c.v, v.data(), 0, v.size() * sizeof(float));
        c.n_past = n_past;
        // n_filled is carried over but does not set how much is copied: with n_past 3 and n_filled
        // 4, row 3 is expected to be zero afterwards although the old cache held data there.
        c.n_filled = n_past + 1;
        ASSERT_TRUE(kv_grow(c, backend_, kNew, kHeadsKv, kDim, kL)) << n_past;
        EXPECT_EQ(c.n_ctx, kNew);
        EXPECT_EQ(c.n_past, n_past);
        EXPECT_EQ(c.n_filled, n_past + 1);
        const std::vector<float> gk = cache_values(c, 0), gv = cache_values(c, 1);
        ASSERT_EQ(gk.size(), (size_t) kNew * kR * kL);
        const int kept = std::min(n_past, kOld);
        for (int l = 0; l < kL; ++l) {
            for (int r = 0; r < kNew; ++r) {
                for (int e = 0; e < kR; ++e) {
                    const size_t at = ((size_t) l * kNew + r) * kR + e;
                    // For r at or past kOld this offset lies outside the layer's old block; it is
                    // then not read, because kept is at most kOld.
                    const size_t from = ((size_t) l * kOld + r) * kR + e;
                    EXPECT_EQ(gk[at], r < kept ? k[from] : 0.0f) << n_past << " " << l << " " << r;
                    EXPECT_EQ(gv[at], r < kept ? v[from] : 0.0f) << n_past << " " << l << " " << r;
                }
            }
        }
        c.free();
    }
}

TEST_F(Backend, GrowRefusals) {
    KvCache empty;
    EXPECT_FALSE(kv_grow(empty, backend_, 16, 2, 4, 1));
    KvCache single;
    ASSERT_TRUE(kv_init(single, backend_, 8, 2, 4, 1, GGML_TYPE_F32));
    KvCache batched;
    ASSERT_TRUE(kv_init_batched(batched, backend_, 8, 2, 4, 1, 2, GGML_TYPE_F32));
    struct Row {
        const char * name;
        KvCache * cache;
        int n_ctx, n_kv_head, head_dim, n_layer;
    };
    // Each row breaks one condition: "batched" asks for a larger size but holds two sequences, and
    // "other geometry" claims 2 layers where the cache has 1.
    const Row rows[] = {
        {"batched", &batched, 16, 2, 4, 1},  {"equal", &single, 8, 2, 4, 1},
        {"smaller", &single, 4, 2, 4, 1},    {"other geometry", &single, 16, 2, 4, 2},
    };
    for (const Row & r : rows) {
        const KvCache before = *r.cache;
        EXPECT_FALSE(kv_grow(*r.cache, backend_, r.n_ctx, r.n_kv_head, r.head_dim, r.n_layer)) << r.name;
        EXPECT_EQ(r.cache->buffer, before.buffer) << r.name;
        EXPECT_EQ(r.cache->k, before.k) << r.name;
        EXPECT_EQ(r.cache->n_ctx, before.n_ctx) << r.name;
    }
    single.free();
    batched.free();
}

// Gate and up halves in a small weight context on the backend.
struct Halves {
    // The context is made without data memory and holds just the tensor headers; the bytes live in
    // buf on the backend. Separate row counts for gate and up allow mismatched pairs to be built.
    Halves(ggml_backend_t backend, ggml_type gate_type, ggml_type up_type, int hidden, int inter, int up_inter) {
        ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
        ctx = ggml_init(p);
        gate = ggml_new_tensor_2d(ctx, gate_type, hidden, inter);
        up = ggml_new_tensor_2d(ctx, up_type, hidden, up_inter);
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::vector<uint8_t> g(ggml_nbytes(gate)), u(ggml_nbytes(up));
        // The two fills differ in start and step (1, 8, 15 against 5, 18, 31), so swapped or
        // shifted halves show. Raw bytes will do for quantized types too, since packing is checked
        // by bytes and not by values.
        for (size_t i = 0; i < g.size(); ++i) g[i] = (uint8_t) (i * 7 + 1);
        for (size_t i = 0; i < u.size(); ++i) u[i] = (uint8_t) (i * 13 + 5);
        ggml_backend_tensor_set(gate, g.data(), 0, g.size());
        ggml_backend_tensor_set(up, u.data(), 0, u.size());
        gate_bytes = g;
        up_bytes = u;
    }
    ~Halves() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    ggml_context * ctx;
    ggml_tensor * gate;
    ggml_tensor * up;
    ggml_backend_buffer_t buf;
    std::vector<uint8_t> gate_bytes, up_bytes;
};

TEST_F(Backend, PackGateUpPutsGateRowsFirst) {
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        // A row of 32 values is one whole Q8_0 block, the smallest row that type can have.
        Halves a(backend_, t, t, 32, 3, 3), b(backend_, t, t, 32, 3, 3);
        ggml_tensor * pa = nullptr;
        ggml_tensor * pb = nullptr;
        PackedGateUpHandles h;
        ASSERT_EQ(pack_gate_up(backend_, 32, 3, {{a.gate, a.up, &pa}, {b.gate, b.up, &pb}}, h, "test"), VOCRIT_OK);
        ASSERT_NE(pa, nullptr);
        EXPECT_EQ(pa->type, t);
        EXPECT_EQ(pa->ne[0], 32);
        EXPECT_EQ(pa->ne[1], 6);
        EXPECT_EQ(pa->buffer, h.buffer);
        EXPECT_EQ(ggml_backend_buffer_get_usage(h.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // A ggml matrix stores its rows one after another, so the gate bytes followed by the up
        // bytes are the 6 packed rows.
        for (auto [packed, src] : {std::pair<ggml_tensor *, Halves *>{pa, &a}, {pb, &b}}) {
            std::vector<uint8_t> got(ggml_nbytes(packed));
            ggml_backend_tensor_get(packed, got.data(), 0, got.size());
            std::vector<uint8_t> want = src->gate_bytes;
            want.insert(want.end(), src->up_bytes.begin(), src->up_bytes.end());
            EXPECT_EQ(got, want) << ggml_type_name(t);
        }
        h.free();
        EXPECT_EQ(h.ctx, nullptr);
        h.free();
    }
}

TEST_F(Backend, PackGateUpRefusals) {
    Halves ok(backend_, GGML_TYPE_F32, GGML_TYPE_F32, 8, 4, 4);
    Halves mixed(backend_, GGML_TYPE_F16, GGML_TYPE_F32, 8, 4, 4);
    Halves short_up(backend_, GGML_TYPE_F32, GGML_TYPE_F32, 8, 4, 3);
    Halves wide(backend_, GGML_TYPE_F32, GGML_TYPE_F32, 4, 8, 8);  // same bytes, other rows
    ggml_tensor * d0 = nullptr;
    ggml_tensor * d1 = nullptr;
    struct Row {
        const char * name;
        ggml_backend_t backend;
        int hidden, inter;
        std::vector<GateUpEntry> entries;
        vocrit_status want;
        const char * message;
    };
    // Two rows put the bad entry second, so the message has to carry index 1 and d0 is checked
    // although its own entry was valid. In the size row, 8 x 8 floats need 256 bytes but the
    // halves supply 128 + 96. The wide halves have 128 bytes each and pass that sum, which leaves
    // the row width to give them away.
    const std::vector<Row> rows = {
        {"no backend", nullptr, 8, 4, {{ok.gate, ok.up, &d0}}, VOCRIT_ERR_GGUF_LOAD,
         "t: pack_gate_up invalid args (hidden=8 intermediate=4 n=1)"},
        {"no entries", backend_, 8, 4, {}, VOCRIT_ERR_GGUF_LOAD,
         "t: pack_gate_up invalid args (hidden=8 intermediate=4 n=0)"},
        {"zero hidden", backend_, 0, 4, {{ok.gate, ok.up, &d0}}, VOCRIT_ERR_GGUF_LOAD, "invalid args (hidden=0"},
        {"null member", backend_, 8, 4, {{ok.gate, ok.up, &d0}, {ok.gate, nullptr, &d1}}, VOCRIT_ERR_GGUF_LOAD,
         "t: pack_gate_up entry 1 has null member"},
        {"type mismatch", backend_, 8, 4, {{ok.gate, ok.up, &d0}, {mixed.gate, mixed.up, &d1}}, VOCRIT_ERR_GGUF_LOAD,
         "t: pack_gate_up entry 1 gate/up type mismatch (1 vs 0)"},
        {"size mismatch", backend_, 8, 4, {{short_up.gate, short_up.up, &d0}}, VOCRIT_ERR_GGUF_LOAD,
         "t: pack_gate_up size mismatch (256 vs 128 + 96)"},
        {"rows cut differently", backend_, 8, 4, {{wide.gate, wide.up, &d0}}, VOCRIT_ERR_GGUF_LOAD,
         "t: pack_gate_up entry 0 row width mismatch"},
    };
    for (const Row & r : rows) {
        logs().clear();
        d0 = d1 = nullptr;
        PackedGateUpHandles h;
        EXPECT_EQ(pack_gate_up(r.backend, r.hidden, r.inter, r.entries, h, "t"), r.want) << r.name;
        EXPECT_TRUE(log_has(r.message)) << r.name;
        EXPECT_EQ(h.ctx, nullptr) << r.name;
        EXPECT_EQ(h.buffer, nullptr) << r.name;
        EXPECT_EQ(d0, nullptr) << r.name;  // nothing left pointing into released memory
        EXPECT_EQ(d1, nullptr) << r.name;
    }
}

}  // namespace
}  // namespace causal_lm_test
