// The sensevoice encoder graph against the double-precision reference on random weights: the
// four queries, positions, both SAN-M stacks and the CTC log-probabilities, for one utterance,
// an equal-length batch and a padded batch; and the graphs that must not be built.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/sensevoice/graphs.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"
#include "nn/reference/sanm.h"
#include "nn/reference/upload.h"
#include "nn/sanm/sanm.h"
#include "support/log_capture.h"

namespace vocrit::sensevoice {
namespace {

using ref::Arr;
using testing::LogCapture;
using testkit::GraphRunner;

constexpr int I = 12, D = 8, H = 2, F = 10, K = 3, V = 9;

struct RefModel {
    Arr embed;  // [I, 16]
    ref::SanmEncoderWeights enc;
    Arr ctc_w, ctc_b;
};

// The draws come from one generator in this order, so changing the order or a shape changes all
// the weights drawn after it.
RefModel random_model(ref::Rng & rng, int n_main, int n_tp) {
    RefModel m;
    m.embed = rng.uniform(1.0, I, 16);
    m.enc = ref::random_sanm_encoder(rng, I, D, F, K, n_main, n_tp);
    m.ctc_w = rng.uniform(0.5, D, V);
    m.ctc_b = rng.uniform(0.2, V);
    return m;
}

// The reference and the graph input share this table, so the comparison covers how the positions
// are applied, not the sinusoids themselves.
Arr position_rows(int S) {
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, I, S);
    Arr a(I, S);
    for (size_t i = 0; i < pe.size(); ++i) a.v[i] = pe[i];
    return a;
}

// One utterance's log-probabilities [V, T + 4] from its frames [I, T].
Arr reference(const RefModel & m, const Arr & frames, int lid, int textnorm) {
    const int64_t T = frames.ne[1];
    const int64_t S = T + k_n_queries;
    Arr x(I, S);
    // The prefix order is language, rows 1 and 2, then text normalisation. The audio frames start
    // at position 4, so T frames give S = T + 4 outputs.
    const int rows[k_n_queries] = {lid, 1, 2, textnorm};
    for (int q = 0; q < k_n_queries; ++q) {
        for (int c = 0; c < I; ++c) x(c, q) = m.embed(c, rows[q]);
    }
    for (int64_t t = 0; t < T; ++t) {
        for (int c = 0; c < I; ++c) x(c, t + k_n_queries) = frames(c, t);
    }
    x = ref::add(ref::scale(x, std::sqrt(static_cast<double>(D))), position_rows(static_cast<int>(S)));
    const Arr h = ref::sanm_encoder(x, m.enc, H, D, K);
    Arr logits = ref::linear(m.ctc_w, h, &m.ctc_b);
    for (int64_t t = 0; t < S; ++t) {
        // Log-softmax with the maximum taken out first: the largest exponent becomes 0, so exp()
        // cannot overflow and the sum is at least 1. Maximum and sum are complete before the loop
        // that overwrites the logits in place.
        double mx = -1e300;
        for (int v = 0; v < V; ++v) mx = std::max(mx, logits(v, t));
        double sum = 0.0;
        for (int v = 0; v < V; ++v) sum += std::exp(logits(v, t) - mx);
        for (int v = 0; v < V; ++v) logits(v, t) = logits(v, t) - mx - std::log(sum);
    }
    return logits;
}

SenseVoiceHParams hparams(int n_main, int n_tp) {
    SenseVoiceHParams hp;
    // The count in the hyperparameters includes the projecting block, which n_main leaves out.
    hp.n_blocks = n_main + 1;
    hp.tp_blocks = n_tp;
    hp.d_model = D;
    hp.d_input = I;
    hp.n_heads = H;
    hp.d_ff = F;
    hp.kernel_size = K;
    hp.vocab_size = V;
    return hp;
}

// For F16 the head weights in m are themselves rounded, so that the reference computes with the
// numbers the graph holds. This is why m is not const, and why upload() has to run before
// reference().
SenseVoiceWeights upload(GraphRunner & r, RefModel & m, ggml_type matrix_type) {
    SenseVoiceWeights w;
    w.embed = r.input(m.embed);
    w.encoder = testkit::upload_sanm_encoder(r, m.enc, matrix_type);
    if (matrix_type == GGML_TYPE_F16) m.ctc_w = testkit::round_f16(m.ctc_w);
    w.ctc_w = r.input(m.ctc_w, matrix_type);
    w.ctc_b = r.input(m.ctc_b);
    return w;
}

Arr slice(const Arr & a, int64_t b, int64_t n1) {  // [n0, :n1, b]
    Arr out(a.ne[0], n1);
    for (int64_t t = 0; t < n1; ++t) {
        for (int64_t c = 0; c < a.ne[0]; ++c) out(c, t) = a(c, t, b);
    }
    return out;
}

struct GraphCase {
    const char * name;
    std::vector<int> lengths;  // frames of each item
    bool masked;
    ggml_type matrix_type;
    int lid, textnorm;
};

// gtest finds this by overload and prints the name in failures instead of the raw bytes of the
// struct.
void PrintTo(const GraphCase & c, std::ostream * os) { *os << c.name; }

class SenseVoiceEncoderGraph : public ::testing::TestWithParam<GraphCase> {};

TEST_P(SenseVoiceEncoderGraph, MatchesReference) {
    const GraphCase c = GetParam();
    const int n_main = 2, n_tp = 3;
    ref::Rng rng(91);
    RefModel m = random_model(rng, n_main, n_tp);
    const int B = static_cast<int>(c.lengths.size());
    int T = 0;
    // The graph is built for the longest item. Shorter items fill only their first frames of
    // packed, and the rest is padding.
    for (int n : c.lengths) T = std::max(T, n);
    std::vector<Arr> items;
    Arr packed(I, T, B);
    for (int b = 0; b < B; ++b) {
        items.push_back(rng.uniform(1.0, I, c.lengths[static_cast<size_t>(b)]));
        for (int t = 0; t < c.lengths[static_cast<size_t>(b)]; ++t) {
            for (int ch = 0; ch < I; ++ch) packed(ch, t, b) = items.back()(ch, t);
        }
    }

    GraphRunner r;
    const SenseVoiceWeights w = upload(r, m, c.matrix_type);
    const SenseVoiceGraph g = build_encoder_graph(r.ctx(), w, hparams(n_main, n_tp), T, B, c.masked);
    ASSERT_TRUE(g.ok());
    // A single item is as long as T and has no padding, so masks are expected only for a masked
    // batch of two or more.
    EXPECT_EQ(g.attn_pad_mask != nullptr, c.masked && B > 1);
    EXPECT_EQ(g.conv_pad_mask != nullptr, c.masked && B > 1);
    const int S = T + k_n_queries;
    r.fill_graph_input(g.features_in, packed);
    r.fill_graph_input_i32(g.lid_idx_in, {c.lid});
    r.fill_graph_input_i32(g.event_emo_idx_in, {1, 2});
    r.fill_graph_input_i32(g.textnorm_idx_in, {c.textnorm});
    r.fill_graph_input(g.pe_in, position_rows(S));
    if (g.attn_pad_mask != nullptr) {
        // Both masks span S positions, and the four queries are valid for each item. With lengths
        // 7, 4 and 6, S is 11, and the second item has 8 valid positions and 3 padded ones. The
        // keypad values suit adding to attention scores, where -1e30 leaves no weight after the
        // softmax; the frame mask holds factors of 1 and 0.
        Arr keypad(S, 1, 1, B), frames(1, S, B);
        for (int b = 0; b < B; ++b) {
            for (int t = 0; t < S; ++t) {
                const bool valid = t < c.lengths[static_cast<size_t>(b)] + k_n_queries;
                keypad(t, 0, 0, b) = valid ? 0.0 : -1e30;
                frames(0, t, b) = valid ? 1.0 : 0.0;
            }
        }
        r.fill_graph_input(g.attn_pad_mask, keypad);
        r.fill_graph_input(g.conv_pad_mask, frames);
    }
    const Arr got = r.run1(g.log_probs);
    ASSERT_EQ(got.ne[0], V);
    ASSERT_EQ(got.ne[1], S);
    ASSERT_EQ(got.ne[2], B);

    // Each item's valid frames match the reference of that item alone: padding never leaks in.
    const double tol = c.matrix_type == GGML_TYPE_F16 || !c.masked ? 5e-3 : 5e-4;
    // Among the cases below, the tight tolerance of 5e-4 applies to the padded F32 batch alone;
    // the F16 and unmasked ones get 5e-3.
    for (int b = 0; b < B; ++b) {
        const int n = c.lengths[static_cast<size_t>(b)];
        // The reference sees the item at its own length, without neighbours or padding. The slice
        // then cuts the batch output to the same n + 4 frames; what the graph yields for padded
        // frames is not checked.
        const Arr want = reference(m, items[static_cast<size_t>(b)], c.lid, c.textnorm);
        testkit::expect_close(slice(got, b, n + k_n_queries), want, tol, std::string(c.name) + ", item " +
                                                                             std::to_string(b));
    }
}

// The lid and textnorm values are rows of the 16-row query table and vary between cases, so a
// graph that ignored its index inputs would not match.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SenseVoiceEncoderGraph,
    ::testing::Values(GraphCase{"one utterance", {6}, false, GGML_TYPE_F32, 3, 14},
                      GraphCase{"equal-length batch", {5, 5}, false, GGML_TYPE_F32, 0, 15},
                      GraphCase{"padded batch", {7, 4, 6}, true, GGML_TYPE_F32, 4, 14},
                      GraphCase{"F16 matrices, padded batch", {5, 3}, true, GGML_TYPE_F16, 12, 15}));

TEST(SenseVoiceEncoderGraphBuild, NamesTheStagesForDumps) {
    ref::Rng rng(5);
    RefModel m = random_model(rng, 3, 2);
    GraphRunner r;
    const SenseVoiceWeights w = upload(r, m, GGML_TYPE_F32);
    // Three main and two tp blocks. The middle of three is block 1, distinct from first and last;
    // with two tp blocks the middle is also the last, so tp_mid and tp_last expect the same name.
    const SenseVoiceGraph g = build_encoder_graph(r.ctx(), w, hparams(3, 2), 4, 1, false);
    ASSERT_TRUE(g.ok());
    const struct {
        const ggml_tensor * t;
        const char * name;
    } stages[] = {{g.features_in, "frontend.in"},
                  {g.pe_in, "pe.in"},
                  {g.lid_emb, "enc.prefix.lid_emb"},
                  {g.event_emo_emb, "enc.prefix.event_emo_emb"},
                  {g.textnorm_emb, "enc.prefix.textnorm_emb"},
                  {g.with_prefix, "enc.input.with_prefix"},
                  {g.taps.embed, "enc.embed.out"},
                  {g.taps.block0, "enc.encoders0.0.out"},
                  {g.taps.enc_first, "enc.encoders.0.out"},
                  {g.taps.enc_mid, "enc.encoders.1.out"},
                  {g.taps.enc_last, "enc.encoders.2.out"},
                  {g.taps.after_norm, "enc.after_norm.out"},
                  {g.taps.tp_first, "enc.tp_encoders.0.out"},
                  {g.taps.tp_mid, "enc.tp_encoders.1.out"},
                  {g.taps.tp_last, "enc.tp_encoders.1.out"},
                  {g.taps.tp_norm, "enc.tp_norm.out"},
                  {g.logits, "ctc.logits.raw"},
                  {g.log_probs, "ctc.log_probs"}};
    for (const auto & s : stages) {
        ASSERT_NE(s.t, nullptr) << s.name;
        EXPECT_STREQ(ggml_get_name(s.t), s.name);
    }
    // Four frames and four queries.
    EXPECT_EQ(g.log_probs->ne[1], 8);
    // ggml does not reuse the memory of a tensor flagged as output, so it can still be read after
    // the run.
    EXPECT_TRUE(g.log_probs->flags & GGML_TENSOR_FLAG_OUTPUT);
}

TEST(SenseVoiceEncoderGraphBuild, RefusesBadArgumentsAndGraphsBeyondTheirRoom) {
    ref::Rng rng(6);
    RefModel m = random_model(rng, 1, 0);
    GraphRunner r;
    const SenseVoiceWeights w = upload(r, m, GGML_TYPE_F32);
    LogCapture log;
    // One bad argument per call: no frames, no items, no context. Refusal shows in ok() being
    // false, not in a crash.
    EXPECT_FALSE(build_encoder_graph(r.ctx(), w, hparams(1, 0), 0, 1, false).ok());
    EXPECT_TRUE(log.contains("n_lfr_frames=0, n_batch=1)"));
    EXPECT_FALSE(build_encoder_graph(r.ctx(), w, hparams(1, 0), 3, 0, false).ok());
    EXPECT_FALSE(build_encoder_graph(nullptr, w, hparams(1, 0), 3, 1, false).ok());

    // Hundreds of blocks: more nodes than the graph holds, in a context of a run's size.
    SenseVoiceWeights many = w;
    // The weight tensors live in a context of their own, so they take no room from the run
    // contexts created below.
    testkit::BuildOnlyContext weights_ctx;
    auto view_of_width = [&](int64_t in) {
        sanm::SanmBlockView v;
        ggml_context * c = weights_ctx.ctx;
        v.norm_attn_w = ggml_new_tensor_1d(c, GGML_TYPE_F32, in);
        v.qkv_w = ggml_new_tensor_2d(c, GGML_TYPE_F32, in, 3 * D);
        v.out_w = ggml_new_tensor_2d(c, GGML_TYPE_F32, D, D);
        v.fsmn_w = ggml_new_tensor_3d(c, GGML_TYPE_F32, K, 1, D);
        v.norm_ffn_w = ggml_new_tensor_1d(c, GGML_TYPE_F32, D);
        v.fc1_w = ggml_new_tensor_2d(c, GGML_TYPE_F32, D, F);
        v.fc2_w = ggml_new_tensor_2d(c, GGML_TYPE_F32, F, D);
        return v;
    };
    const sanm::SanmBlockView block = view_of_width(D);
    // All 300 blocks are copies of one view and share its tensors. The weights stay tiny while the
    // graph still needs nodes for each block.
    many.encoder.encoders.assign(300, block);
    many.encoder.block0 = view_of_width(I);
    // Sizes of 8 MiB and 64 MiB: the larger context must not turn the refusal into a success. With
    // no_alloc set, the context holds tensor headers and graph structures but no tensor data.
    for (size_t run_ctx_bytes : {size_t{8} << 20, size_t{64} << 20}) {
        ggml_init_params ip = {};
        ip.mem_size = run_ctx_bytes;
        ip.no_alloc = true;
        ggml_context * ctx = ggml_init(ip);
        // Clearing per round ties the error found below to this build and not to an earlier one.
        log.clear();
        EXPECT_FALSE(build_encoder_graph(ctx, many, hparams(300, 0), 50, 2, true).ok());
        EXPECT_FALSE(log.errors().empty());
        ggml_free(ctx);
    }
}

}  // namespace
}  // namespace vocrit::sensevoice
