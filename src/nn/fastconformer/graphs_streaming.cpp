// The cache-aware streaming encoder graph: one chunk of Mel frames through the causal
// pre-encoder and every block over per-block caches of the past.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "nn/fastconformer/graph_parts.h"
#include "nn/fastconformer/graphs.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "core/backend/backend.h"
#include "core/backend/one_row_product.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/block.h"
#include "nn/conformer/pre_encode.h"
#include "nn/fused_rows.h"
#include "nn/graph_room.h"

namespace vocrit::parakeet {
namespace {

constexpr int kGraphNodes = 8192;
constexpr const char * kTag = "parakeet streaming encoder";
constexpr size_t kFrontTensors = 256;
constexpr size_t kTailTensors = 64;
constexpr size_t kFirstBlockTensors = 1024;
// Graph slots a first block is budgeted (nodes and leaves together) until one is measured.
constexpr int kFirstBlockSlots = 1024;

ggml_tensor * new_input(ggml_context * ctx, int64_t n0, int64_t n1, const char * name) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * new_output(ggml_context * ctx, int64_t n0, int64_t n1, const char * fmt, int i) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, fmt, i);
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

bool is_cache(const ggml_tensor * t, int64_t n0, int64_t n1) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == n0 && t->ne[1] == n1 && t->ne[2] == 1 &&
           t->ne[3] == 1;
}

EncoderBuild failed() { return EncoderBuild{}; }

}  // namespace

EncoderBuild build_encoder_graph_streaming(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                           int n_mel_frames, int drop_extra, StreamingEncoderCacheIO & io,
                                           ggml_type kv_type, const char * backend_name, bool speaker_masks) {
    // 1. arguments
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void *>(ctx), n_mel_frames);
        return failed();
    }
    if (hp.subsampling_factor != 8) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return failed();
    }
    if (hp.att_context_style != k_att_chunked_limited) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return failed();
    }
    const int n_blocks = static_cast<int>(w.blocks.size());
    if (io.att_in.size() != static_cast<size_t>(n_blocks) || io.conv_in.size() != static_cast<size_t>(n_blocks)) {
        log_msg(VOCRIT_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                "time=%zu)",
                n_blocks, io.att_in.size(), io.conv_in.size());
        return failed();
    }
    const int64_t D = hp.d_model;
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0 || D < 1 || hp.n_heads < 1 || D % hp.n_heads != 0 ||
        n_blocks < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable geometry (n_mels %d, d_model %d, %d heads, %d blocks)", kTag,
                hp.num_mels, hp.d_model, hp.n_heads, n_blocks);
        return failed();
    }
    const int64_t C_att = io.att_in[0] != nullptr ? io.att_in[0]->ne[1] : 0;
    const int64_t C_conv = io.conv_in[0] != nullptr ? io.conv_in[0]->ne[0] : 0;
    const bool kv_mode = !debug::enabled() && io.k_in.size() == static_cast<size_t>(n_blocks) &&
                         io.v_in.size() == static_cast<size_t>(n_blocks);
    for (int i = 0; i < n_blocks; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!is_cache(io.att_in[k], D, C_att) || !is_cache(io.conv_in[k], C_conv, D) ||
            (kv_mode && (!is_cache(io.k_in[k], D, C_att) || !is_cache(io.v_in[k], D, C_att)))) {
            log_msg(VOCRIT_LOG_ERROR, "%s: cache tensors of block %d do not match d_model %d", kTag, i, hp.d_model);
            return failed();
        }
    }
    if (C_att < 1 || C_conv < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: empty caches (T_cache %lld, conv %lld)", kTag, static_cast<long long>(C_att),
                static_cast<long long>(C_conv));
        return failed();
    }
    if (!nn::ctx_has_room(ctx, kFrontTensors + 4 * static_cast<size_t>(n_blocks),
                          ggml_graph_overhead_custom(kGraphNodes, false) + kTailTensors * ggml_tensor_overhead())) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", kTag);
        return failed();
    }

    EncoderBuild b;

    // 2. features and the causal pre-encoder
    b.mel_in = new_input(ctx, n_mel_frames, hp.num_mels, "stream.mel.in");
    debug::mark_tensor_for_dump(b.mel_in);
    const conformer::ConvPolicy policy = encoder_conv_policy(backend_name, true, false);
    ggml_tensor * x = conformer::build_pre_encode(ctx, pre_encode_view(w), b.mel_in, policy,
                                                  "stream.enc.pre_encode", "parakeet stream", nullptr);
    if (x == nullptr) {
        return failed();
    }
    if (x->ne[0] != D) {
        log_msg(VOCRIT_LOG_ERROR, "%s: pre-encoder width %lld differs from d_model %d", kTag,
                static_cast<long long>(x->ne[0]), hp.d_model);
        return failed();
    }
    b.pre_encode_out = debug::mark_tensor_for_dump(x);
    if (hp.xscaling) {
        x = conformer::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), "stream.enc.pre_encode.xscaled");
    }

    // 3. frames that only repeat the previous chunk's pre-encoder context
    if (drop_extra > 0) {
        if (drop_extra >= x->ne[1]) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                    static_cast<long long>(x->ne[1]));
            return failed();
        }
        const int64_t keep = x->ne[1] - drop_extra;
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, keep, x->nb[1], static_cast<size_t>(drop_extra) * x->nb[1]));
    }
    x = ggml_reshape_2d(ctx, x, D, x->ne[1]);
    const int64_t T = x->ne[1];

    // 4. speaker kernels
    if (hp.has_spk_kernel) {
        if (speaker_masks) {
            b.spk_mask_in = new_input(ctx, 1, T, "stream.spk_mask.in");
            b.bg_mask_in = new_input(ctx, 1, T, "stream.bg_mask.in");
        }
        x = apply_spk_kernel_injection(ctx, x, w.spk_kernels, b.spk_mask_in, b.bg_mask_in);
        if (x == nullptr) {
            return failed();
        }
    }

    // 6. positions: the remembered projections, or a table of C_att + 2T - 1 rows
    const int64_t P = C_att + 2 * T - 1;
    // Projections remembered for a longer chunk (the stream's first) hold this one's rows: the
    // same distances, from one (T - 1) frames shorter at the top.
    const int64_t extra_rows = io.pos_proj_len - P;
    const bool reuse_proj =
        extra_rows >= 0 && extra_rows % 2 == 0 && io.pos_proj.size() == static_cast<size_t>(n_blocks);
    if (!reuse_proj) {
        b.pos_in = new_input(ctx, D, P, "stream.pos_emb.in");
    }

    // 7. mask and graph
    b.att_mask_in = new_input(ctx, C_att + T, T, "stream.attn.chunked_mask.in");
    ggml_cgraph * graph = nn::new_graph_checked(ctx, kGraphNodes, kTag);
    if (graph == nullptr) {
        return failed();
    }

    // 8. blocks; each adds its cache write-back copies to the graph
    conformer::BlockParams params;
    params.d_model = hp.d_model;
    params.n_heads = hp.n_heads;
    params.conv_kernel = hp.conv_kernel;
    params.flash_kv_type = static_cast<uint32_t>(kv_type);
    bool use_flash = true;
    bool unused = true;
    flash::apply_env_overrides(use_flash, unused);
    params.use_flash = use_flash;
    params.conv_policy = policy;
    params.att_left = -1;
    params.att_right = -1;
    params.att_mask_mode = 1;
    params.chunked_windows = false;
    params.att_mask = b.att_mask_in;
    // Every query sees its own frame through the mask (its chunk, and the filled cache before it).
    params.att_rows_open = true;
    params.conv_pad_left = hp.conv_context_left;
    params.conv_pad_right = hp.conv_context_right;
    params.conv_norm = hp.conv_norm_type == k_conv_norm_layer ? 1u : 0u;
    params.cache_graph = graph;
    params.cpu_step_attention = backend_name_is_cpu(backend_name);

    // A one-frame chunk's pointwise products are one-row products, which read a promoted
    // model's half-float weights as they lie (half the bytes) to the same sums.
    const bool half_pointwise = T == 1 && one_row_kernel_available();
    // A one-frame chunk's fused nodes (see ParakeetWeights::one_frame_fusions).
    const bool one_frame = T == 1 && w.one_frame_fusions;
    params.one_frame_nodes = one_frame;
    const size_t n = static_cast<size_t>(n_blocks);
    io.att_out.assign(n, nullptr);
    io.conv_out.assign(n, nullptr);
    io.k_out.assign(n, nullptr);
    io.v_out.assign(n, nullptr);
    const size_t reserve = ggml_graph_overhead_custom(kGraphNodes, false) + kTailTensors * ggml_tensor_overhead();
    size_t block_bytes = kFirstBlockTensors * ggml_tensor_overhead();
    int block_slots = kFirstBlockSlots;
    b.block_outputs.reserve(n);
    for (int i = 0; i < n_blocks; ++i) {
        const size_t k = static_cast<size_t>(i);
        // A block adds nodes to the graph itself (its cache copies), where ggml would abort on
        // a full graph: the graph keeps room for twice the last block's nodes (leaves count
        // against the same slots) and a margin for the tail.
        if (nn::ctx_free_bytes(ctx) < block_bytes + reserve ||
            2 * (ggml_graph_n_nodes(graph) + block_slots) + static_cast<int>(kTailTensors) > kGraphNodes) {
            log_msg(VOCRIT_LOG_ERROR, "%s: graph too small for %d blocks", kTag, n_blocks);
            return failed();
        }
        const size_t used_before = ggml_used_mem(ctx);
        const int nodes_before = ggml_graph_n_nodes(graph);
        // With keys and values cached, the graph writes each cache's new contents over the cache
        // itself (after every node that reads it), so no copy of the caches follows the chunk.
        io.conv_out[k] = kv_mode ? io.conv_in[k] : new_output(ctx, C_conv, D, "stream.cache_tm_out.%d", i);
        params.att_cache_in = io.att_in[k];
        params.conv_cache_in = io.conv_in[k];
        params.conv_cache_out = io.conv_out[k];
        if (kv_mode) {
            io.k_out[k] = io.k_in[k];
            io.v_out[k] = io.v_in[k];
            params.att_cache_out = nullptr;
            params.k_cache_in = io.k_in[k];
            params.v_cache_in = io.v_in[k];
            params.k_cache_out = io.k_out[k];
            params.v_cache_out = io.v_out[k];
        } else {
            io.att_out[k] = new_output(ctx, D, C_att, "stream.cache_ch_out.%d", i);
            params.att_cache_out = io.att_out[k];
        }
        params.pos_proj = nullptr;
        if (reuse_proj) {
            ggml_tensor * pp = io.pos_proj[k];
            params.pos_proj = extra_rows == 0 ? pp
                                              : ggml_view_3d(ctx, pp, pp->ne[0], P, pp->ne[2], pp->nb[1], pp->nb[2],
                                                             static_cast<size_t>(extra_rows / 2) * pp->nb[1]);
        }
        conformer::BlockView view = block_view(w.blocks[k]);
        if (half_pointwise) {
            if (w.blocks[k].conv_pw1_w_f16 != nullptr) view.pw1_w = w.blocks[k].conv_pw1_w_f16;
            if (w.blocks[k].conv_pw2_w_f16 != nullptr) view.pw2_w = w.blocks[k].conv_pw2_w_f16;
        }
        if (one_frame) {
            const ParakeetBlock & bk = w.blocks[k];
            // The parts read by one product only while they still lie in the fused matrix.
            if (nn::still_fused(bk.attn_qkv_w, {bk.attn_q_w, bk.attn_k_w, bk.attn_v_w}) &&
                (bk.attn_q_b == nullptr || nn::still_fused(bk.attn_qkv_b, {bk.attn_q_b, bk.attn_k_b, bk.attn_v_b}))) {
                view.qkv_w = bk.attn_qkv_w;
                view.qkv_b = bk.attn_q_b != nullptr ? bk.attn_qkv_b : nullptr;
            }
        }
        x = conformer::build_conformer_block(ctx, x, b.pos_in, view, params, nullptr);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: block %d rejected its geometry", kTag, i);
            return failed();
        }
        if (!nn::expand_checked(graph, {x}, kTag)) {
            return failed();
        }
        block_slots = std::max(block_slots / 2, ggml_graph_n_nodes(graph) - nodes_before) + 16;
        block_bytes = std::max(block_bytes, (ggml_used_mem(ctx) - used_before) * 5 / 4);
        keep_block_output(b, x, i, n_blocks);
    }

    // 9. encoder output and prompt MLP
    if (!finish_encoder(ctx, graph, w, hp, x, b, kTag)) {
        return failed();
    }
    return b;
}

}  // namespace vocrit::parakeet
