// The Whisper-style encoder over several equal chunks in one graph: the chunk rides along as
// the last extent of every tensor, and attention never crosses chunks.
#include <cmath>
#include <string>

#include "core/base/log.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"
#include "nn/whisper_encoder/attention.h"
#include "nn/whisper_encoder/encoder.h"

namespace vocrit::whisper_encoder {
namespace {

// x [T, C_in, N] (time fastest) -> conv, bias, GELU: [T', C_out, N].
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x, int stride) {
    // Padding 1 with the kernel width of 3 keeps the length at stride 1 and halves an even length
    // at stride 2: 3000 frames give (3000 + 2 - 3) / 2 + 1 = 1500.
    ggml_tensor * y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    // Shaped [1, C_out, 1], the bias holds one value per channel and broadcasts over time and
    // chunks.
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
    return gelu(ctx, y);
}

// [D, T, N] as [hd, T, H, N], contiguous (the fused kernel's layout).
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int n_heads) {
    // Head size has to be the fastest extent of the split, since neighbouring values of one frame
    // belong to one head: D = 512 with 8 heads gives [64, 8, T, N]. The permute then swaps heads
    // and time.
    ggml_tensor * r = ggml_reshape_4d(ctx, x, x->ne[0] / n_heads, n_heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

ggml_tensor * block(ggml_context * ctx, ggml_tensor * x, const BlockView & b, int n_heads) {
    const int64_t D = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t N = x->ne[2];
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    ggml_tensor * q = heads(ctx, nn::linear(ctx, b.q_w, b.q_b, h), n_heads);
    ggml_tensor * k = heads(ctx, nn::linear(ctx, b.k_w, b.k_b, h), n_heads);
    ggml_tensor * v = heads(ctx, nn::linear(ctx, b.v_w, b.v_b, h), n_heads);
    // The division is exact because the builder has rejected a D that n_heads does not divide; a
    // head size of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(D / n_heads));
    // Chunks sit in the batch extent, so no mask is needed to keep them apart, and each position
    // sees all T positions of its own chunk.
    ggml_tensor * a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, N]
    // The kernel returns the heads of a frame side by side, so a reshape joins them without
    // another permute.
    a = ggml_reshape_3d(ctx, a, D, T, N);
    x = nn::linear_residual(ctx, b.out_w, b.out_b, a, x);
    return ffn_residual(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
}

}  // namespace

// Sizes are checked before any tensor is created. A false return from a later room check leaves
// out.mel_in set and out.out null, with the tensors made so far still in ctx.
bool build_encoder_body_batched(ggml_context * ctx, const EncoderView & w, const Options & opt, int n_frames,
                                int n_chunks, size_t reserve, BatchedBody & out) {
    out = BatchedBody{};
    const std::string p = opt.name_prefix != nullptr ? opt.name_prefix : "enc";
    const int64_t D = w.conv0_w->ne[2];
    const int64_t n_mels = w.conv0_w->ne[1];
    const int64_t T = n_frames / 2;
    // The whole position table is added below, without a shortened view, so T must match it
    // exactly. The n_heads < 1 test has to stay ahead of the remainder, which would otherwise
    // divide by zero.
    if (n_frames < 2 || n_frames % 2 != 0 || n_chunks < 1 || T != w.pos_emb->ne[1] || opt.n_heads < 1 ||
        D % opt.n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %d chunks of %d Mel frames do not fit the encoder (%lld positions, %d heads)",
                opt.tag, n_chunks, n_frames, static_cast<long long>(w.pos_emb->ne[1]), opt.n_heads);
        return false;
    }
    if (!nn::ctx_has_room(ctx, k_front_tensors, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", opt.tag);
        return false;
    }
    out.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mels, n_frames, n_chunks);
    ggml_set_input(out.mel_in);
    ggml_set_name(out.mel_in, (p + ".mel.in.batched").c_str());

    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, out.mel_in, 1, 0, 2, 3));  // [n_frames, n_mels, N]
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);                                // [n_frames, D, N]
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);                                // [T, D, N]
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                          // [D, T, N]
    // The table is [D, T] and broadcasts over N, so every chunk starts again at position 0.
    x = ggml_add(ctx, x, w.pos_emb);

    for (size_t i = 0; i < w.blocks.size(); ++i) {
        // Room is checked afresh for each block, as the number of blocks comes from the weights.
        if (!nn::ctx_has_room(ctx, k_block_tensors, reserve)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small for %zu blocks", opt.tag, w.blocks.size());
            return false;
        }
        x = block(ctx, x, w.blocks[i], opt.n_heads);
    }
    if (!nn::ctx_has_room(ctx, 8, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", opt.tag);
        return false;
    }
    out.out = conformer::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    // The output mark keeps the graph allocator from reusing this tensor's memory.
    ggml_set_output(out.out);
    return true;
}

}  // namespace vocrit::whisper_encoder
