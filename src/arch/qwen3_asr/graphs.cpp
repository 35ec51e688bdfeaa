/*
 * Builds ggml graphs that turn mel frames into audio rows and feed them to the decoder, and
 * prepares the sizes and input buffers that go with them. compute_encoder_timing cuts a clip into
 * fixed-size chunks, and the packed mel, positions, mask and graph must all follow its numbers.
 * Each chunk passes the convolutions alone, then the chunks of a clip form one sequence for the
 * encoder blocks. The builders only describe the work: the caller allocates the graph, fills the
 * inputs and computes. On a bad argument they log and return a result without a graph.
 */
#include "arch/qwen3_asr/graphs.h"

#include <cmath>
#include <cstdio>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::qwen3_asr {
namespace {

// Used both for the room check and for creating the encoder graphs, so that the check covers what
// is really allocated.
constexpr int k_encoder_graph_nodes = 8192;
// Upper bounds of the tensor descriptions the encoder adds, for the room check.
constexpr size_t k_enc_tensors_fixed = 96;
// Raise this if build_enc_block comes to create more tensors than it allows for. A 32-block
// encoder reserves 96 + 48 * 32 = 1632.
constexpr size_t k_enc_tensors_per_block = 48;

ggml_tensor * named(ggml_tensor * t, const char * name) {
    if (t != nullptr) ggml_set_name(t, name);
    return t;
}

// An input has no data yet: the flag tells the allocator to give it memory up front, and the
// caller fills it after allocation.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                    const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return named(t, name);
}

// Asked before the first tensor is made, so a small context ends in a log line and not in a
// half-built graph.
bool encoder_room(ggml_context * ctx, const QwenAsrHParams & hp, const char * tag) {
    const size_t n = k_enc_tensors_fixed + k_enc_tensors_per_block * (size_t) hp.enc_n_layers;
    if (!nn::ctx_has_room(ctx, n, ggml_graph_overhead_custom(k_encoder_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context too small for %d encoder blocks", tag, hp.enc_n_layers);
        return false;
    }
    return true;
}

// Stride 2 and padding 1 on both axes. With a 3-wide kernel a length n becomes (n - 1) / 2 + 1,
// which is n / 2 rounded up, the step that aftercnn_len counts three times.
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    ggml_tensor * y = conformer::conv_2d_f32(ctx, w, x, 2, 2, 1, 1, 1, 1);
    return ggml_gelu_erf(ctx, conformer::add_conv_bias(ctx, y, b));
}

// Mel chunks [chunk_len, n_mels, 1, N] -> [d_model, tokens_per_chunk, N] with the positions
// added, or null (logged) when the convolutions do not give one token column per position.
ggml_tensor * subsample(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp, ggml_tensor * mel,
                        ggml_tensor * pos, int tokens_per_chunk, const char * mismatch, ggml_tensor ** sub_out) {
    ggml_tensor * x = conv_gelu(ctx, mel, w.conv0_w, w.conv0_b);
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b);
    x = conv_gelu(ctx, x, w.conv2_w, w.conv2_b);  // [W, F, C, N]
    // The width comes from the loaded kernels, while the position input and the token counts come
    // from the window size. The add and the later reshapes rely on the two agreeing.
    if (x->ne[0] != tokens_per_chunk) {
        log_msg(VOCRIT_LOG_ERROR, mismatch, (long long) x->ne[0], (long long) tokens_per_chunk);
        return nullptr;
    }
    const int64_t W = x->ne[0], F = x->ne[1], C = x->ne[2], N = x->ne[3];
    if (F * C != w.conv_out_w->ne[0]) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr encoder: flattened width %lld does not match conv_out (%lld)",
                (long long) (F * C), (long long) w.conv_out_w->ne[0]);
        return nullptr;
    }
    // Brings each time step's bands and channels together, bands varying fastest. ggml_cont is
    // needed because a permuted tensor is not contiguous and cannot be reshaped.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F, C, W, N]
    x = ggml_reshape_3d(ctx, x, F * C, W, N);
    x = ggml_mul_mat(ctx, w.conv_out_w, x);  // [d_model, W, N]
    if (sub_out != nullptr) *sub_out = named(x, "enc.subsample.out");
    (void) hp;
    // pos has no chunk axis, so it is broadcast and positions start again at 0 in each chunk.
    return ggml_add(ctx, x, pos);
}

ggml_tensor * encoder_tail(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * x, ggml_tensor ** ln_out) {
    x = conformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    if (ln_out != nullptr) *ln_out = named(x, "enc.ln_post.out");
    x = ggml_gelu_erf(ctx, nn::linear(ctx, w.proj1_w, w.proj1_b, x));
    return nn::linear(ctx, w.proj2_w, w.proj2_b, x);
}

}  // namespace

// Token count of n frames after the three convolutions: 100 -> 50 -> 25 -> 13, and 30 -> 15 -> 8
// -> 4. One frame still gives one token.
int aftercnn_len(int n) {
    // n / 2 rounded up, three times; written so that no step passes n (which may be int's largest).
    const auto half_up = [](int v) { return v / 2 + v % 2; };
    return n <= 0 ? 0 : half_up(half_up(half_up(n)));
}

// Worked case: a window of 50 and 230 frames give chunk_len 100, n_chunks 229 / 100 + 1 = 3 and a
// last chunk of 30 frames. Full chunks yield 13 tokens and the last one 4, so tokens_padded is 39
// and tokens_total 30.
EncoderTiming compute_encoder_timing(int n_frames, const QwenAsrHParams & hp) {
    EncoderTiming t;
    t.n_frames = n_frames;
    // The window is checked before it is doubled, and the chunk count is taken without adding
    // to the frame count: neither may wrap, whatever the file or the clip's length.
    if (hp.enc_n_window <= 0 || hp.enc_n_window > k_max_enc_n_window) {
        return t;
    }
    t.chunk_len = 2 * hp.enc_n_window;
    if (n_frames <= 0) {
        return t;
    }
    t.n_chunks = (n_frames - 1) / t.chunk_len + 1;
    t.last_chunk_len = n_frames - (t.n_chunks - 1) * t.chunk_len;
    if (t.last_chunk_len == 0) t.last_chunk_len = t.chunk_len;
    // Equals aftercnn_len(chunk_len), the first halving of 2 * window being exact. The batched
    // graph uses that other form, so the two must stay equal.
    t.tokens_per_chunk = ((hp.enc_n_window + 1) / 2 + 1) / 2;
    t.tokens_last_chunk = aftercnn_len(t.last_chunk_len);
    t.tokens_padded = t.n_chunks * t.tokens_per_chunk;
    t.tokens_total = t.tokens_last_chunk + (t.n_chunks - 1) * t.tokens_per_chunk;
    return t;
}

// Rearranges mel from [n_mels][n_frames] to [n_chunks][n_mels][chunk_len], the memory order of the
// encoder's mel input. Frames missing from the last chunk stay zero.
void pack_mel_chunks(const std::vector<float> & mel, int n_mels, int n_frames, const EncoderTiming & t,
                     std::vector<float> & out) {
    out.assign((size_t) std::max(t.n_chunks, 0) * (size_t) std::max(n_mels, 0) * (size_t) std::max(t.chunk_len, 0),
               0.0f);
    if (t.n_chunks < 1 || n_mels < 1) return;
    for (int c = 0; c < t.n_chunks; ++c) {
        const int len = c == t.n_chunks - 1 ? t.last_chunk_len : t.chunk_len;
        for (int m = 0; m < n_mels; ++m) {
            // With 128 mels, 230 frames and chunks of 100, mel 2 of chunk 1 is read from 2 * 230 +
            // 100 = 560 and written at (128 + 2) * 100 = 13000.
            const size_t src = (size_t) m * n_frames + (size_t) c * t.chunk_len;
            const size_t dst = ((size_t) c * n_mels + m) * t.chunk_len;
            if (src + (size_t) len > mel.size()) continue;
            std::copy(mel.begin() + (ptrdiff_t) src, mel.begin() + (ptrdiff_t) (src + len),
                      out.begin() + (ptrdiff_t) dst);
        }
    }
}

// One row per position: the first half holds sines, the second half cosines of the same angles,
// not interleaved. For 4 channels and a timescale of 10000 the rates are 1 and 1/10000, so row 1
// is sin 1, sin 0.0001, cos 1, cos 0.0001. An odd channel count gives all zeros.
std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale) {
    std::vector<float> pe((size_t) std::max(channels, 0) * (size_t) std::max(length, 0), 0.0f);
    if (channels <= 0 || channels % 2 != 0 || length <= 0) return pe;
    const int half = channels / 2;
    const double inc = half > 1 ? -std::log(max_timescale) / (double) (half - 1) : 0.0;
    for (int p = 0; p < length; ++p) {
        for (int j = 0; j < half; ++j) {
            const double a = (double) p * std::exp((double) j * inc);
            pe[(size_t) p * channels + j] = (float) std::sin(a);
            pe[(size_t) p * channels + half + j] = (float) std::cos(a);
        }
    }
    return pe;
}

// An additive mask of zeros blocks nothing: every token of the clip attends to every other, across
// chunk borders too. Chunks separate only the convolutions and the positions.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming & t, const QwenAsrHParams & hp) {
    (void) hp;
    const size_t n = (size_t) std::max(t.tokens_total, 0);
    return std::vector<float>(n * n, 0.0f);
}

// One pre-norm block: attention and then feed-forward, each added back onto its input. x is
// [d_model, T, B], and a 2D x counts as B = 1. d_model must be a multiple of n_heads or the
// reshape into heads fails.
ggml_tensor * build_enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncBlock & b,
                              int d_model, int n_heads, bool flash) {
    const int hd = d_model / n_heads;
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    const float scale = 1.0f / std::sqrt((float) hd);
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    // Reads h when called, so q, k and v must be built before h is reassigned for the feed-forward
    // half.
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        ggml_tensor * t = ggml_reshape_4d(ctx, nn::linear(ctx, w, bias, h), hd, n_heads, T, B);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, H, B]
    };
    ggml_tensor * q = heads(b.q_w, b.q_b);
    ggml_tensor * k = heads(b.k_w, b.k_b);
    ggml_tensor * v = heads(b.v_w, b.v_b);
    ggml_tensor * o = nullptr;
    // Both branches compute the same attention and end in the same layout. The mask is [T, T, 1,
    // B], so one square serves all heads of a clip.
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, T, B]
    } else {
        ggml_tensor * kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T, T, H, B]
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                // [T, hd, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));       // [hd, H, T, B]
    }
    o = ggml_reshape_3d(ctx, o, d_model, T, B);
    x = ggml_add(ctx, x, nn::linear(ctx, b.out_w, b.out_b, o));
    h = conformer::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    h = nn::linear(ctx, b.fc2_w, b.fc2_b, ggml_gelu_erf(ctx, nn::linear(ctx, b.fc1_w, b.fc1_b, h)));
    return ggml_add(ctx, x, h);
}

// Encoder graph for one clip. r stays empty and is what each failure returns; g is returned only
// once its graph is set.
QwenAsrEncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                        const EncoderTiming & t, bool flash) {
    QwenAsrEncoderGraph r;
    if (ctx == nullptr || t.n_chunks <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", (void *) ctx, t.n_chunks);
        return r;
    }
    if (!encoder_room(ctx, hp, "qwen3_asr encoder")) return r;
    QwenAsrEncoderGraph g;
    g.timing = t;
    const int D = hp.enc_d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, t.chunk_len, hp.enc_num_mel_bins, 1, t.n_chunks, "enc.mel_in");
    g.pos_emb_in = input(ctx, GGML_TYPE_F32, D, t.tokens_per_chunk, 1, 1, "enc.pos_emb.in");
    g.attn_mask_in = input(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, t.tokens_total, t.tokens_total, 1, 1,
                           "enc.attn_mask.in");
    ggml_tensor * x = subsample(ctx, w, hp, g.mel_in, g.pos_emb_in, t.tokens_per_chunk,
                                "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                                &g.subsample_out);
    if (x == nullptr) return r;
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), D, t.tokens_padded);
    // Padding sits only at the end, as only the last chunk can be short, so one cut removes it: 39
    // rows become 30. The attention mask is sized for the cut length.
    if (t.tokens_total < t.tokens_padded) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, t.tokens_total, x->nb[1], 0));
    }
    g.pos_add_out = named(x, "enc.pos_add.out");
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = build_enc_block(ctx, x, g.attn_mask_in, w.enc_blocks[(size_t) i], D, hp.enc_n_heads, flash);
        // An encoder of one block sets only block0_out and never block_last_out, hence the null
        // test before the taps are marked.
        if (i == 0) {
            g.block0_out = named(x, "enc.block.0.out");
        } else if (i == hp.enc_n_layers - 1) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            g.block_last_out = named(x, name);
        }
    }
    x = ggml_reshape_2d(ctx, x, D, t.tokens_total);
    g.out = encoder_tail(ctx, w, x, &g.ln_post_out);
    g.proj_out = named(g.out, "enc.proj.out");
    ggml_set_output(g.out);
    for (ggml_tensor * tap : {g.subsample_out, g.pos_add_out, g.block0_out, g.block_last_out, g.ln_post_out}) {
        if (tap != nullptr) debug::mark_tensor_for_dump(tap);
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, "qwen3_asr encoder");
    if (gf == nullptr ||
        !nn::expand_checked(gf, {g.out, g.subsample_out, g.pos_add_out, g.block0_out, g.block_last_out, g.ln_post_out},
                            "qwen3_asr encoder")) {
        return r;
    }
    g.graph = gf;
    return g;
}

// Prefill for one clip. Prefix, audio and suffix must add up to the prompt exactly, for instance 9
// + 30 + 6 = 45, as the pieces are concatenated into T_prompt rows.
QwenAsrPrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                        const QwenAsrHParams & hp, causal_lm::KvCache & kv, int T_prompt, int T_enc,
                                        int prefix_len, int suffix_len, bool flash, bool last_only) {
    QwenAsrPrefillGraph r;
    const char * tag = "qwen3_asr decoder";
    if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
        return r;
    }
    if (prefix_len < 0 || suffix_len < 0 || (int64_t) prefix_len + T_enc + suffix_len != T_prompt) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_enc, suffix_len, T_prompt);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return r;
    }
    if (T_prompt > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, kv.n_ctx);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, qwen_decoder::k_prefill_graph_nodes, tag);
    if (gf == nullptr) return r;
    QwenAsrPrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_enc = T_enc;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    g.input_ids = input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
    g.enc_out = input(ctx, GGML_TYPE_F32, hp.enc_output_dim, T_enc, 1, 1, "dec.enc_out");
    g.positions = input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
    g.attn_mask = input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
    ggml_tensor * emb = named(qwen_decoder::embed(ctx, dec, g.input_ids), "dec.token_emb");
    g.token_emb = emb;
    // The audio run replaces the placeholders: prefix rows, encoder rows, suffix rows.
    ggml_tensor * x = nullptr;
    if (prefix_len > 0) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, emb, dec.hidden, prefix_len, emb->nb[1], 0));
    }
    // Joined along the token axis, so enc_output_dim has to equal dec.hidden.
    x = x == nullptr ? g.enc_out : ggml_concat(ctx, x, g.enc_out, 1);
    if (suffix_len > 0) {
        // The suffix is read after the skipped placeholder rows: with prefix 9 and 30 audio tokens
        // it starts at row 39.
        ggml_tensor * s = ggml_cont(ctx, ggml_view_2d(ctx, emb, dec.hidden, suffix_len, emb->nb[1],
                                                      (size_t) (prefix_len + T_enc) * emb->nb[1]));
        x = ggml_concat(ctx, x, s, 1);
    }
    g.audio_injected = named(x, "dec.audio_injected");
    if (!audio_lm::decode_prompt(ctx, gf, dec, kv, x, T_prompt, flash, last_only, g, tag)) return r;
    return g;
}

// Encoder graph for several clips of different length. Unlike the single one it cannot cut the
// padding, as each clip ends elsewhere; the caller's mask hides it and the caller drops the extra
// rows.
QwenAsrEncoderGraphBatched build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                       const QwenAsrHParams & hp, int n_chunks_max, int n_batch,
                                                       bool flash) {
    QwenAsrEncoderGraphBatched r;
    const char * tag = "qwen3_asr encoder(batched)";
    if (ctx == nullptr || n_chunks_max <= 0 || n_batch <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                n_chunks_max, n_batch);
        return r;
    }
    if (!encoder_room(ctx, hp, tag)) return r;
    QwenAsrEncoderGraphBatched g;
    const int D = hp.enc_d_model;
    g.n_batch = n_batch;
    g.n_chunks_max = n_chunks_max;
    g.tokens_per_chunk = aftercnn_len(2 * hp.enc_n_window);
    g.tokens_per_utt = g.tokens_per_chunk * n_chunks_max;
    // Chunks of all clips share the last axis, clip after clip: 4 clips of up to 3 chunks make 12.
    // The reshape to one sequence per clip depends on this order.
    g.mel_in = input(ctx, GGML_TYPE_F32, 2 * hp.enc_n_window, hp.enc_num_mel_bins, 1, (int64_t) n_batch * n_chunks_max,
                     "enc.mel_in");
    g.pos_emb_in = input(ctx, GGML_TYPE_F32, D, g.tokens_per_chunk, 1, 1, "enc.pos_emb.in");
    g.attn_mask_in = input(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.tokens_per_utt, g.tokens_per_utt, 1, n_batch,
                           "enc.attn_mask.in");
    ggml_tensor * x = subsample(ctx, w, hp, g.mel_in, g.pos_emb_in, g.tokens_per_chunk,
                                "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld", nullptr);
    if (x == nullptr) return r;
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), D, g.tokens_per_utt, n_batch);
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = build_enc_block(ctx, x, g.attn_mask_in, w.enc_blocks[(size_t) i], D, hp.enc_n_heads, flash);
    }
    g.out = named(encoder_tail(ctx, w, x, nullptr), "enc.proj.out");
    ggml_set_output(g.out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, tag);
    if (gf == nullptr || !nn::expand_checked(gf, {g.out}, tag)) return r;
    g.graph = gf;
    return g;
}

// Checks the arguments against the cache and then leaves the building to qwen_decoder. T_enc_max
// is range-checked but does not shape the graph.
QwenAsrPrefillGraphBatched build_prefill_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                       causal_lm::KvCache & kv, int T_prompt_max, int T_enc_max,
                                                       int n_batch, bool flash) {
    if (ctx == nullptr || T_prompt_max < 1 || T_enc_max < 1 || n_batch < 1) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
                T_prompt_max, T_enc_max, n_batch);
        return {};
    }
    if (kv.k == nullptr || kv.n_batch != n_batch) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return {};
    }
    if (!flash) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return {};
    }
    if (T_prompt_max > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max, kv.n_ctx);
        return {};
    }
    return qwen_decoder::build_prefill_graph_batched(ctx, dec, kv, T_prompt_max, n_batch, flash,
                                                     "qwen3_asr prefill(batched)");
}

// max_n_kv is the number of cache positions the step works over, so it cannot pass kv.n_ctx. It
// needs the flash path, as the batched prefill does.
QwenAsrStepGraphBatched build_step_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                 causal_lm::KvCache & kv, int max_n_kv, int n_batch, bool flash) {
    if (ctx == nullptr || max_n_kv < 1 || n_batch < 1) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, n_batch);
        return {};
    }
    if (kv.k == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return {};
    }
    if (kv.n_batch != n_batch) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_batch, n_batch);
        return {};
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv, kv.n_ctx);
        return {};
    }
    if (!flash) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return {};
    }
    return qwen_decoder::build_step_graph_batched(ctx, dec, kv, max_n_kv, n_batch, flash, "qwen3_asr step(batched)");
}

}  // namespace vocrit::qwen3_asr
