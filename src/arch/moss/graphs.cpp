/*
 * Turns sample counts into token counts and builds the ggml graphs that carry audio to text. The
 * encoder graph maps one chunk's Mel frames to hidden frames at half the rate, the adaptor graph
 * joins groups of those frames into decoder-sized vectors, and the prefill graph puts such vectors
 * in place of token embeddings before the decoder layers. The chunk, step and batched builders
 * check their arguments and cache, then hand over to the shared decoder. Nothing is computed here:
 * a builder only describes the work, and on bad input it logs and returns a result whose graph is
 * null, which callers must test.
 */
#include "arch/moss/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::moss {
namespace {

constexpr int k_encoder_graph_nodes = 8192;
constexpr int k_adaptor_graph_nodes = 2048;
// Tensor room asked of the context before the encoder is built: 24 blocks need 64 + 48 * 24 = 1216
// tensors. Operations added to enc_block or around it must still fit these figures, since ggml
// contexts do not grow.
constexpr size_t k_enc_tensors_fixed = 64;
constexpr size_t k_enc_tensors_per_block = 48;

using conformer::named;

// Convolution over time, bias, then the exact erf form of GELU. The bias is reshaped to [1, C_out]
// so that it broadcasts along the time axis.
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int stride) {
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w, x, stride, 1, 1);  // [T', C_out, 1]
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

// One pre-norm transformer block: self-attention and then a two-layer feed-forward part, each
// added back to its input. There is no attention mask, so every frame of the chunk sees every
// other. The flash and the explicit path must both end in [hd, H, T], because the code after them
// is shared.
ggml_tensor * enc_block(ggml_context * ctx, ggml_tensor * x, const MossEncBlock & b, int d_model, int n_heads,
                        bool flash) {
    const int hd = d_model / n_heads;
    const int64_t T = x->ne[1];
    // With d_model = 1024 and 16 heads, hd is 64 and the scale 1 / 8. Both attention paths take it
    // as an argument, so the scores must not be scaled beforehand.
    const float scale = 1.0f / std::sqrt((float) hd);
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    // Splits one projection of h into heads. It captures h by reference, so q, k and v must be
    // built before h is reused for the feed-forward part.
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        ggml_tensor * t = ggml_reshape_3d(ctx, nn::linear(ctx, w, bias, h), hd, n_heads, T);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, H]
    };
    ggml_tensor * q = heads(b.q_w, b.q_b);
    ggml_tensor * k = heads(b.k_w, nullptr);
    ggml_tensor * v = heads(b.v_w, b.v_b);
    ggml_tensor * o = nullptr;
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T]
    } else {
        // The softmax runs over the first dimension, which after this product is the key axis, so
        // the weights of each query sum to one.
        ggml_tensor * kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, H]
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                   // [T, hd, H]
        // The product is [hd, T, H]. Heads go back next to hd, and ggml_cont makes the memory
        // contiguous, which the reshape to d_model needs.
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));          // [hd, H, T]
    }
    o = ggml_reshape_2d(ctx, o, d_model, T);
    x = ggml_add(ctx, x, nn::linear(ctx, b.out_w, b.out_b, o));
    h = conformer::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    h = nn::linear(ctx, b.fc2_w, b.fc2_b, ggml_gelu_erf(ctx, nn::linear(ctx, b.fc1_w, b.fc1_b, h)));
    return ggml_add(ctx, x, h);
}

}  // namespace

// An odd last frame is dropped: 3001 gives 1500. build_encoder_graph refuses odd counts instead.
int whisper_enc_len(int n_mel_frames) { return n_mel_frames / 2; }

// Division rounded up, so a partial step still yields a token. With a hop of 160 and a merge of 4
// the step is 1280 samples: 1280 samples give 1 token and 1281 give 2. A step below 1 returns 0
// before it could divide by zero.
int audio_token_length(int n, const MossHParams & hp) {
    const int64_t step = (int64_t) hp.fe_hop_length * hp.audio_merge_size * 2;
    if (n <= 0 || step < 1) return 0;
    return (int) (((int64_t) n - 1) / step + 1);
}

// Rounds up per chunk and not once over the whole, since each chunk is encoded alone. With chunks
// of 1500 samples and a step of 1280, 3000 samples make 2 + 2 = 4 tokens, where a single rounding
// would give 3. An empty tail adds 0, and the sum is capped to fit an int.
int audio_tokens_for_samples(int64_t n, const MossHParams & hp) {
    const int64_t Q = encoder_chunk_samples(hp);
    if (n <= 0 || Q < 1) return 0;
    const int64_t whole = n / Q;
    const int64_t tail = n % Q;
    const int64_t tokens = whole * audio_token_length((int) Q, hp) + audio_token_length((int) tail, hp);
    return (int) std::min<int64_t>(tokens, INT32_MAX);
}

// n must be even so that the frames after the stride-2 convolution are exactly n / 2, the length
// the position rows are cut to. Work goes into g while r stays empty, so a late failure never
// returns a half-built graph.
MossEncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int n,
                                     bool flash) {
    MossEncoderGraph r;
    if (ctx == nullptr || n <= 0 || n % 2 != 0) {
        log_msg(VOCRIT_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n);
        return r;
    }
    const int T = n / 2;
    if (T > hp.enc_max_source_positions) {
        log_msg(VOCRIT_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.enc_max_source_positions);
        return r;
    }
    const size_t room = k_enc_tensors_fixed + k_enc_tensors_per_block * (size_t) hp.enc_n_layers;
    if (!nn::ctx_has_room(ctx, room, ggml_graph_overhead_custom(k_encoder_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "moss encoder: compute context too small for %d blocks", hp.enc_n_layers);
        return r;
    }
    MossEncoderGraph g;
    const int D = hp.enc_d_model;
    // Time is the first dimension here because the convolutions slide along it.
    g.mel_in = nn::graph_input(ctx, GGML_TYPE_F32, n, hp.enc_num_mel_bins, 1, 1, "enc.mel.in");
    ggml_tensor * x = ggml_reshape_3d(ctx, g.mel_in, n, hp.enc_num_mel_bins, 1);
    x = conv_gelu(ctx, x, w.encoder.conv0_w, w.encoder.conv0_b, 1);
    x = conv_gelu(ctx, x, w.encoder.conv1_w, w.encoder.conv1_b, 2);  // [T, D, 1]
    // From here on each frame is a column of D values, the layout that the norms, linear layers
    // and position table share.
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], D)));  // [D, T]
    // A shorter chunk takes the first T rows of the table as a view, without a copy; T was checked
    // above to lie within the table.
    ggml_tensor * pos = T == hp.enc_max_source_positions
                            ? w.encoder.pos_emb
                            : ggml_view_2d(ctx, w.encoder.pos_emb, D, T, w.encoder.pos_emb->nb[1], 0);
    x = ggml_add(ctx, x, pos);
    g.pos_add_out = debug::mark_tensor_for_dump(named(x, "enc.pos_add.out"));
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = enc_block(ctx, x, w.encoder.blocks[(size_t) i], D, hp.enc_n_heads, flash);
        // With a single block, index 0 is both first and last and is recorded as block0_out alone.
        if (i == 0 || i == hp.enc_n_layers - 1) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            named(x, name);
            debug::mark_tensor_for_dump(x);
            (i == 0 ? g.block0_out : g.block_last_out) = x;
        }
    }
    if (hp.enc_n_layers == 1) g.block_last_out = nullptr;
    x = conformer::layer_norm(ctx, x, w.encoder.final_norm_w, w.encoder.final_norm_b);
    g.ln_post_out = g.out = debug::mark_tensor_for_dump(named(x, "enc.ln_post.out"));
    // Marks the tensor as an output so that the allocator does not reuse its memory before it is
    // read.
    ggml_set_output(g.out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, "moss encoder");
    if (gf == nullptr ||
        !nn::expand_checked(gf, {g.out, g.pos_add_out, g.block0_out, g.block_last_out}, "moss encoder")) {
        return r;
    }
    g.graph = gf;
    return g;
}

// T_trim must be a multiple of the merge size, so the caller cuts or pads the frames beforehand.
// 1500 frames with a merge of 4 become 375 vectors.
MossAdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int T_trim) {
    MossAdaptorGraph r;
    const int m = hp.audio_merge_size;
    if (ctx == nullptr || T_trim < 1 || m < 1 || T_trim % m != 0) {
        log_msg(VOCRIT_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, m);
        return r;
    }
    if (!nn::ctx_has_room(ctx, 32, ggml_graph_overhead_custom(k_adaptor_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return r;
    }
    MossAdaptorGraph g;
    g.T_enc = T_trim / m;
    g.input = nn::graph_input(ctx, GGML_TYPE_F32, hp.enc_d_model, T_trim, 1, 1, "enc.merge.in");
    // Frames lie one after another in memory, so the reshape alone places m neighbours end to end
    // in one longer column.
    g.merged = ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, (int64_t) m * hp.enc_d_model, g.T_enc));
    debug::mark_tensor_for_dump(named(g.merged, "enc.merge.out"));
    ggml_tensor * y = ggml_silu(ctx, nn::linear(ctx, w.adaptor_fc1_w, w.adaptor_fc1_b, g.merged));
    y = nn::linear(ctx, w.adaptor_fc2_w, w.adaptor_fc2_b, y);
    // ggml_norm removes the mean and scales to unit variance per vector; the learned weight, and
    // the bias where the model has one, are applied afterwards.
    y = ggml_mul(ctx, ggml_norm(ctx, y, hp.dec_rms_norm_eps), w.adaptor_norm_w);
    if (w.adaptor_norm_b != nullptr) y = ggml_add(ctx, y, w.adaptor_norm_b);
    g.output = g.adaptor_out = debug::mark_tensor_for_dump(named(y, "enc.adaptor.out"));
    ggml_set_output(g.output);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_adaptor_graph_nodes, "moss adaptor");
    if (gf == nullptr || !nn::expand_checked(gf, {g.output, g.merged}, "moss adaptor")) return r;
    g.graph = gf;
    return g;
}

// Whole prompt in a single graph. Its keys and values go into the cache, which must therefore hold
// at least T positions.
MossPrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                                     int T, bool flash, bool last_only) {
    MossPrefillGraph r;
    const char * tag = "moss decoder";
    if (ctx == nullptr || T <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < T) {
        log_msg(VOCRIT_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, kv.n_ctx);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, qwen_decoder::k_prefill_graph_nodes, tag);
    if (gf == nullptr) return r;
    MossPrefillGraph g;
    g.T_prompt = T;
    g.input_ids = nn::graph_input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "dec.input_ids");
    g.audio_dense = nn::graph_input(ctx, GGML_TYPE_F32, dec.hidden, T, 1, 1, "dec.audio_dense");
    // One value per position, broadcast over the hidden size.
    g.keep_mask = nn::graph_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "dec.keep_mask");
    g.positions = nn::graph_input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "dec.positions");
    g.attn_mask = nn::graph_input(ctx, GGML_TYPE_F16, T, T, 1, 1, "dec.attn_mask");
    g.token_emb = debug::mark_tensor_for_dump(named(qwen_decoder::embed(ctx, dec, g.input_ids), "dec.token_emb"));
    // At an audio position the mask is 0 and the embedding vanishes, leaving the dense row. At a
    // text position the mask is 1, so the dense row must be zero there or it would shift the
    // embedding.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, g.token_emb, g.keep_mask), g.audio_dense);
    g.audio_injected = debug::mark_tensor_for_dump(named(x, "dec.audio_injected"));
    if (!audio_lm::decode_prompt(ctx, gf, dec, kv, x, T, flash, last_only, g, tag)) return r;
    debug::mark_tensor_for_dump(g.logits);
    return g;
}

MossPrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                causal_lm::KvCache & kv, int T_chunk, int max_n_kv, bool flash,
                                                bool want_logits) {
    // Needs T_chunk <= max_n_kv <= n_ctx: the attended window covers at least the chunk itself and
    // never reaches past the cache.
    if (ctx == nullptr || T_chunk <= 0 || max_n_kv < T_chunk) {
        log_msg(VOCRIT_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
        return {};
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return {};
    }
    if (kv.n_ctx < max_n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, kv.n_ctx);
        return {};
    }
    return qwen_decoder::build_prefill_chunk_graph(ctx, dec, kv, T_chunk, max_n_kv, flash, want_logits, "moss decoder");
}

MossStepGraph build_step_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                               int n_kv, bool flash) {
    if (ctx == nullptr || n_kv <= 0 || kv.k == nullptr || kv.v == nullptr || kv.n_ctx < n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    return qwen_decoder::build_step_graph(ctx, dec, kv, n_kv, flash, "moss step");
}

MossPrefillGraphBatched build_prefill_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                    causal_lm::KvCache & kv, int T_max, int lanes, bool flash) {
    // The batched form exists only with flash attention, so false is an error here and does not
    // select another path.
    if (!flash || ctx == nullptr || T_max <= 0 || lanes <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return {};
    }
    // Lanes must match the cache exactly, while n_ctx may exceed T_max, which leaves room for
    // generated tokens.
    if (kv.k == nullptr || kv.n_batch != lanes || kv.n_ctx < T_max) {
        log_msg(VOCRIT_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return {};
    }
    return qwen_decoder::build_prefill_graph_batched(ctx, dec, kv, T_max, lanes, flash, "moss prefill(batched)");
}

MossStepGraphBatched build_step_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                              causal_lm::KvCache & kv, int n_kv, int lanes, bool flash) {
    // n_kv may be smaller than the cache but not larger, since the step attends to that many
    // cached positions.
    if (!flash || ctx == nullptr || n_kv < 1 || lanes < 1 || kv.k == nullptr || kv.n_batch != lanes ||
        kv.n_ctx < n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return {};
    }
    return qwen_decoder::build_step_graph_batched(ctx, dec, kv, n_kv, lanes, flash, "moss step(batched)");
}

}  // namespace vocrit::moss
