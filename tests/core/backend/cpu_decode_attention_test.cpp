// A decoding step's attention on the CPU backend, as every decoder's graph builds it
// (fused_attention on the CPU): the engine's step
// attention reads only the positions up to the last one the mask leaves open, so a cache made for
// more positions than are written costs nothing beyond them (rows there hold NaN here and must
// not reach the result); its result is the same bit for bit on any thread count; and it is near
// the double-precision attention, for grouped query heads (several per key/value head), one
// key/value head per query head, head sizes that are and are not a whole number of vector widths
// (rows that end in a partial vector), masked positions between open ones, the decoders' cache
// layout (every head's row of a position side by side), more heads than one pass of the vector
// path holds, and masks that differ between key/value heads (a position open to one head holds
// NaN in another's row); with fewer chunks of positions than threads, the heads are split among
// the threads, and the result stays the same. Operands the step attention does not take (groups
// larger than eight, short caches) and graphs on other backends get ggml's own node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/backend/cpu_isa.h"
#include "core/backend/step_attention.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

struct Case {
    int64_t head_dim, n_head, n_kv_head, capacity, used;
    ggml_type kv_type;
    bool masked;  // without a mask every position is attended (used must equal capacity)
    bool holes = false;  // every third position below `used` masked out too, its rows NaN
    bool side_by_side = false;  // the heads' rows of a position next to each other, as decoders keep them
    bool per_head = false;      // holes shifted by the key/value head: a mask row per query head
};

// Whether key/value head kh's query heads see position p.
bool open_at(const Case & c, int64_t kh, int64_t p) {
    return p < c.used && !(c.holes && (p + (c.per_head ? kh : 0)) % 3 == 1);
}

// Stored values as the kernel reads them (F16 rounding included).
float stored(ggml_type type, float x) {
    return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)) : x;
}

void put(ggml_tensor * t, int64_t i, float x) {
    if (t->type == GGML_TYPE_F16) {
        static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(x);
    } else {
        static_cast<float *>(t->data)[i] = x;
    }
}

struct Attended {
    std::vector<float> out;  // [head_dim, n_head]
    std::vector<double> want;
    ggml_op op = GGML_OP_NONE;  // the node the helper built
};

Attended attend(const Case & c, int threads, ggml_backend_t cpu) {
    ggml_init_params ip = {};
    ip.mem_size = size_t{64} << 20;
    ggml_context * ctx = ggml_init(ip);
    const int64_t D = c.head_dim;
    const int64_t group = c.n_head / c.n_kv_head;
    ggml_tensor * q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, c.n_head, 1);
    ggml_tensor * k = ggml_new_tensor_3d(ctx, c.kv_type, D, c.capacity, c.n_kv_head);
    ggml_tensor * v = ggml_new_tensor_3d(ctx, c.kv_type, D, c.capacity, c.n_kv_head);
    // Element (d, p, h) of k and v at offset index(d, p, h) in their buffers.
    auto index = [&](int64_t d, int64_t p, int64_t h) {
        return c.side_by_side ? (p * c.n_kv_head + h) * D + d : (h * c.capacity + p) * D + d;
    };
    ggml_tensor * k_in = k;
    ggml_tensor * v_in = v;
    if (c.side_by_side) {
        const size_t es = ggml_type_size(c.kv_type);
        k_in = ggml_view_3d(ctx, k, D, c.capacity, c.n_kv_head, es * D * c.n_kv_head, es * D, 0);
        v_in = ggml_view_3d(ctx, v, D, c.capacity, c.n_kv_head, es * D * c.n_kv_head, es * D, 0);
    }
    ggml_tensor * mask = c.masked ? ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.capacity, 1, c.per_head ? c.n_head : 1)
                                  : nullptr;
    const std::vector<float> qv = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(q)), 11, 1.0f);
    std::memcpy(q->data, qv.data(), qv.size() * sizeof(float));
    const std::vector<float> kv = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(k)), 12, 1.0f);
    const std::vector<float> vv = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(v)), 13, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int64_t h = 0; h < c.n_kv_head; ++h) {
        for (int64_t p = 0; p < c.capacity; ++p) {
            for (int64_t d = 0; d < D; ++d) {
                const int64_t i = index(d, p, h);
                put(k, i, open_at(c, h, p) ? kv[static_cast<size_t>(i)] : nan);
                put(v, i, open_at(c, h, p) ? vv[static_cast<size_t>(i)] : nan);
            }
        }
    }
    if (mask != nullptr) {
        for (int64_t r = 0; r < mask->ne[2]; ++r) {
            for (int64_t p = 0; p < c.capacity; ++p) {
                static_cast<ggml_fp16_t *>(mask->data)[r * c.capacity + p] =
                    ggml_fp32_to_fp16(open_at(c, r / group, p) ? 0.0f : -INFINITY);
            }
        }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    ggml_tensor * o = vocrit::fused_attention(ctx, q, k_in, v_in, mask, scale, true);  // [D, n_head, 1]
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, o);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    Attended r;
    r.op = o->op;
    r.out.assign(static_cast<const float *>(o->data), static_cast<const float *>(o->data) + ggml_nelements(o));

    for (int64_t h = 0; h < c.n_head; ++h) {
        const int64_t kh = h / group;
        std::vector<double> s(static_cast<size_t>(c.used));
        double mx = -INFINITY;
        for (int64_t p = 0; p < c.used; ++p) {
            if (!open_at(c, kh, p)) {
                s[static_cast<size_t>(p)] = -INFINITY;
                continue;
            }
            double dot = 0;
            for (int64_t d = 0; d < D; ++d) {
                // F16 keys take the query rounded to F16 too.
                const float qd = stored(c.kv_type, qv[static_cast<size_t>(h * D + d)]);
                dot += static_cast<double>(qd) * stored(c.kv_type, kv[static_cast<size_t>(index(d, p, kh))]);
            }
            s[static_cast<size_t>(p)] = dot * scale;
            mx = std::max(mx, s[static_cast<size_t>(p)]);
        }
        double sum = 0;
        for (double & x : s) sum += (x = std::exp(x - mx));
        for (int64_t d = 0; d < D; ++d) {
            double acc = 0;
            for (int64_t p = 0; p < c.used; ++p) {
                if (!open_at(c, kh, p)) continue;
                acc += s[static_cast<size_t>(p)] * stored(c.kv_type, vv[static_cast<size_t>(index(d, p, kh))]);
            }
            r.want.push_back(acc / sum);
        }
    }
    ggml_free(ctx);
    return r;
}

TEST(CpuDecodeAttention, ReadsPositionsInUseAlikeOnAnyThreadCount) {
    const Case cases[] = {
        {128, 16, 8, 1024, 420, GGML_TYPE_F16, true},   // the Qwen-style step: two query heads per KV head
        {128, 16, 8, 1024, 1, GGML_TYPE_F16, true},     // the first position only
        {64, 8, 8, 1500, 1500, GGML_TYPE_F32, false},   // cross-attention over a whole window, no mask
        {64, 6, 2, 512, 37, GGML_TYPE_F32, true},       // three per KV head, a partial first chunk
        {64, 6, 2, 640, 129, GGML_TYPE_F16, true},      // one past a chunk boundary
        {32, 16, 1, 768, 300, GGML_TYPE_F16, true},     // sixteen per KV head: ggml's node
        {80, 4, 2, 512, 200, GGML_TYPE_F16, true},      // rows an odd number of vectors long
        {72, 4, 2, 512, 100, GGML_TYPE_F32, true},      // rows not a whole number of vectors
        {128, 16, 8, 1024, 300, GGML_TYPE_F16, true, true},  // masked positions between open ones hold NaN
        {64, 6, 2, 512, 200, GGML_TYPE_F32, true, true},
        // The decoders' layout: every head's row of a position side by side.
        {128, 16, 8, 1024, 420, GGML_TYPE_F16, true, false, true},
        {64, 32, 8, 768, 130, GGML_TYPE_F32, true, true, true},
        // More query heads than one vector pass holds: groups of eight, and one head per group.
        {64, 64, 8, 512, 150, GGML_TYPE_F16, true, false, true},
        {32, 40, 40, 512, 70, GGML_TYPE_F32, true, true, true},
        // A mask row per query head: a position one key/value head sees holds NaN in another's row.
        {64, 16, 8, 512, 300, GGML_TYPE_F16, true, true, true, true},
        {80, 6, 3, 640, 200, GGML_TYPE_F32, true, true, false, true},
        // Value passes in register tiles: four query heads per key/value head, and rows of two
        // tiles' width.
        {64, 16, 4, 512, 260, GGML_TYPE_F16, true, true, true},
        {256, 8, 4, 640, 150, GGML_TYPE_F16, true, false, true},
        {256, 8, 4, 512, 90, GGML_TYPE_F32, true, true, true, true},
        // Rows that end in a partial vector: moonshine's heads of 36 over a long cross-attention
        // window, a group of two with holes, a row shorter than one vector, and a full tile plus
        // a partial vector.
        {36, 8, 8, 1024, 700, GGML_TYPE_F32, true},
        {36, 8, 4, 640, 300, GGML_TYPE_F16, true, true, true, true},
        {8, 4, 2, 512, 130, GGML_TYPE_F16, true, true, true},
        {136, 8, 4, 512, 77, GGML_TYPE_F32, true, false, true},
        // Whisper's cross-attention step: a query head per key/value head, a position's heads
        // side by side, 1500 of 1536 positions open; scores eight heads at once (twelve heads: a
        // second eight half empty), values four key/value heads at a time.
        {64, 8, 8, 1536, 1500, GGML_TYPE_F16, true, false, true},
        {64, 12, 12, 1536, 1500, GGML_TYPE_F32, true, false, true},
        // Windows of a few hundred positions and of one chunk (whisper's self-attention over its
        // 448-position window, about a hundred in use).
        {64, 8, 8, 448, 100, GGML_TYPE_F16, true, false, true},
        {64, 6, 6, 64, 40, GGML_TYPE_F32, true, true, true},
        // A value tile whose key/value heads see different positions (NaN in the others' rows).
        {64, 8, 8, 512, 300, GGML_TYPE_F16, true, true, true, true},
        // Rows of one vector, of three and of seven (value tiles of odd widths).
        {16, 8, 4, 512, 100, GGML_TYPE_F16, true, true, true},
        {48, 20, 20, 640, 500, GGML_TYPE_F16, true, false, true},
        {112, 8, 2, 512, 200, GGML_TYPE_F32, true, true, true},
        // Fewer chunks than threads: the key/value heads split among the threads (on 3 threads
        // in uneven groups). Whisper's first steps over its self-attention window (base and
        // small), groups of two with a mask row per query head, groups of three, and rows that
        // end in a partial vector.
        {64, 8, 8, 448, 4, GGML_TYPE_F16, true, false, true},
        {64, 12, 12, 448, 100, GGML_TYPE_F32, true, true, true},
        {128, 16, 8, 1024, 60, GGML_TYPE_F16, true, true, true, true},
        {64, 12, 4, 448, 70, GGML_TYPE_F16, true, true, true},
        {36, 8, 4, 640, 50, GGML_TYPE_F16, true, true, true, true},
        // Rows that end in a partial vector of eight lanes too: an even number of half floats
        // past the whole vectors (moonshine base's heads of 52) in groups of one, four and eight,
        // an odd number (read without reading past the row) and single-precision rows of 75,
        // and groups of three, five and seven, each head reading its own key row.
        {52, 8, 8, 512, 200, GGML_TYPE_F16, true, true, true},
        {52, 16, 4, 512, 140, GGML_TYPE_F16, true, false, true, true},
        {100, 16, 2, 512, 90, GGML_TYPE_F16, true, true, true},
        {75, 8, 8, 512, 130, GGML_TYPE_F16, true, true, true},
        {75, 6, 3, 640, 210, GGML_TYPE_F32, true, true, false, true},
        {27, 9, 3, 512, 100, GGML_TYPE_F16, true, true, true, true},
        {64, 15, 3, 512, 180, GGML_TYPE_F32, true, false, true},
        {40, 35, 5, 512, 300, GGML_TYPE_F16, true, true, true},
        {128, 14, 2, 1024, 500, GGML_TYPE_F16, true, true, true, true},
        // Self-attention with a cache of 1024 positions fully in use, no mask, groups of four.
        {128, 32, 8, 1024, 1024, GGML_TYPE_F32, false, false, true},
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "head_dim " << c.head_dim << " heads " << c.n_head << "/" << c.n_kv_head
                                        << " capacity " << c.capacity << " used " << c.used);
        const Attended one = attend(c, 1, cpu);
        // The step attention's form at either vector width, for groups of up to eight.
        const bool step = vocrit::kernel_isa_has(vocrit::cpu_isa::avx2) && c.n_head / c.n_kv_head <= 8;
        EXPECT_EQ(one.op, step ? GGML_OP_CUSTOM : GGML_OP_FLASH_ATTN_EXT);
        ASSERT_EQ(one.out.size(), one.want.size());
        for (size_t i = 0; i < one.out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(one.out[i])) << "element " << i;
            EXPECT_NEAR(one.out[i], one.want[i], 2e-3) << "element " << i;
        }
        // ggml's own node splits a long cache among the threads it runs on: only the step
        // attention's fixed chunks give the same bits on any thread count.
        if (!step) {
            continue;
        }
        for (int threads : {3, 8}) {
            const Attended r = attend(c, threads, cpu);
            EXPECT_EQ(0, std::memcmp(r.out.data(), one.out.data(), one.out.size() * sizeof(float)))
                << threads << " threads";
        }
    }
    ggml_backend_free(cpu);
}

// Where the step attention does not apply, the helper builds ggml's own node: a graph on another
// backend, fewer positions than a chunk, more than eight query heads per key/value head, heads
// wider than 256, more than one query, a batch of steps. Operands that
// fit get the two step nodes, the join last.
TEST(CpuDecodeAttention, HelperFallsBackToGgmlsNode) {
    ggml_init_params ip = {};
    ip.mem_size = ggml_tensor_overhead() * 64;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    struct Shape {
        int64_t hd, n_q, n_head, n_kv_head, n_kv, n_seq;
        bool cpu, step;
    };
    const Shape shapes[] = {
        {64, 1, 8, 8, 448, 1, true, true},    {128, 1, 16, 8, 64, 1, true, true},
        {64, 1, 8, 8, 448, 1, false, false},  {64, 1, 8, 8, 63, 1, true, false},
        {32, 1, 16, 1, 512, 1, true, false},  {320, 1, 4, 4, 512, 1, true, false},
        {64, 2, 8, 8, 448, 1, true, false},   {64, 1, 8, 8, 448, 2, true, false},
    };
    const bool instructions = vocrit::kernel_isa_has(vocrit::cpu_isa::avx2);
    for (const Shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << "hd " << s.hd << " queries " << s.n_q << " heads " << s.n_head << "/"
                                        << s.n_kv_head << " positions " << s.n_kv << " cpu " << s.cpu);
        ggml_tensor * q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.hd, s.n_q, s.n_head, s.n_seq);
        ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s.hd, s.n_kv, s.n_kv_head, s.n_seq);
        ggml_tensor * v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s.hd, s.n_kv, s.n_kv_head, s.n_seq);
        ggml_tensor * mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s.n_kv, s.n_q, 1, s.n_seq);
        ggml_tensor * o = vocrit::fused_attention(ctx, q, k, v, mask, 0.125f, s.cpu);
        const bool step = instructions && s.step;
        EXPECT_EQ(o->op, step ? GGML_OP_CUSTOM : GGML_OP_FLASH_ATTN_EXT);
        EXPECT_EQ(o->ne[0], s.hd);
        EXPECT_EQ(o->ne[1], s.n_head);
        EXPECT_EQ(o->ne[2], s.n_q);
        EXPECT_EQ(o->ne[3], s.n_seq);
        if (step) {
            ASSERT_EQ(o->src[0]->op, GGML_OP_CUSTOM);
            EXPECT_EQ(o->src[0]->src[1], k);
        }
    }
    ggml_free(ctx);
}

}  // namespace
