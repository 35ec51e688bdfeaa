#include "nn/whisper_encoder/encoder.h"

#include <cmath>
#include <string>

#include "core/backend/backend.h"
#include "core/backend/tiled_attention.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"
#include "nn/whisper_encoder/attention.h"

namespace vocrit::whisper_encoder {

namespace {

ggml_tensor * keep(ggml_tensor * t, const std::string & name) {
    ggml_set_name(t, name.c_str());
    return debug::mark_tensor_for_dump(t);
}

// conv over time of x [T, C_in] (time fastest) at padding 1, plus bias, GELU: [T', C_out].
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x_tc,
                        int stride) {
    ggml_tensor * y = conformer::conv_1d_f32(ctx, kernel, x_tc, stride, 1, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return gelu(ctx, y);
}

// The same over x [C_in, T] (channels fastest), giving [C_out, T']: the K inputs of an output
// position are K neighbouring columns of the padded x, which lie one after another in memory, so
// the product reads them in place through a view whose rows overlap, with the kernel reordered
// to [C_in, K, C_out] to match. No im2col, and no transposes before or after.
ggml_tensor * conv_gelu_in_place(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x,
                                 int stride) {
    const int64_t K = kernel->ne[0];
    const int64_t C = kernel->ne[1];
    ggml_tensor * xp = ggml_pad_ext(ctx, x, 0, 0, 1, 1, 0, 0, 0, 0);  // [C, T + 2]
    const int64_t t_out = (xp->ne[1] - K) / stride + 1;
    ggml_tensor * cols = ggml_view_2d(ctx, xp, K * C, t_out, static_cast<size_t>(stride) * xp->nb[1], 0);
    ggml_tensor * w = ggml_cont(ctx, ggml_permute(ctx, kernel, 1, 0, 2, 3));
    // The kernel is reordered in the graph (no data yet): the graph runs on the CPU.
    nn::linear_parts p;
    p.adds[0] = {bias, true};
    p.gelu = true;
    p.cpu = true;
    return nn::linear(ctx, ggml_reshape_2d(ctx, w, K * C, kernel->ne[2]), cols, p);
}

ggml_tensor * block(ggml_context * ctx, ggml_tensor * x, const BlockView & b, const Options & opt) {
    const int64_t T = x->ne[1];
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    ggml_tensor * q = nn::linear(ctx, b.q_w, b.q_b, h);
    ggml_tensor * k = nn::linear(ctx, b.k_w, b.k_b, h);
    q = ggml_reshape_3d(ctx, q, q->ne[0] / opt.n_heads, opt.n_heads, T);
    k = heads_of(ctx, k, opt.n_heads);
    ggml_tensor * a = nullptr;
    // The values will lie as the keys do (a projection's output seen by head), so the keys stand
    // in for them in the check.
    const bool tiled = opt.cpu && tiled_attention_fits(q, k, k);
    if (tiled || opt.flash) {
        ggml_tensor * v = heads_of(ctx, nn::linear(ctx, b.v_w, b.v_b, h), opt.n_heads);
        // Tiled: keys and values are read as the projections leave them; no score matrix in memory.
        a = tiled ? tiled_attention(ctx, q, k, v, 1.0f / std::sqrt(static_cast<float>(q->ne[0])))
                  : attention_core(ctx, q, ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, true, opt.cpu);
    } else {
        // The values come out of their product channel by channel, as the plain path reads
        // them; their bias is added after the attention, whose weights over the positions sum
        // to one.
        a = attention_plain_vt(ctx, q, k, values_by_channel(ctx, b.v_w, h, opt.n_heads), nullptr);
        if (b.v_b != nullptr) a = ggml_add(ctx, a, b.v_b);
    }
    x = nn::linear_residual(ctx, b.out_w, b.out_b, a, x);
    return ffn_residual(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
}

}  // namespace

bool build_encoder_body(ggml_context * ctx, const EncoderView & w, const Options & opt, int n_frames,
                        size_t reserve, EncoderBody & out) {
    out = EncoderBody{};
    const std::string p = opt.name_prefix != nullptr ? opt.name_prefix : "enc";
    const int64_t D = w.conv0_w->ne[2];
    const int64_t n_mels = w.conv0_w->ne[1];
    const int64_t T = n_frames / 2;
    if (n_frames < 2 || n_frames % 2 != 0 || T > w.pos_emb->ne[1] || opt.n_heads < 1 || D % opt.n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %d Mel frames do not fit the encoder (%lld positions, %d heads)", opt.tag,
                n_frames, static_cast<long long>(w.pos_emb->ne[1]), opt.n_heads);
        return false;
    }
    if (!nn::ctx_has_room(ctx, k_front_tensors, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", opt.tag);
        return false;
    }

    out.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mels, n_frames);
    ggml_set_input(out.mel_in);
    keep(out.mel_in, p + ".mel.in");

    // A BLAS would have the overlapping rows copied out again for every block of the kernel's
    // rows: im2col once costs less there.
    if (opt.cpu && !blas_products_wanted()) {
        out.conv1_out = keep(conv_gelu_in_place(ctx, w.conv0_w, w.conv0_b, out.mel_in, 1), p + ".conv1.out");
        out.conv2_out = keep(conv_gelu_in_place(ctx, w.conv1_w, w.conv1_b, out.conv1_out, 2), p + ".conv2.out");
    } else {
        ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, out.mel_in));  // [n_frames, n_mels]
        x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);                     // [n_frames, D]
        out.conv1_out = keep(ggml_cont(ctx, ggml_transpose(ctx, x)), p + ".conv1.out");
        x = ggml_cont(ctx, ggml_transpose(ctx, out.conv1_out));
        x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);  // [T, D]
        out.conv2_out = keep(ggml_cont(ctx, ggml_transpose(ctx, x)), p + ".conv2.out");
    }

    ggml_tensor * pos = w.pos_emb;
    if (T < pos->ne[1]) {
        pos = ggml_view_2d(ctx, pos, D, T, pos->nb[1], 0);
    }
    out.pos_emb = keep(pos, p + ".pos_emb");
    ggml_tensor * x = keep(ggml_add(ctx, out.conv2_out, out.pos_emb), p + ".embed.out");
    out.embed_out = x;

    const size_t n_blocks = w.blocks.size();
    out.block_outs.reserve(n_blocks);
    for (size_t i = 0; i < n_blocks; ++i) {
        if (!nn::ctx_has_room(ctx, k_block_tensors, reserve)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small for %zu blocks", opt.tag, n_blocks);
            return false;
        }
        x = block(ctx, x, w.blocks[i], opt);
        out.block_outs.push_back(keep(x, p + ".block." + std::to_string(i) + ".out"));
    }
    if (!nn::ctx_has_room(ctx, 8, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", opt.tag);
        return false;
    }
    x = conformer::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    out.out = keep(x, p + "." + (opt.final_stage != nullptr ? opt.final_stage : "final"));
    ggml_set_output(out.out);
    return true;
}

}  // namespace vocrit::whisper_encoder
