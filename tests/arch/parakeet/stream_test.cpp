// Cache-aware streaming through the public interface on tiny chunked_limited RNN-T models.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arch/parakeet/decode.h"
#include "arch/parakeet/fixture.h"
#include "arch/parakeet/parakeet.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/cpu_row_ops.h"
#include "core/backend/one_row_product.h"
#include "support/files.h"
#include "support/random_floats.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "vocrit.h"

namespace vocrit::parakeet {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;

std::vector<float> noise_and_tones(size_t n, uint32_t seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) * std::sin(2.0f * 3.14159265f * 1.3f * t) + u(rng);
    }
    return s;
}

// chunked_limited, left 8 and right 1 (menu right contexts 1 and 0), a causal convolution,
// RNN-T head, features without per-utterance statistics so that pieces of a stream see the
// same frames.
TinyParakeet stream_model(uint32_t seed = 7) {
    TinyParakeet m;
    m.head = "rnnt";
    m.att_style = "chunked_limited";
    m.att_left = 8;
    m.att_right = 1;
    m.seed = seed;
    m.extra_keys = [](GgufFixture & f) {
        f.str("stt.frontend.normalize", "none");
        f.i32s("stt.parakeet.encoder.att_context_size_choices", {8, 1, 6, 0});
        f.i32("stt.parakeet.encoder.conv_context_left", 2);
        f.i32("stt.parakeet.encoder.conv_context_right", 0);
    };
    return m;
}

struct Session : testing::TinySession {
    Session(const TinyParakeet & m, const std::string & path) : TinySession(m.write(path), 0, 0, 2) {}
    ParakeetSession * inner() const { return static_cast<ParakeetSession *>(session); }

    vocrit_status begin(int32_t right = -2) {
        vocrit_parakeet_stream_ext ext;
        vocrit_parakeet_stream_ext_init(&ext);
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        if (right != -2) {
            ext.att_context_right = right;
            sp.ext = &ext;
        }
        return vocrit_stream_begin(session, nullptr, &sp);
    }

};

struct Tok {
    int id;
    int frame;
    bool operator==(const Tok & o) const { return id == o.id && frame == o.frame; }
};

// Feeds the audio in pieces of the given size (0: all at once) and finalizes.
std::vector<Tok> stream_tokens(Session & l, const std::vector<float> & pcm, size_t piece,
                               const std::function<void()> & between = nullptr) {
    EXPECT_EQ(l.begin(), VOCRIT_OK);
    const size_t step = piece == 0 ? pcm.size() : piece;
    for (size_t at = 0; at < pcm.size(); at += step) {
        const size_t n = std::min(step, pcm.size() - at);
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        EXPECT_EQ(vocrit_stream_feed(l.session, pcm.data() + at, static_cast<int>(n), &u), VOCRIT_OK);
        EXPECT_GE(u.pending_ms, 0);
        if (between) between();
    }
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    EXPECT_EQ(vocrit_stream_finalize(l.session, &u), VOCRIT_OK);
    std::vector<Tok> out;
    for (const TdtToken & t : l.inner()->stream_tokens) {
        out.push_back({t.id, t.frame});
    }
    return out;
}

class ParakeetStream : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ParakeetStream, ModelsThatCannotStreamAreRefusedAtBegin) {
    struct Case {
        const char * what;
        std::function<void(TinyParakeet &)> edit;
        bool announced;
    };
    const Case cases[] = {
        {"regular attention", [](TinyParakeet & m) {
             m.att_style = "regular";
             m.att_left = m.att_right = -1;
             m.extra_keys = nullptr;
         },
         false},
        {"TDT head", [](TinyParakeet & m) { m.head = "tdt"; }, true},
        {"CTC head", [](TinyParakeet & m) { m.head = "ctc"; }, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyParakeet m = stream_model();
        c.edit(m);
        Session l(m, dir.file("m.gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        EXPECT_NE(l.begin(), VOCRIT_OK);
        if (c.announced) {
            EXPECT_EQ(stream_validate(l.session, nullptr, nullptr), VOCRIT_ERR_NOT_IMPLEMENTED);
            EXPECT_EQ(stream_begin(l.session, nullptr, nullptr), VOCRIT_ERR_NOT_IMPLEMENTED);
        }
    }
}

TEST_F(ParakeetStream, ExtensionPicksFromTheTrainingMenu) {
    Session l(stream_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    struct Case {
        int32_t right;
        vocrit_status status;
        int32_t left_out, right_out;
        const char * message;
    };
    const Case cases[] = {
        {-1, VOCRIT_OK, 8, 1, nullptr},
        {0, VOCRIT_OK, 6, 0, nullptr},
        {1, VOCRIT_OK, 8, 1, nullptr},
        {-2, VOCRIT_ERR_INVALID_ARG, 0, 0, "att_context_right=-2 is invalid"},
        {13, VOCRIT_ERR_INVALID_ARG, 0, 0, "not in model's training menu; available: 1 0 "},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.right);
        LogCapture log;
        vocrit_parakeet_stream_ext ext;
        vocrit_parakeet_stream_ext_init(&ext);
        ext.att_context_right = c.right;
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        sp.ext = &ext;
        int32_t left = 0, right = 0;
        EXPECT_EQ(resolve_cache_aware_stream_geom(static_cast<ParakeetModel *>(l.inner()->model), &sp, &left, &right),
                  c.status);
        if (c.status == VOCRIT_OK) {
            EXPECT_EQ(left, c.left_out);
            EXPECT_EQ(right, c.right_out);
        } else {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
}

TEST_F(ParakeetStream, ChunkGeometry) {
    TinyParakeet m = stream_model();
    m.att_left = 14;
    m.att_right = 13;
    m.extra_keys = nullptr;
    Session l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.begin(), VOCRIT_OK);
    const ParakeetStreamingCaches & c = l.inner()->caches;
    EXPECT_EQ(c.first_new, 112);
    EXPECT_EQ(c.first_window, 112);
    EXPECT_EQ(c.next_new, 112);
    EXPECT_EQ(c.next_window, 121);
    EXPECT_EQ(c.first_drop, 0);
    EXPECT_EQ(c.next_drop, 2);
}

// The same chunks become complete whatever the piece sizes, so the tokens are the same; a
// second stream on the session starts from silence and repeats the first.
TEST_F(ParakeetStream, PiecesGiveTheTokensOfOneFeed) {
    Session l(stream_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = noise_and_tones(24000);
    const auto whole = stream_tokens(l, pcm, 0);
    ASSERT_FALSE(whole.empty());
    EXPECT_GE(l.inner()->caches.chunk_index, 3);
    // Later chunks run on the remembered graph over the remembered position projections.
    bool remembered = false;
    stream_tokens(l, pcm, 4000, [&] { remembered = remembered || l.inner()->stream_graph.valid; });
    EXPECT_TRUE(remembered);
    for (size_t piece : {160u, 1000u, 4321u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(stream_tokens(l, pcm, piece), whole);
        EXPECT_LE(l.inner()->pending_pcm.size(), 8000u);
    }
    // The compute scratch released between feeds only costs a rebuilt graph.
    EXPECT_EQ(stream_tokens(l, pcm, 4000, [&] { l.inner()->release_scratch(); }), whole);
    EXPECT_EQ(stream_tokens(l, pcm, 0), whole);
}

// Decoding chunk by chunk carries the predictor state and the frame count across chunks: the
// stream's tokens are those of one offline decode over the chunks' encoder frames put end to
// end.
TEST_F(ParakeetStream, ChunkedDecodingEqualsDecodingTheJoinedFrames) {
    Session l(stream_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.begin(), VOCRIT_OK);
    ParakeetSession & s = *l.inner();
    const auto pcm = noise_and_tones(24000);
    std::vector<float> joined;
    int chunks = 0;
    // Pieces far below a chunk: at most one chunk completes per feed.
    auto take = [&] {
        ASSERT_LE(s.caches.chunk_index, chunks + 1);
        if (s.caches.chunk_index == chunks + 1) {
            joined.insert(joined.end(), s.enc_host.begin(), s.enc_host.end());
            ++chunks;
        }
    };
    for (size_t at = 0; at < pcm.size(); at += 160) {
        ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data() + at, 160, nullptr), VOCRIT_OK);
        take();
    }
    ASSERT_EQ(vocrit_stream_finalize(l.session, nullptr), VOCRIT_OK);
    take();
    ASSERT_GE(chunks, 3);
    const auto * m = static_cast<const ParakeetModel *>(s.model);
    const int D = m->hparams.d_model;
    ASSERT_EQ(joined.size() % static_cast<size_t>(D), 0u);
    const int T = static_cast<int>(joined.size() / static_cast<size_t>(D));
    EXPECT_EQ(T, s.decoder.frame_offset);
    std::vector<TdtToken> whole;
    ASSERT_EQ(decode_rnnt_greedy(*m->host, joined.data(), T, D, 1, whole), VOCRIT_OK);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(s.stream_tokens.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(s.stream_tokens[i].id, whole[i].id);
        EXPECT_EQ(s.stream_tokens[i].frame, whole[i].frame);
        EXPECT_NEAR(s.stream_tokens[i].confidence, whole[i].confidence, 1e-5);
    }
}

// Encoder frames of every chunk of a stream over `pcm` fed in 10 ms pieces, at right context 0
// (one frame per chunk).
std::vector<float> one_frame_encoder_output(Session & l, const std::vector<float> & pcm) {
    ParakeetSession & s = *l.inner();
    std::vector<float> frames;
    int chunks = 0;
    EXPECT_EQ(l.begin(0), VOCRIT_OK);
    for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
        EXPECT_EQ(vocrit_stream_feed(l.session, pcm.data() + at, 160, nullptr), VOCRIT_OK);
        if (s.caches.chunk_index > chunks) {
            frames.insert(frames.end(), s.enc_host.begin(), s.enc_host.end());
            chunks = s.caches.chunk_index;
        }
    }
    EXPECT_GE(chunks, 3);
    EXPECT_EQ(vocrit_stream_finalize(l.session, nullptr), VOCRIT_OK);
    return frames;
}

// One-frame chunks of a model whose half-float pointwise weights were promoted read the file's
// weights (half the bytes) where the one-row kernel runs, to the same encoder output, bit for
// bit, as the promoted copies give.
TEST_F(ParakeetStream, OneFrameChunksReadHalfFloatPointwiseWeightsToTheSameSums) {
    TinyParakeet tm = stream_model();
    tm.kernel_type = GGML_TYPE_F16;
    Session l(tm, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ParakeetSession & s = *l.inner();
    auto * m = static_cast<ParakeetModel *>(s.model);
    ASSERT_NE(m->weights.blocks[0].conv_pw1_w_f16, nullptr);
    const auto pcm = noise_and_tones(16000);
    auto reads = [&](const ggml_tensor * w) {
        for (int i = 0; s.stream_graph.graph != nullptr && i < ggml_graph_n_nodes(s.stream_graph.graph); ++i) {
            for (const ggml_tensor * src : ggml_graph_node(s.stream_graph.graph, i)->src) {
                if (src != nullptr && (src == w || src->view_src == w)) return true;
            }
        }
        return false;
    };
    const std::vector<float> half = one_frame_encoder_output(l, pcm);
    EXPECT_EQ(reads(m->weights.blocks[0].conv_pw1_w_f16), one_row_kernel_available());
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> kept;
    for (ParakeetBlock & b : m->weights.blocks) {
        kept.emplace_back(b.conv_pw1_w_f16, b.conv_pw2_w_f16);
        b.conv_pw1_w_f16 = b.conv_pw2_w_f16 = nullptr;
    }
    s.stream_graph.forget();
    const std::vector<float> promoted = one_frame_encoder_output(l, pcm);
    EXPECT_TRUE(reads(m->weights.blocks[0].conv_pw1_w));
    for (size_t i = 0; i < kept.size(); ++i) {
        m->weights.blocks[i].conv_pw1_w_f16 = kept[i].first;
        m->weights.blocks[i].conv_pw2_w_f16 = kept[i].second;
    }
    ASSERT_EQ(half.size(), promoted.size());
    EXPECT_EQ(0, std::memcmp(half.data(), promoted.data(), half.size() * sizeof(float)));
}

// A one-frame chunk computes each block's attention core as the engine's one node where its
// kernels run (no softmax left in the chunk's graph); a two-frame chunk keeps ggml's nodes, one
// softmax a block.
TEST_F(ParakeetStream, OneFrameChunksTakeTheOneNodeAttention) {
    const auto pcm = noise_and_tones(8000);
    for (int right : {0, 1}) {
        SCOPED_TRACE("right context " + std::to_string(right));
        Session l(stream_model(), dir.file("m" + std::to_string(right) + ".gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        ParakeetSession & s = *l.inner();
        ASSERT_EQ(l.begin(right), VOCRIT_OK);
        for (size_t at = 0; at < pcm.size(); at += 160) {
            ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data() + at, 160, nullptr), VOCRIT_OK);
        }
        ASSERT_GE(s.caches.chunk_index, 1);
        ASSERT_NE(s.stream_graph.graph, nullptr);
        int soft_max = 0;
        for (int i = 0; i < ggml_graph_n_nodes(s.stream_graph.graph); ++i) {
            soft_max += ggml_graph_node(s.stream_graph.graph, i)->op == GGML_OP_SOFT_MAX;
        }
        const auto blocks = static_cast<int>(static_cast<ParakeetModel *>(s.model)->weights.blocks.size());
        EXPECT_EQ(soft_max, right == 0 && kernel_isa_has(cpu_isa::avx2) ? 0 : blocks);
        EXPECT_EQ(vocrit_stream_finalize(l.session, nullptr), VOCRIT_OK);
    }
}

// Whether a node of the session's chunk graph (of operation `op`, when given) takes w itself as
// an operand (a view of it, as its parts are, does not count).
bool chunk_graph_reads(const ParakeetSession & s, const ggml_tensor * w, ggml_op op = GGML_OP_COUNT) {
    for (int i = 0; s.stream_graph.graph != nullptr && i < ggml_graph_n_nodes(s.stream_graph.graph); ++i) {
        const ggml_tensor * node = ggml_graph_node(s.stream_graph.graph, i);
        if (op != GGML_OP_COUNT && node->op != op) continue;
        for (const ggml_tensor * src : node->src) {
            if (src != nullptr && w != nullptr && src == w) return true;
        }
    }
    return false;
}

// Nodes of the session's chunk graph whose operation ggml describes as `op` ("NORM", "SIGMOID").
int chunk_graph_ops(const ParakeetSession & s, const std::string & op) {
    int n = 0;
    for (int i = 0; s.stream_graph.graph != nullptr && i < ggml_graph_n_nodes(s.stream_graph.graph); ++i) {
        n += op == ggml_op_desc(ggml_graph_node(s.stream_graph.graph, i)) ? 1 : 0;
    }
    return n;
}

// Whether the engine's kernels run at the width ggml's own nodes were built for, where the
// fused nodes' row operations give ggml's bits (at another width they agree to roundings).
bool at_ggml_width() {
    cpu_isa built = cpu_isa::none;
    if (ggml_cpu_has_avx512() != 0) {
        built = cpu_isa::avx512;
    } else if (ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0) {
        built = cpu_isa::avx2;
    }
    return kernel_isa() == built;
}

// A one-frame chunk's fused nodes (the attention's norm and q, k, v projections as one product
// over the fused matrix, the convolution module's norm, first pointwise product and GLU to SiLU
// with the cache shift as another, its second pointwise product with the block's residual as a
// third, the attention's output projection with its residual as a fourth)
// give the bits of ggml's nodes they stand for,
// for full and half-float weights, with and without biases, at a width no vector multiple; a
// quantised q, k and v keep their separate products.
TEST_F(ParakeetStream, OneFrameFusedNodesGiveTheSeparateNodesBits) {
    struct Case {
        const char * what;
        ggml_type matrix;
        ggml_type kernel;
        bool bias;
        int d_model;
        bool q8_qkv = false;  // q, k and v quantised: the fused product does not take them
    };
    const Case cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, false, 16},
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, false, 16},
        {"f32 biases width 24", GGML_TYPE_F32, GGML_TYPE_F32, true, 24},
        {"f16 biases width 24", GGML_TYPE_F16, GGML_TYPE_F16, true, 24},
        {"f16, q8_0 q k v", GGML_TYPE_F16, GGML_TYPE_F16, false, 32, true},
    };
    const bool kernels = one_row_kernel_available() && cpu_rows::row_ops_available();
    const auto pcm = noise_and_tones(16000);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyParakeet tm = stream_model();
        tm.matrix_type = c.matrix;
        tm.kernel_type = c.kernel;
        tm.use_bias = c.bias;
        tm.d_model = c.d_model;
        for (int i = 0; c.q8_qkv && i < tm.n_layers; ++i) {
            for (const char * lin : {"linear_q", "linear_k", "linear_v"}) {
                const std::string name = "enc.blocks." + std::to_string(i) + ".attn." + lin + ".weight";
                tm.set_tensor(name, GGML_TYPE_Q8_0, {c.d_model, c.d_model},
                              testing::random_floats(static_cast<size_t>(c.d_model * c.d_model), 30 + i, 0.3f));
            }
        }
        Session l(tm, dir.file(std::string(c.what) + ".gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        ParakeetSession & s = *l.inner();
        auto * m = static_cast<ParakeetModel *>(s.model);
        const ParakeetBlock & b0 = m->weights.blocks[0];
        ASSERT_NE(b0.attn_qkv_w, nullptr);
        EXPECT_EQ(b0.attn_qkv_b != nullptr, c.bias);

        const std::vector<float> fused = one_frame_encoder_output(l, pcm);
        EXPECT_EQ(chunk_graph_reads(s, b0.attn_qkv_w), kernels && !c.q8_qkv);
        // The first pointwise product and the tail as one node, which takes the batch norm's
        // scale and shift as the one tensor they are the rows of (where the scale and shift are
        // read apart, only their views take that tensor).
        ASSERT_NE(b0.bn_scale, nullptr);
        EXPECT_EQ(chunk_graph_reads(s, b0.bn_scale->view_src, GGML_OP_CUSTOM), kernels);
        const int fused_nodes = ggml_graph_n_nodes(s.stream_graph.graph);
        // What each block leaves to the fused nodes: the attention's and the convolution's norms,
        // the q, k, v, output and both pointwise products (q, k, v and output with biases are
        // fused_linear nodes in either form), the GLU's sigmoid, the cache join and the depthwise
        // convolution; and, where the one-node attention reads the key and value caches as they
        // lie, their joins.
        const int qkv_nodes = c.q8_qkv ? 0 : 1;
        const int kv_joins = kernel_isa_has(cpu_isa::avx2) ? 2 : 0;
        const std::pair<const char *, int> per_block[] = {{"NORM", 1 + qkv_nodes},
                                                          {"MUL_MAT", 2 + (c.bias ? 0 : 1 + 3 * qkv_nodes)},
                                                          {"SIGMOID", 1},
                                                          {"CONCAT", 1 + kv_joins},
                                                          {"CONV_2D_DW", 1}};
        std::vector<int> fused_ops;
        for (const auto & o : per_block) fused_ops.push_back(chunk_graph_ops(s, o.first));

        m->weights.one_frame_fusions = false;
        s.stream_graph.forget();
        const std::vector<float> separate = one_frame_encoder_output(l, pcm);
        m->weights.one_frame_fusions = true;
        EXPECT_FALSE(chunk_graph_reads(s, b0.attn_qkv_w));
        if (kernels) {
            EXPECT_LT(fused_nodes, ggml_graph_n_nodes(s.stream_graph.graph));
            for (size_t i = 0; i < fused_ops.size(); ++i) {
                EXPECT_EQ(chunk_graph_ops(s, per_block[i].first) - fused_ops[i], per_block[i].second * tm.n_layers)
                    << per_block[i].first;
            }
        }
        ASSERT_EQ(fused.size(), separate.size());
        if (at_ggml_width()) {
            EXPECT_EQ(0, std::memcmp(fused.data(), separate.data(), fused.size() * sizeof(float)));
        } else {
            for (size_t i = 0; i < fused.size(); ++i) {
                ASSERT_NEAR(fused[i], separate[i], 1e-4 * std::max(1.0f, std::fabs(separate[i]))) << "at " << i;
            }
        }
    }
}

// The remembered chunk graph reads and rewrites one cache set: later chunks of a stream reuse
// it, a released scratch forgets it, and caches swapped in from another session get a graph
// of their own. Session b runs the same stream to the same point, so a's stream goes on from
// b's caches unchanged, provided nothing reads the caches a handed over.
// The position projections and the first chunk's graph are made as the stream starts, so the
// first chunk of live audio computes only itself; a session's next stream keeps the projections.
TEST_F(ParakeetStream, BeginMakesWhatTheFirstChunkReads) {
    Session a(stream_model(), dir.file("m.gguf"));
    ASSERT_EQ(a.status, VOCRIT_OK);
    const ParakeetSession & as = *a.inner();
    const auto pcm = noise_and_tones(16000);
    for (int stream = 0; stream < 2; ++stream) {
        ASSERT_EQ(a.begin(), VOCRIT_OK);
        ASSERT_TRUE(as.stream_graph.valid);
        EXPECT_GT(as.caches.pos_proj_len, 0);
        EXPECT_EQ(as.stream_graph.window, as.caches.first_window);
        const ggml_cgraph * graph = as.stream_graph.graph;
        const auto * proj = as.caches.pos_proj.empty() ? nullptr : as.caches.pos_proj[0];
        ASSERT_EQ(as.caches.chunk_index, 0);
        for (size_t at = 0; as.caches.chunk_index == 0 && at < pcm.size(); at += 160) {
            ASSERT_EQ(vocrit_stream_feed(a.session, pcm.data() + at, 160, nullptr), VOCRIT_OK);
        }
        ASSERT_EQ(as.caches.chunk_index, 1);
        EXPECT_EQ(as.stream_graph.graph, graph);  // the first chunk built nothing
        EXPECT_EQ(as.caches.pos_proj.empty() ? nullptr : as.caches.pos_proj[0], proj);
        ASSERT_EQ(vocrit_stream_finalize(a.session, nullptr), VOCRIT_OK);
    }
}

TEST_F(ParakeetStream, ChunkGraphIsBoundToItsCacheSet) {
    const std::string path = dir.file("m.gguf");
    Session a(stream_model(), path);
    ASSERT_EQ(a.status, VOCRIT_OK);
    const auto pcm = noise_and_tones(32000);
    const auto whole = stream_tokens(a, pcm, 2000);
    ASSERT_FALSE(whole.empty());

    ASSERT_EQ(a.begin(), VOCRIT_OK);
    const ParakeetSession & as = *a.inner();
    const size_t half = 16000;
    ASSERT_EQ(vocrit_stream_feed(a.session, pcm.data(), 12000, nullptr), VOCRIT_OK);
    ASSERT_TRUE(as.stream_graph.valid);
    const ggml_cgraph * graph = as.stream_graph.graph;
    const uint64_t set = as.caches.id;
    EXPECT_NE(set, 0u);
    EXPECT_EQ(as.stream_graph.caches, set);
    const int before = as.caches.chunk_index;
    ASSERT_EQ(vocrit_stream_feed(a.session, pcm.data() + 12000, half - 12000, nullptr), VOCRIT_OK);
    ASSERT_GT(as.caches.chunk_index, before);
    EXPECT_EQ(as.stream_graph.graph, graph);  // reused, not rebuilt

    a.inner()->release_scratch();
    EXPECT_FALSE(as.stream_graph.valid);

    {
        Session b(stream_model(), path);
        ASSERT_EQ(b.status, VOCRIT_OK);
        ASSERT_EQ(b.begin(), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_feed(b.session, pcm.data(), 12000, nullptr), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_feed(b.session, pcm.data() + 12000, half - 12000, nullptr), VOCRIT_OK);
        // a builds and remembers a graph over its own caches again, then takes b's.
        ASSERT_EQ(vocrit_stream_feed(a.session, pcm.data() + half, 4000, nullptr), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_feed(b.session, pcm.data() + half, 4000, nullptr), VOCRIT_OK);
        ASSERT_TRUE(as.stream_graph.valid);
        ASSERT_EQ(as.caches.consumed_frames, b.inner()->caches.consumed_frames);
        std::swap(a.inner()->caches, b.inner()->caches);
        EXPECT_NE(as.caches.id, set);
    }  // b closes, freeing the caches a handed over
    for (size_t at = half + 4000; at < pcm.size(); at += 2000) {
        ASSERT_EQ(vocrit_stream_feed(a.session, pcm.data() + at, 2000, nullptr), VOCRIT_OK);
        EXPECT_EQ(as.stream_graph.caches, as.caches.id);
    }
    ASSERT_EQ(vocrit_stream_finalize(a.session, nullptr), VOCRIT_OK);
    std::vector<Tok> got;
    for (const TdtToken & t : as.stream_tokens) got.push_back({t.id, t.frame});
    EXPECT_EQ(got, whole);
}

// A chunked model whose depthwise convolution is symmetric streams too: its convolution cache
// holds the (kernel - 1) / 2 frames the convolution pads on its left, with silence on its right.
TEST_F(ParakeetStream, SymmetricConvolutionStreamsOverItsLeftPadding) {
    struct Case {
        const char * what;
        int left, right;  // -1: key absent
    } const cases[] = {{"keys 1 and 1", 1, 1}, {"keys absent", -1, -1}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyParakeet m = stream_model();
        m.extra_keys = [c](GgufFixture & f) {
            f.str("stt.frontend.normalize", "none");
            f.i32s("stt.parakeet.encoder.att_context_size_choices", {8, 1, 6, 0});
            if (c.left >= 0) f.i32("stt.parakeet.encoder.conv_context_left", c.left);
            if (c.right >= 0) f.i32("stt.parakeet.encoder.conv_context_right", c.right);
        };
        Session l(m, dir.file(std::string(c.what) + ".gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        const auto pcm = noise_and_tones(24000);
        const auto whole = stream_tokens(l, pcm, 0);
        ASSERT_FALSE(whole.empty());
        const ParakeetStreamingCaches & caches = l.inner()->caches;
        EXPECT_GE(caches.chunk_index, 3);
        ASSERT_EQ(caches.last_time.size(), 2u);
        EXPECT_EQ(caches.last_time[0]->ne[0], 1);  // (3 - 1) / 2 frames
        std::vector<float> kept(static_cast<size_t>(ggml_nelements(caches.last_time[0])));
        ggml_backend_tensor_get(caches.last_time[0], kept.data(), 0, kept.size() * sizeof(float));
        bool written = false;
        for (float v : kept) written = written || v != 0.0f;
        EXPECT_TRUE(written);
        EXPECT_EQ(stream_tokens(l, pcm, 1000), whole);
    }
}

TEST_F(ParakeetStream, ResultTextAndUpdates) {
    Session l(stream_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.begin(), VOCRIT_OK);
    // Too short for the first chunk: nothing emitted yet.
    const auto pcm = noise_and_tones(16000);
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data(), 400, &u), VOCRIT_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.received_ms, 25);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(l.inner()->caches.chunk_index, 0);
    ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data() + 400, 15600, &u), VOCRIT_OK);
    EXPECT_EQ(u.received_ms, 1000);
    EXPECT_GT(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, u.received_ms - u.committed_ms);
    ASSERT_EQ(vocrit_stream_finalize(l.session, &u), VOCRIT_OK);
    EXPECT_EQ(u.committed_ms, 1000);
    EXPECT_EQ(u.pending_ms, 0);
    const auto & toks = l.inner()->stream_tokens;
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(vocrit_n_tokens(l.session), static_cast<int>(toks.size()));
    for (int i = 0; i < vocrit_n_tokens(l.session); ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        ASSERT_EQ(vocrit_get_token(l.session, i, &t), VOCRIT_OK);
        EXPECT_EQ(t.t0_ms, 80 * toks[static_cast<size_t>(i)].frame);
        EXPECT_EQ(t.t1_ms, t.t0_ms + 80);
    }
}

TEST_F(ParakeetStream, AbortStopsTheFeed) {
    Session l(stream_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.begin(), VOCRIT_OK);
    vocrit_set_abort_callback(l.session, [](void *) { return true; }, nullptr);
    const auto pcm = noise_and_tones(16000);
    EXPECT_EQ(vocrit_stream_feed(l.session, pcm.data(), 16000, nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(l.session));
}

// A long chunk graph asks the abort callback between its nodes. Stopped there, halfway through
// the caches it moves on in place, the feed ends as an abort (13, not the failed computation's 8)
// and the stream with it; the next stream on the session starts from silence all the same.
TEST_F(ParakeetStream, AbortInsideAChunkGraphStopsTheStreamAndTheNextStartsClean) {
    const auto pcm = noise_and_tones(24000);
    for (int32_t right : {0, 1}) {
        SCOPED_TRACE(right);
        Session fresh(stream_model(), dir.file("fresh.gguf"));
        ASSERT_EQ(fresh.status, VOCRIT_OK);
        ASSERT_EQ(fresh.begin(right), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_feed(fresh.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_finalize(fresh.session, nullptr), VOCRIT_OK);
        const std::string want = vocrit_full_text(fresh.session);
        ASSERT_FALSE(fresh.inner()->stream_tokens.empty());

        Session l(stream_model(), dir.file("m.gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        ASSERT_EQ(l.begin(right), VOCRIT_OK);
        // The ask before the third chunk takes longer than the graph's poll interval, so the
        // graph of that chunk asks again after its first node: the callback says stop there.
        struct Asks {
            int n = 0;
            int slow = 4;
            bool stopped = false;
        } asks;
        vocrit_set_abort_callback(
            l.session,
            [](void * user) {
                auto * a = static_cast<Asks *>(user);
                if (++a->n == a->slow) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    return false;
                }
                a->stopped = a->n > a->slow;
                return a->stopped;
            },
            &asks);
        LogCapture log;  // the cut graph's failure line stays out of the test's output
        EXPECT_EQ(vocrit_stream_feed(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  VOCRIT_ERR_ABORTED);
        EXPECT_TRUE(asks.stopped);
        EXPECT_TRUE(log.contains("failed", VOCRIT_LOG_ERROR));  // stopped inside the graph
        EXPECT_TRUE(vocrit_was_aborted(l.session));
        EXPECT_EQ(vocrit_stream_feed(l.session, pcm.data(), 160, nullptr), VOCRIT_ERR_INVALID_ARG);

        vocrit_set_abort_callback(l.session, nullptr, nullptr);
        ASSERT_EQ(l.begin(right), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        ASSERT_EQ(vocrit_stream_finalize(l.session, nullptr), VOCRIT_OK);
        EXPECT_EQ(vocrit_full_text(l.session), want);
        EXPECT_FALSE(vocrit_was_aborted(l.session));
    }
}

// Buffered streams: chunked_limited_with_rc, menus L {8, 4}, C {4, 2}, R {2, 0} (encoder
// frames of 80 ms, 1280 samples).
TinyParakeet buffered_model() {
    TinyParakeet m;
    m.head = "rnnt";
    m.att_style = "chunked_limited_with_rc";
    m.chunk_left = {8, 4};
    m.chunk_chunk = {4, 2};
    m.chunk_right = {2, 0};
    return m;
}

TEST_F(ParakeetStream, BufferedExtensionPicksFromTheMenus) {
    Session l(buffered_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    struct Case {
        int32_t left_ms, chunk_ms, right_ms;
        vocrit_status status;
        int32_t L, C, R;
        const char * message;
    };
    const Case cases[] = {
        {-1, -1, -1, VOCRIT_OK, 8, 4, 2, nullptr},
        {320, 160, 0, VOCRIT_OK, 4, 2, 0, nullptr},
        {-1, 100, -1, VOCRIT_ERR_INVALID_ARG, 0, 0, 0, "(L, C, R)_ms = (-1, 100, -1) is invalid"},
        {-1, 240, -1, VOCRIT_ERR_INVALID_ARG, 0, 0, 0,
         "(L, C, R) = (8, 3, 2) encoder frames not in model menu. Allowed L=8,4, C=4,2, R=2,0,"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.chunk_ms);
        LogCapture log;
        vocrit_parakeet_buffered_stream_ext ext;
        vocrit_parakeet_buffered_stream_ext_init(&ext);
        ext.left_ms = c.left_ms;
        ext.chunk_ms = c.chunk_ms;
        ext.right_ms = c.right_ms;
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        sp.ext = &ext;
        int32_t L = 0, C = 0, R = 0;
        EXPECT_EQ(resolve_buffered_stream_geom(static_cast<ParakeetModel *>(l.inner()->model), &sp, &L, &C, &R),
                  c.status);
        if (c.status == VOCRIT_OK) {
            EXPECT_EQ(L, c.L);
            EXPECT_EQ(C, c.C);
            EXPECT_EQ(R, c.R);
        } else {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
}

TEST_F(ParakeetStream, BufferedChunksWaitForChunkAndLookAhead) {
    Session l(buffered_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.begin(), VOCRIT_OK);
    const auto pcm = noise_and_tones(7680);
    ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data(), 7679, nullptr), VOCRIT_OK);
    EXPECT_EQ(l.inner()->buffered_state.chunk_index, 0);
    ASSERT_EQ(vocrit_stream_feed(l.session, pcm.data() + 7679, 1, nullptr), VOCRIT_OK);
    EXPECT_EQ(l.inner()->buffered_state.chunk_index, 1);
}

// Pieces give the tokens of one feed; token ends stay within the audio received; the pending
// audio stays bounded by one window however long the stream.
TEST_F(ParakeetStream, BufferedPiecesTimesAndBoundedAudio) {
    Session l(buffered_model(), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = noise_and_tones(40000);
    const auto whole = stream_tokens(l, pcm, 0);
    ASSERT_FALSE(whole.empty());
    EXPECT_GE(l.inner()->buffered_state.chunk_index, 5);
    for (size_t piece : {700u, 5120u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(stream_tokens(l, pcm, piece), whole);
        EXPECT_LE(l.inner()->pending_pcm.size(), static_cast<size_t>((8 + 4 + 2) * 1280 + 5120));
    }
    for (int i = 0; i < vocrit_n_tokens(l.session); ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        ASSERT_EQ(vocrit_get_token(l.session, i, &t), VOCRIT_OK);
        EXPECT_LE(t.t1_ms, 2500);
        EXPECT_LE(t.t0_ms, t.t1_ms);
    }
}

// Every call refused for the session's stream state gives 1 and one error line that names the
// state and what to call instead; the state itself is left as it was.
TEST_F(ParakeetStream, WrongStateCallsSayWhatToCallInstead) {
    enum Call { begin, feed, aborted_feed, finalize, reset, run, run_batch };
    struct Row {
        const char * what;
        std::vector<Call> before;  // each succeeds (an aborted feed gives 13)
        Call call;
        int32_t state;  // before and after the refused call
        const char * line;
    };
    const std::vector<Row> rows = {
        {"feed before any stream", {}, feed, k_stream_idle,
         "vocrit_stream_feed: no stream is running (state idle); call vocrit_stream_begin first"},
        {"finalize before any stream", {}, finalize, k_stream_idle,
         "vocrit_stream_finalize: no stream is running (state idle); call vocrit_stream_begin first"},
        {"feed after a reset", {begin, feed, reset}, feed, k_stream_idle,
         "vocrit_stream_feed: no stream is running (state idle)"},
        {"begin while streaming", {begin}, begin, k_stream_streaming,
         "vocrit_stream_begin: a stream is already running on this session (state streaming); finish it with "
         "vocrit_stream_finalize or vocrit_stream_reset first"},
        {"feed after finalize", {begin, feed, finalize}, feed, k_stream_finalized,
         "vocrit_stream_feed: the stream is over (state finalized); call vocrit_stream_reset or vocrit_stream_begin"},
        {"finalize twice", {begin, finalize}, finalize, k_stream_finalized,
         "vocrit_stream_finalize: the stream is over (state finalized); call vocrit_stream_reset or "
         "vocrit_stream_begin"},
        {"feed after an aborted feed", {begin, aborted_feed}, feed, k_stream_failed,
         "vocrit_stream_feed: the stream has failed with status 13 (aborted by callback) (state failed); call "
         "vocrit_stream_reset or vocrit_stream_begin"},
        {"finalize after an aborted feed", {begin, aborted_feed}, finalize, k_stream_failed,
         "vocrit_stream_finalize: the stream has failed with status 13 (aborted by callback) (state failed)"},
        {"run during a stream", {begin, feed}, run, k_stream_streaming,
         "vocrit_run: a stream is running on this session (state streaming); finish the stream with "
         "vocrit_stream_finalize or vocrit_stream_reset before vocrit_run"},
        {"batch run during a stream", {begin}, run_batch, k_stream_streaming,
         "vocrit_run_batch: a stream is running on this session (state streaming); finish the stream with "
         "vocrit_stream_finalize or vocrit_stream_reset before vocrit_run_batch"},
    };
    const auto pcm = noise_and_tones(16000);
    const std::string path = stream_model().write(dir.file("m.gguf"));
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        testing::TinySession l(path);
        ASSERT_EQ(l.status, VOCRIT_OK);
        auto call = [&](Call c) -> vocrit_status {
            const float * xs[] = {pcm.data()};
            const int ns[] = {1600};
            switch (c) {
                case begin: return vocrit_stream_begin(l.session, nullptr, nullptr);
                case feed: return vocrit_stream_feed(l.session, pcm.data(), 400, nullptr);
                case aborted_feed: {
                    vocrit_set_abort_callback(l.session, [](void *) { return true; }, nullptr);
                    const vocrit_status st = vocrit_stream_feed(l.session, pcm.data(), 16000, nullptr);
                    vocrit_set_abort_callback(l.session, nullptr, nullptr);
                    return st == VOCRIT_ERR_ABORTED ? VOCRIT_OK : VOCRIT_ERR_BACKEND;
                }
                case finalize: return vocrit_stream_finalize(l.session, nullptr);
                case reset: vocrit_stream_reset(l.session); return VOCRIT_OK;
                case run: return vocrit_run(l.session, pcm.data(), 1600, nullptr);
                case run_batch: return vocrit_run_batch(l.session, xs, ns, 1, nullptr);
            }
            return VOCRIT_ERR_NOT_IMPLEMENTED;
        };
        for (Call c : r.before) {
            ASSERT_EQ(call(c), VOCRIT_OK);
        }
        ASSERT_EQ(vocrit_stream_get_state(l.session), r.state);
        LogCapture log;
        EXPECT_EQ(call(r.call), VOCRIT_ERR_INVALID_ARG);
        EXPECT_EQ(vocrit_stream_get_state(l.session), r.state);
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(r.line), std::string::npos) << errors[0];
    }
}

}  // namespace
}  // namespace vocrit::parakeet
