// The embedder and the encoder graphs.
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/graph_tensors.h"

#include <cmath>

#include "core/backend/step_attention.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/conv.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::voxtral_realtime {
namespace {

using nn::mul_mat_f32acc;

// Builds the ggml graphs that turn mel frames into audio tokens for the decoder; nothing is
// computed here. A builder checks its sizes, creates named inputs, chains the helpers and returns
// the tensor handles, and the caller then allocates the graph, fills the inputs and runs it. The
// whole-clip builders see all frames at once, while the chunk builders replace the left padding
// and earlier frames with cached state that the caller carries from chunk to chunk. The graph
// pointer is set after every check has passed, so callers test it to detect failure.
ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * y, ggml_tensor * b) {
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// Mel frames [n_mels, n, B] → embedder frames [d, T_enc, B]: two causal convolutions with
// kernel 3 (stride 1, then stride 2), each followed by its bias and an erf GELU.
ggml_tensor * embed(ggml_context * ctx, const Weights & w, ggml_tensor * mel) {
    // The convolution runs along the innermost dimension, so time has to come first.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [n, n_mels, B]
    // Two zero frames on the left and none on the right keep n frames at n and stop a frame from
    // seeing later ones.
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conformer::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b));
    // One frame on the left is enough at stride 2: output j reads frames 2j - 1, 2j and 2j + 1.
    // For n = 8 the padded length is 9, which gives (9 - 3) / 2 + 1 = 4 frames.
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conformer::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b));
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T_enc, B]
}

// Normalises each frame over its channels and multiplies by a learned weight, with no bias.
ggml_tensor * rms(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// ggml takes one position per entry of the third dimension, so t must still be [hd, heads, T, B]
// here. This is why project rotates before it permutes. One position list serves the whole batch.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * pos, const HParams & hp) {
    return ggml_rope_ext(ctx, t, pos, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_position_embeddings,
                         hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// q [hd, T, heads, B] against k, v [hd, T_kv, heads, B]; returns [heads * hd, T, B]. `cpu`: the
// graph computes on the CPU (a single new frame over the ring then takes the step attention).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     const HParams & hp, bool flash, bool cpu) {
    const int64_t T = q->ne[1];
    const int64_t B = q->ne[3];
    const int64_t H = (int64_t) hp.enc_n_heads * hp.enc_head_dim;
    const float scale = 1.0f / std::sqrt((float) hp.enc_head_dim);
    // The fused path returns heads and head size side by side, so one reshape merges them.
    if (flash) {
        ggml_tensor * o = fused_attention(ctx, q, k, v, mask, scale, cpu);  // [hd, heads, T, B]
        return ggml_reshape_3d(ctx, o, H, T, B);
    }
    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [T_kv, T, heads, B]
    // Scales the scores by 1 / sqrt(head size) and then adds the mask, so slots at minus infinity
    // get a weight of zero. A head size of 64 gives a scale of 0.125.
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat multiplies along the first dimension of both operands, so the values need their
    // time axis there to match the scores.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_kv, hd, heads, B]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, scores);                       // [hd, T, heads, B]
    // Brings the heads next to the head size again. Reshaping without this would mix values of
    // different frames.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                  // [hd, heads, T, B]
    return ggml_reshape_3d(ctx, o, H, T, B);
}

// The layouts differ on purpose: q is ready for attend, while k and v keep all heads of a frame
// together, which is the form of one row in the streaming ring.
struct Projected {
    ggml_tensor * q = nullptr;  // [hd, T, heads, B]
    ggml_tensor * k = nullptr;  // rotated, [hd, heads, T, B]
    ggml_tensor * v = nullptr;  // [hd, heads, T, B]
};

// Normalises the input, projects it and splits it into heads. Queries and values have a bias, keys
// have none. Only q and k are rotated, since position enters attention through their product.
Projected project(ggml_context * ctx, ggml_tensor * x, const EncBlock & b, const HParams & hp, ggml_tensor * pos) {
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    ggml_tensor * y = rms(ctx, x, b.norm_attn, hp.enc_rms_norm_eps);
    Projected p;
    ggml_tensor * q = ggml_add(ctx, mul_mat_f32acc(ctx, b.q, y), b.q_bias);
    ggml_tensor * k = mul_mat_f32acc(ctx, b.k, y);
    ggml_tensor * v = ggml_add(ctx, mul_mat_f32acc(ctx, b.v, y), b.v_bias);
    q = rope(ctx, ggml_reshape_4d(ctx, q, hp.enc_head_dim, hp.enc_n_heads, T, B), pos, hp);
    p.k = rope(ctx, ggml_reshape_4d(ctx, k, hp.enc_head_dim, hp.enc_n_heads, T, B), pos, hp);
    p.v = ggml_reshape_4d(ctx, v, hp.enc_head_dim, hp.enc_n_heads, T, B);
    p.q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
    return p;
}

// Attention output projection with residual, then the SwiGLU feed-forward with residual.
ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, ggml_tensor * a, const EncBlock & b, const HParams & hp) {
    // The residual adds the block's input from before normalisation, so x must be passed in
    // unchanged from what project received.
    x = ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32acc(ctx, b.out, a), b.out_bias));
    ggml_tensor * y = rms(ctx, x, b.norm_ffn, hp.enc_rms_norm_eps);
    ggml_tensor * g = ggml_silu(ctx, mul_mat_f32acc(ctx, b.gate, y));
    // The gate and up projections have no bias; only the down projection adds one.
    ggml_tensor * f = ggml_mul(ctx, g, mul_mat_f32acc(ctx, b.up, y));
    return ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32acc(ctx, b.down, f), b.down_bias));
}

// The whole-sequence block: keys and values come from the same frames as the queries, so they are
// permuted to attend's layout and used directly. The cpu flag is false because there is no ring
// here.
ggml_tensor * enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, ggml_tensor * mask,
                        const EncBlock & b, const HParams & hp, bool flash) {
    Projected p = project(ctx, x, b, hp, pos);
    ggml_tensor * k = ggml_cont(ctx, ggml_permute(ctx, p.k, 0, 2, 1, 3));
    ggml_tensor * v = ggml_cont(ctx, ggml_permute(ctx, p.v, 0, 2, 1, 3));
    return finish(ctx, x, attend(ctx, p.q, k, v, mask, hp, flash, false), b, hp);
}

// Encoder frames [d, T, B] → audio tokens [h, T / ds, B]: ds consecutive frames form one
// column (earlier frame first), trailing frames are cut.
ggml_tensor * project_audio(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x, int n_audio) {
    const int64_t d = x->ne[0];
    const int64_t B = x->ne[2];
    // With 103 frames, a factor of 4 and n_audio = 25, this keeps 100 frames and drops 3.
    const int64_t keep = (int64_t) n_audio * hp.proj_downsample_factor;
    if (keep != x->ne[1]) {
        // The view keeps the stride between clips, so each clip loses its own tail. It then has
        // gaps between clips, and the reshape below needs packed data, hence the copy.
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, d, keep, B, x->nb[1], x->nb[2], 0));
    }
    // Joins frames without moving data, which requires proj_input_dim to equal d times the
    // downsample factor.
    ggml_tensor * cols = ggml_reshape_3d(ctx, x, hp.proj_input_dim, n_audio, B);
    ggml_tensor * hdn = ggml_gelu_erf(ctx, mul_mat_f32acc(ctx, w.proj_1, cols));
    return mul_mat_f32acc(ctx, w.proj_2, hdn);
}

ggml_tensor * mark(ggml_tensor * t) { return debug::mark_tensor_for_dump(t); }

}  // namespace

// Row i is the querying frame and column j the frame it looks at; j is open when it is not later
// than i and less than window frames back. With T = 4 and window = 2, row 3 opens columns 2 and 3.
// A window of T or more gives a plain causal mask.
std::vector<ggml_fp16_t> sliding_causal_mask(int T, int window) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t shut = ggml_fp32_to_fp16(-INFINITY);
    // T squared can exceed an int for long audio: T = 50000 needs 2.5 billion entries. The sizes
    // and indices are therefore computed as size_t.
    std::vector<ggml_fp16_t> m((size_t) T * (size_t) T, shut);
    for (int i = 0; i < T; ++i) {
        for (int j = 0; j <= i; ++j) {
            if (i - j < window) m[(size_t) i * T + j] = open;
        }
    }
    return m;
}

// Builds the convolution front end alone, for whole clips, with the same embed helper as the full
// encoder graphs.
EmbedderBuild build_embedder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames) {
    EmbedderBuild r;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime embedder: invalid n_mel_frames=%d", n_mel_frames);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, 2048, "voxtral_realtime embedder: graph alloc failed");
    if (gf == nullptr) return r;
    r.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.enc_num_mel_bins, n_mel_frames);
    r.out = named(embed(ctx, w, r.mel_in), "enc.embedder.out");
    ggml_set_output(r.out);
    // A fresh object is returned so that no half-filled handles reach the caller.
    if (!nn::expand_checked(gf, {r.out}, "voxtral_realtime embedder")) return EmbedderBuild{};
    r.T_enc = encoder_frames(n_mel_frames);
    r.graph = gf;
    return r;
}

// The single-clip encoder. Unlike the batched one, it keeps the embedder output, each block's
// output and the normalised encoder output as handles and marks them for dumps.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 bool flash) {
    EncoderBuild r;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return r;
    }
    // The position and mask inputs are created before the convolutions, so the frame count is
    // worked out here and must equal what embed produces.
    const int T_enc = encoder_frames(n_mel_frames);
    const int n_audio = T_enc / hp.proj_downsample_factor;
    if (n_audio < 1) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T_enc);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes,
                                             "voxtral_realtime encoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return r;
    r.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.enc_num_mel_bins, n_mel_frames);
    r.positions = input(ctx, GGML_TYPE_I32, "enc.positions", T_enc);
    r.mask = input(ctx, GGML_TYPE_F16, "enc.attn_mask", T_enc, T_enc);
    ggml_tensor * x = mark(named(embed(ctx, w, r.mel_in), "enc.embedder.out"));
    r.embedder_out = x;
    char name[64];
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = enc_block(ctx, x, r.positions, r.mask, w.enc[(size_t) i], hp, flash);
        // One buffer can serve all layers because ggml_set_name copies the text into the tensor.
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        r.block_outs.push_back(mark(named(x, name)));
    }
    r.enc_out = mark(named(rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps), "enc.out"));
    r.proj_out = mark(named(project_audio(ctx, w, hp, r.enc_out, n_audio), "proj.out"));
    ggml_set_output(r.proj_out);
    r.output = r.proj_out;
    // The intermediate tensors already lie on the path to the output, so expanding them adds no
    // computation.
    bool ok = nn::expand_checked(gf, {r.output, r.embedder_out, r.enc_out}, "voxtral_realtime encoder");
    for (ggml_tensor * b : r.block_outs) ok = ok && nn::expand_checked(gf, {b}, "voxtral_realtime encoder");
    if (!ok) return EncoderBuild{};
    r.graph = gf;
    r.T_enc = T_enc;
    r.n_audio = n_audio;
    return r;
}

// Encodes n_batch clips of equal frame count. The caller pads shorter clips at the end and cuts
// their surplus tokens, as n_audio here is the count for the padded length.
EncoderBuildBatched build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                int n_mel_frames, int n_batch, bool flash) {
    EncoderBuildBatched r;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                n_mel_frames, n_batch);
        return r;
    }
    const int T_enc = encoder_frames(n_mel_frames);
    const int n_audio = T_enc / hp.proj_downsample_factor;
    if (n_audio < 1) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T_enc);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes,
                                             "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    if (gf == nullptr) return r;
    r.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", hp.enc_num_mel_bins, n_mel_frames, n_batch);
    // Positions and mask have no batch dimension; ggml broadcasts them over all clips, which works
    // because every clip starts at frame 0.
    r.positions = input(ctx, GGML_TYPE_I32, "enc.positions.batched", T_enc);
    r.mask = input(ctx, GGML_TYPE_F16, "enc.attn_mask.batched", T_enc, T_enc);
    // No dump marks are set here, as run_batch goes clip by clip when dumps are on.
    ggml_tensor * x = embed(ctx, w, r.mel_in);
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = enc_block(ctx, x, r.positions, r.mask, w.enc[(size_t) i], hp, flash);
    }
    x = rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps);
    r.output = named(project_audio(ctx, w, hp, x, n_audio), "proj.out.batched");
    ggml_set_output(r.output);
    if (!nn::expand_checked(gf, {r.output}, "voxtral_realtime encoder(batched)")) return EncoderBuildBatched{};
    r.graph = gf;
    r.T_enc = T_enc;
    r.n_audio = n_audio;
    r.n_batch = n_batch;
    return r;
}

// Computes the same embedding as embed, but a chunk at a time. The caches stand in for the left
// padding, so all-zero caches on the first chunk reproduce the start of a whole clip.
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                              int n_new_mel) {
    EmbedderChunkBuild r;
    // Even chunks keep the stride-2 convolution aligned: each chunk begins on an even frame, just
    // as the whole-clip run pairs them. An odd chunk would shift all later outputs by one frame.
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, 2048, "voxtral_realtime embedder chunk: graph alloc failed");
    if (gf == nullptr) return r;
    const int64_t d = hp.enc_d_model;
    r.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", hp.enc_num_mel_bins, n_new_mel);
    // The two mel frames just before this chunk. The graph gives no output for them, so the caller
    // has to keep them from its own input.
    r.conv0_cache = input(ctx, GGML_TYPE_F32, "enc.conv0.cache", hp.enc_num_mel_bins, 2);
    r.conv1_cache = input(ctx, GGML_TYPE_F32, "enc.conv1.cache", d, 1);
    // Convolution 0 over the two cached frames and the chunk: n_new_mel frames [n, d].
    ggml_tensor * x = ggml_concat(ctx, r.conv0_cache, r.mel_in, 1);  // [n_mels, n + 2]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor * c0 =
        ggml_gelu_erf(ctx, add_channel_bias(ctx, conformer::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b));
    c0 = ggml_reshape_2d(ctx, c0, n_new_mel, d);
    // Time is the innermost dimension, so the last frame is one float from each of the d channel
    // rows. The view steps over whole rows, and the copy packs the result.
    ggml_tensor * last = ggml_view_2d(ctx, c0, 1, d, c0->nb[1], (size_t) (n_new_mel - 1) * c0->nb[0]);
    r.conv1_next = named(ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1), "enc.conv1.cache.next");
    // Convolution 1 over the cached frame and the new frames, stride 2.
    ggml_tensor * c1in = ggml_concat(ctx, ggml_reshape_2d(ctx, r.conv1_cache, 1, d), c0, 0);  // [n + 1, d]
    ggml_tensor * c1 =
        ggml_gelu_erf(ctx, add_channel_bias(ctx, conformer::conv_1d_f32(ctx, w.conv1_w, c1in, 2, 0, 1), w.conv1_b));
    c1 = ggml_reshape_2d(ctx, c1, c1->ne[0], d);
    r.out = named(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.chunk.out");
    ggml_set_output(r.out);
    // Marked as an output so that its memory is not reused before the caller has read it for the
    // next chunk.
    ggml_set_output(r.conv1_next);
    if (!nn::expand_checked(gf, {r.out, r.conv1_next}, "voxtral_realtime embedder chunk")) return EmbedderChunkBuild{};
    r.graph = gf;
    r.n_out = n_new_mel / 2;
    return r;
}

// Encodes n_new frames against earlier ones whose keys and values are kept in a ring, laid out as
// n_ctx rows per layer with one row per frame. Running the graph changes the ring, so the caller
// must advance its slots once for each run.
EncoderChunkBuild build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & ring, int n_new, int write_slot,
                                            int read_start, int read_len, bool flash) {
    EncoderChunkBuild r;
    const int64_t H = (int64_t) hp.enc_n_heads * hp.enc_head_dim;
    // Rows are addressed in bytes with sizeof(float), so another element type would make every
    // offset below wrong.
    const bool ring_ok = ring.k != nullptr && ring.v != nullptr && ring.k->type == GGML_TYPE_F32 &&
                         ring.v->type == GGML_TYPE_F32 &&
                         ggml_nelements(ring.k) >= (int64_t) ring.n_ctx * H * hp.enc_n_layers &&
                         ggml_nelements(ring.v) == ggml_nelements(ring.k);
    // Neither range may wrap: with n_ctx = 1000, writing 4 rows at slot 998 is refused. The sums
    // are 64-bit so that large arguments can't overflow and pass. A multiple of the downsample
    // factor means no frame is cut by the projection.
    if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 ||
        n_new % hp.proj_downsample_factor != 0 || (int64_t) ring.n_ctx < (int64_t) read_start + read_len ||
        (int64_t) ring.n_ctx < (int64_t) write_slot + n_new || !ring_ok) {
        log_msg(VOCRIT_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.n_ctx);
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, "voxtral_realtime enc-chunk: graph alloc failed");
    if (gf == nullptr) return r;
    const int64_t d = hp.enc_d_model;
    r.embed_in = input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", d, n_new);
    // Keys are rotated before they are stored and are not rotated again when read, so positions
    // must continue from chunk to chunk and not restart at 0.
    r.positions = input(ctx, GGML_TYPE_I32, "enc.chunk.positions", n_new);
    // One row per new frame over the read window. The caller fills it, which is how unused or too
    // old slots are kept out.
    r.mask = input(ctx, GGML_TYPE_F16, "enc.chunk.mask", read_len, n_new);
    const size_t row_bytes = (size_t) H * sizeof(float);
    const int64_t hd = hp.enc_head_dim;
    ggml_tensor * x = ggml_reshape_3d(ctx, r.embed_in, d, n_new, 1);
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        const EncBlock & b = w.enc[(size_t) i];
        Projected p = project(ctx, x, b, hp, r.positions);
        // Skips the rows of the layers before this one. In layer 2 with n_ctx = 1000, slot 10 is
        // row 2010.
        const size_t layer_off = (size_t) i * (size_t) ring.n_ctx * row_bytes;
        // The new rows go into the ring first; the attention then reads the window from it.
        ggml_tensor * kdst = ggml_view_2d(ctx, ring.k, H, n_new, row_bytes, layer_off + (size_t) write_slot * row_bytes);
        ggml_tensor * vdst = ggml_view_2d(ctx, ring.v, H, n_new, row_bytes, layer_off + (size_t) write_slot * row_bytes);
        ggml_tensor * kw = ggml_cpy(ctx, ggml_reshape_2d(ctx, p.k, H, n_new), kdst);
        ggml_tensor * vw = ggml_cpy(ctx, ggml_reshape_2d(ctx, p.v, H, n_new), vdst);
        // The read views below have no link to these copies in the graph, so only the order of
        // insertion puts the write first. Expanding later would let the attention read the old
        // rows.
        if (!nn::expand_checked(gf, {kw, vw}, "voxtral_realtime enc-chunk")) return EncoderChunkBuild{};
        const size_t read_off = layer_off + (size_t) read_start * row_bytes;
        // Presents the ring as [hd, read_len, heads, 1] without copying: stepping by a whole row
        // moves to the next frame, and stepping by hd floats moves to the next head within a row.
        ggml_tensor * k = ggml_view_4d(ctx, ring.k, hd, read_len, hp.enc_n_heads, 1, row_bytes, hd * sizeof(float),
                                       (size_t) read_len * row_bytes, read_off);
        ggml_tensor * v = ggml_view_4d(ctx, ring.v, hd, read_len, hp.enc_n_heads, 1, row_bytes, hd * sizeof(float),
                                       (size_t) read_len * row_bytes, read_off);
        // The fused attention takes the strided views directly, while the plain matrix products
        // get packed copies.
        if (!flash) {
            k = ggml_cont(ctx, k);
            v = ggml_cont(ctx, v);
        }
        // Passes on whether the ring is on the CPU, which lets attend use the step attention for a
        // single new frame.
        x = finish(ctx, x, attend(ctx, p.q, k, v, r.mask, hp, flash, ring.cpu), b, hp);
    }
    x = ggml_reshape_2d(ctx, x, d, n_new);
    r.enc_out = named(rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps), "enc.chunk.enc_out");
    // Exact because of the check above: 8 new frames at a factor of 4 give 2 audio tokens.
    const int n_audio = n_new / hp.proj_downsample_factor;
    r.output = named(ggml_reshape_2d(ctx, project_audio(ctx, w, hp, ggml_reshape_3d(ctx, r.enc_out, d, n_new, 1), n_audio),
                                     hp.dec_hidden_size, n_audio),
                     "enc.chunk.proj_out");
    ggml_set_output(r.output);
    if (!nn::expand_checked(gf, {r.output, r.enc_out}, "voxtral_realtime enc-chunk")) return EncoderChunkBuild{};
    r.graph = gf;
    r.n_new = n_new;
    r.read_len = read_len;
    r.n_audio = n_audio;
    return r;
}

}  // namespace vocrit::voxtral_realtime
