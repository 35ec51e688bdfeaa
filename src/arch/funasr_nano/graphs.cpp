/*
 * Wires ggml graphs for the audio path: feature frames go through the SAN-M encoder, encoder rows
 * through two linear layers and pre-norm attention blocks, and the adapted rows into the decoder
 * prefill. The builders describe tensors in the caller's context and compute nothing themselves.
 * The encoder and adaptor builders fill a local record and attach its graph last, so on failure
 * the caller gets an empty record instead of a half-built one. Prefill is handed to the shared
 * splicing builder with this model's tensor names.
 */
#include "arch/funasr_nano/graphs.h"

#include <cmath>
#include <cstdio>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"
#include "nn/qwen_decoder/greedy.h"
#include "nn/sanm/encoder.h"

namespace vocrit::funasr_nano {
namespace {

// Upper bound of the tensor descriptions one adaptor block and the adaptor's fixed part add.
constexpr size_t k_tensors_per_adaptor_block = 48;
constexpr size_t k_tensors_adaptor_fixed = 32;

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    if (name != nullptr) ggml_set_name(t, name);
    return t;
}

// w·x + b, with 32-bit accumulation for F16 weights.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    return ggml_add(ctx, nn::mul_mat_f32acc(ctx, w, x), b);
}

// LayerNorm(x, eps) * w + b.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// One pre-norm adaptor block over h [L, T].
ggml_tensor * adaptor_block(ggml_context * ctx, ggml_tensor * h, const AdaptorBlock & b, const FunAsrNanoHParams & hp) {
    // The block does not change the shape, so blocks chain freely. The residual sums keep the
    // un-normalised h, while the normalised copy feeds attention and then the feed-forward part.
    const int64_t T = h->ne[1];
    const int64_t dh = hp.ad_d_head, nh = hp.ad_n_heads, L = hp.ad_llm_dim;
    const float eps = hp.ad_layer_norm_eps;
    ggml_tensor * x = layer_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
    // Splits a row of L values into nh heads of dh, which needs L = nh * dh; validate_format
    // rejects other sizes. With L = 1024 and 8 heads, [1024, T] becomes [128, 8, T] and then [128,
    // T, 8], the layout ggml's flash attention takes.
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        ggml_tensor * t = ggml_reshape_3d(ctx, linear(ctx, w, bias, x), dh, nh, T);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [dh, T, nh]
    };
    ggml_tensor * q = heads(b.q_w, b.q_b);
    ggml_tensor * k = heads(b.k_w, b.k_b);
    ggml_tensor * v = heads(b.v_w, b.v_b);
    // The null mask lets every frame attend to earlier and later ones alike. The result already
    // has heads next to head width, so the reshape below joins them without another permute.
    ggml_tensor * a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt((float) dh), 0.0f, 0.0f);
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), L, T);  // [dh, nh, T] -> [L, T]
    h = ggml_add(ctx, h, linear(ctx, b.out_w, b.out_b, a));
    ggml_tensor * y = layer_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
    y = linear(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, linear(ctx, b.fc1_w, b.fc1_b, y)));
    return ggml_add(ctx, h, y);
}

}  // namespace

int32_t compute_fake_token_len(int32_t T, bool use_low_frame_rate) {
    if (!use_low_frame_rate) return T;
    // Integer division truncates toward zero, so 8 frames give 7 / 8 + 1 = 1, 9 give 2 and 100
    // give 13. For T = 0, -1 / 8 is 0 and the result is 1.
    return (T - 1) / 8 + 1;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int T) {
    EncoderGraph r;
    if (ctx == nullptr || T < 1) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", (void *) ctx, T);
        return r;
    }
    // Covers the few tensors made directly here; the stack reports its own failure through a null
    // result further down.
    if (!nn::ctx_has_room(ctx, 8, 0)) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano encoder: compute context too small");
        return r;
    }
    EncoderGraph g;
    g.features = input(ctx, GGML_TYPE_F32, hp.enc_d_input, T, "frontend.in");
    // Setting a name again overwrites the first, so a lookup has to use this one and not
    // "frontend.in".
    ggml_set_name(g.features, "frontend.fbank.lfr.cmvn.out");
    g.features_dump = debug::mark_tensor_for_dump(g.features);
    g.positions = input(ctx, GGML_TYPE_F32, hp.enc_d_input, T, "pe.in");
    sanm::SanmBlockParams p;
    p.n_heads = hp.enc_n_heads;
    p.d_model = hp.enc_d_model;
    p.kernel_size = hp.enc_kernel_size;
    p.use_flash = true;
    // Passing &g hands over its SanmEncoderTaps base, which is how the stage outputs kept for
    // dumps land in the returned record.
    ggml_tensor * out = sanm::sanm_encoder(ctx, g.features, g.positions, w.encoder, p, "funasr_nano encoder", &g);
    if (out == nullptr) {
        return r;
    }
    g.out = out;
    // Marks the tensor as an output so ggml's graph allocator does not reuse its memory for a
    // later node before the result is read.
    ggml_set_output(out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, "funasr_nano encoder");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return r;
    }
    if (!nn::expand_checked(gf, {out}, "funasr_nano encoder")) {
        return r;
    }
    g.graph = gf;
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int T_in) {
    AdaptorGraph r;
    if (ctx == nullptr || T_in < 1) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T_in);
        return r;
    }
    // Two blocks need 32 + 2 * 48 = 128 descriptors besides the graph object. A block makes 33
    // tensors if mul_mat_f32acc adds a single one, so 48 leaves slack; raise the constant when
    // adding operations to adaptor_block.
    const size_t n = k_tensors_adaptor_fixed + k_tensors_per_adaptor_block * w.ad_blocks.size();
    if (!nn::ctx_has_room(ctx, n, ggml_graph_overhead_custom((size_t) k_adaptor_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano adaptor: compute context too small for %zu blocks",
                w.ad_blocks.size());
        return r;
    }
    AdaptorGraph g;
    g.input = input(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, T_in, "adaptor.enc_in");
    ggml_tensor * h = linear(ctx, w.ad_linear1_w, w.ad_linear1_b, g.input);
    g.linear1 = debug::named_for_dump(h, "adaptor.linear1.out");
    h = linear(ctx, w.ad_linear2_w, w.ad_linear2_b, ggml_relu(ctx, h));
    g.linear2 = debug::named_for_dump(h, "adaptor.linear2.out");
    // Zero blocks is a valid setting, in which case block0 stays null and readers of the dumps
    // must allow for that.
    for (size_t i = 0; i < w.ad_blocks.size(); ++i) {
        h = adaptor_block(ctx, h, w.ad_blocks[i], hp);
        if (i == 0) g.block0 = debug::named_for_dump(h, "adaptor.blocks.0.out");
    }
    if (h == g.linear2) {
        // Without blocks the output is linear2's node, which keeps its own name.
        h = ggml_cont(ctx, h);
    }
    g.out = debug::named_for_dump(h, "adaptor.out");
    g.out_dump = g.out;
    ggml_set_output(g.out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_adaptor_graph_nodes, "funasr_nano adaptor");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return r;
    }
    if (!nn::expand_checked(gf, {g.out}, "funasr_nano adaptor")) {
        return r;
    }
    g.graph = gf;
    return g;
}

PrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                                 int T_prompt, int T_audio, int prefix_len, int suffix_len, bool flash,
                                 bool last_row_only) {
    // These strings label the log lines and tensors of the shared builder; the splicing itself has
    // no model-specific step.
    audio_lm::SplicedPrefillNames names;
    names.tag = "funasr_nano decoder";
    names.token_emb = "dec.token_emb";
    names.spliced = "dec.inputs_embeds.with_audio";
    names.logits = "dec.logits_raw.prefill";
    return audio_lm::build_spliced_prefill(ctx, dec, kv, dec.hidden, T_prompt, T_audio, prefix_len, suffix_len,
                                           flash, last_row_only, names);
}

}  // namespace vocrit::funasr_nano
