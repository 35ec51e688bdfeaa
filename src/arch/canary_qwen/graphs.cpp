/*
 * Lays out the encoder and the prompt prefill as ggml graphs without computing anything. In the
 * encoder, mel frames pass through the pre-encoder, then the conformer blocks, which share one
 * position input, and last a linear projection to the decoder's embedding width. All tensor
 * descriptions come from the caller's fixed-size context, so room is checked before the front part
 * and again before each block, with the space for the tail and the graph object held back. The
 * prefill is delegated to the shared splicing builder under this model's own tensor names.
 */
#include "arch/canary_qwen/graphs.h"

#include <algorithm>
#include <cstdio>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/block.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/fast_block.h"
#include "nn/conformer/pre_encode.h"
#include "nn/graph_room.h"
#include "nn/qwen_decoder/greedy.h"
#include "nn/matmul.h"

namespace vocrit::canary_qwen {
namespace {

constexpr const char * k_enc_tag = "canary_qwen encoder";
// Tensor descriptions the encoder adds outside its blocks, and a first block's budget until
// measured.
constexpr size_t k_enc_front_tensors = 256;
// Kept free throughout the block loop so that the final transpose, the projection and its bias
// still fit after the last block.
constexpr size_t k_enc_tail_tensors = 64;
constexpr size_t k_enc_first_block_tensors = 1024;

// The input flag makes the graph allocator place the tensor at the start, in memory that other
// inputs do not overlap, so the caller can fill it before computing. A null name leaves it
// unnamed.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    if (name != nullptr) ggml_set_name(t, name);
    return t;
}

}  // namespace

void build_relpos_emb_host(std::vector<float> & pe, std::vector<float> & inv_freq, int d_model, int T) {
    conformer::fill_relpos_table(pe, inv_freq, d_model, T);
}

// The record under construction is g, while r stays empty and is what each failure returns; a
// caller therefore never sees a half-filled record.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int n_mel_frames, ggml_type kv_type, bool flash, const char * backend_name) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *) ctx,
                n_mel_frames);
        return r;
    }
    // The input below is laid out for 128 bins, so any other geometry has to stop here.
    if (hp.enc_subsampling_factor != 8 || hp.fe_num_mels != 128) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.enc_subsampling_factor, hp.fe_num_mels);
        return r;
    }
    const int64_t D = hp.enc_d_model;
    // A negative layer count is taken as 0, the same way the block list is sized when the weights
    // are bound, so the two counts can be compared.
    if (D < 1 || hp.enc_n_heads < 1 || D % hp.enc_n_heads != 0 || w.proj_w == nullptr ||
        w.enc_blocks.size() != (size_t) (hp.enc_n_layers > 0 ? hp.enc_n_layers : 0)) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: weights do not match the hyper-parameters");
        return r;
    }
    const size_t reserve =
        ggml_graph_overhead_custom(k_encoder_graph_nodes, false) + k_enc_tail_tensors * ggml_tensor_overhead();
    if (!nn::ctx_has_room(ctx, k_enc_front_tensors, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: compute context too small");
        return r;
    }

    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name != nullptr ? backend_name : "");
    policy.direct_dw = conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", true);
    // Depends on the direct depthwise path: with that switched off the backend is not asked.
    policy.channels_inner = policy.direct_dw && conformer::detect_channels_inner(backend_name);

    EncoderGraph g;
    // The first ggml dimension varies fastest, so each mel bin is one contiguous run of
    // n_mel_frames values.
    g.mel_in = input(ctx, GGML_TYPE_F32, n_mel_frames, 128, "mel.in");
    g.dump_mel_in = debug::mark_tensor_for_dump(g.mel_in);
    ggml_tensor * x =
        conformer::build_pre_encode(ctx, conformer::pre_encode_view(w), g.mel_in, policy, "enc.pre_encode", "canary_qwen");
    if (x == nullptr) return r;
    if (x->ne[0] != D) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: pre-encoder width %lld differs from d_model %d",
                (long long) x->ne[0], hp.enc_d_model);
        return r;
    }
    g.pre_encode_out = debug::mark_tensor_for_dump(x);
    // The frame count is read from the pre-encoder's result, not recomputed from n_mel_frames, so
    // the position input always matches what the blocks receive.
    const int64_t T = x->ne[1];

    const int n_blocks = (int) w.enc_blocks.size();
    if (n_blocks > 0) {
        // One row for each relative offset between two of T frames, from T - 1 to -(T - 1): 100
        // frames need 199 rows.
        g.pos_emb = input(ctx, GGML_TYPE_F32, D, 2 * T - 1, "pos_emb.in");
        g.dump_pos_emb = debug::mark_tensor_for_dump(g.pos_emb);
        conformer::BlockParams p;
        p.d_model = hp.enc_d_model;
        p.n_heads = hp.enc_n_heads;
        p.conv_kernel = hp.enc_conv_kernel;
        p.flash_kv_type = (uint32_t) kv_type;
        p.use_flash = flash;
        p.conv_policy = policy;
        p.att_left = -1;
        p.att_right = -1;
        p.conv_norm = 0;
        size_t block_bytes = k_enc_first_block_tensors * ggml_tensor_overhead();
        for (int i = 0; i < n_blocks; ++i) {
            // The context cannot grow, so the room is tested before a block is started, not once
            // it is half built.
            if (nn::ctx_free_bytes(ctx) < block_bytes + reserve) {
                log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: compute context too small for %d blocks", n_blocks);
                return r;
            }
            const size_t used_before = ggml_used_mem(ctx);
            x = conformer::build_conformer_block(ctx, x, g.pos_emb, conformer::fast_block_view(w.enc_blocks[(size_t) i]),
                                                 p, nullptr);
            if (x == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: block %d rejected its geometry", i);
                return r;
            }
            // The budget only rises: a block that took 400000 bytes makes the next one ask for
            // 500000, if that is above the current budget. The extra quarter covers small
            // differences between blocks.
            block_bytes = std::max(block_bytes, (ggml_used_mem(ctx) - used_before) * 5 / 4);
            char name[GGML_MAX_NAME];
            if (i == 0) {
                g.block0_out = debug::named_for_dump(x, "enc.block.0.out");
            } else if (i == n_blocks / 2 || i == n_blocks - 1) {
                std::snprintf(name, sizeof name, "enc.block.%zu.out", (size_t) i);
                debug::named_for_dump(x, name);
            }
            // With 32 blocks the kept outputs are those of blocks 0, 16 and 31. With 2 blocks,
            // middle and last are both block 1; with a single block both stay null and only
            // block0_out is set.
            if (i >= 1 && i == n_blocks / 2) g.block_mid_out = x;
            if (i >= 1 && i == n_blocks - 1) g.block_last_out = x;
        }
    }

    // A transpose is only a view in ggml, so ggml_cont writes it out as contiguous data. This is
    // the encoder state before the projection.
    g.enc_final = debug::named_for_dump(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    ggml_tensor * proj = ggml_add(ctx, nn::mul_mat_f32acc(ctx, w.proj_w, x), w.proj_b);
    g.out = debug::named_for_dump(proj, "perception.proj.out");
    g.proj_out = g.out;
    // Keeps the allocator from reusing this memory for other nodes, so the embeddings can still be
    // read after the run.
    ggml_set_output(g.out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_graph_nodes, k_enc_tag);
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return r;
    }
    // enc_final is a side branch that out does not depend on, so it has to be named here to be
    // computed at all.
    if (!nn::expand_checked(gf, {g.out, g.enc_final}, k_enc_tag)) return r;
    g.graph = gf;
    return g;
}

// For a prompt made by prompt_ids, T_prompt is prefix_len + T_audio + suffix_len: a prefix of 10,
// 125 audio frames and a suffix of 5 give 140.
PrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                 const CanaryQwenHParams & hp, causal_lm::KvCache & kv, int T_prompt, int T_audio,
                                 int prefix_len, int suffix_len, bool use_flash, bool last_only) {
    audio_lm::SplicedPrefillNames names;
    names.tag = "canary_qwen decoder";
    names.spliced = "dec.audio_injected";
    names.logits = "dec.logits_raw.gen0";
    return audio_lm::build_spliced_prefill(ctx, dec, kv, hp.dec_hidden_size, T_prompt, T_audio, prefix_len,
                                           suffix_len, use_flash, last_only, names);
}

}  // namespace vocrit::canary_qwen
