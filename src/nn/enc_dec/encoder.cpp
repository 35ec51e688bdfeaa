// The FastConformer encoder of canary and cohere_asr: subsampling front, conformer blocks with
// relative-position attention, and (when the model has one) the projection to the decoder width.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/block.h"
#include "nn/conformer/block_room.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/pos_table.h"
#include "nn/conformer/pre_encode.h"
#include "nn/enc_dec/graphs.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::enc_dec {
namespace {

// w·x + b (b optional) with 32-bit accumulation over F16 weights: one node on the CPU.
ggml_tensor * projected(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    nn::linear_parts p;
    p.adds[0] = {b, true};
    p.f32acc = true;
    return nn::linear(ctx, w, x, p);
}

// The same capacity sizes the room held back in the context and the graph made at the end, so both
// uses must go on sharing this constant.
constexpr int k_graph_nodes = 16384;
// Tensor descriptions before the blocks (inputs, subsampling front) and after them; the first
// block is budgeted this much until measured.
constexpr size_t k_front_tensors = 256;
constexpr size_t k_tail_tensors = 64;
constexpr size_t k_first_block_tensors = 1024;

// Returns the same tensor, so a tap adds no node. A second tap of one tensor overwrites its ggml
// name while the earlier record keeps the old one: canary's last block is renamed "enc.native",
// and then "enc.final" when there is no projection.
ggml_tensor * tap(std::vector<Tap> & taps, ggml_tensor * t, const std::string & name, const std::string & stage) {
    ggml_set_name(t, name.c_str());
    debug::mark_tensor_for_dump(t);
    taps.push_back({name, stage, t});
    return t;
}

}  // namespace

// The blocks' depthwise choice is settled first because the two fields after it depend on it. With
// a null backend the depthwise default is on for canary and off for cohere.
conformer::ConvPolicy encoder_conv_policy(Style style, const char * backend) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend);
    bool dw_default = true;
    if (style == Style::cohere) {
        // The null test must come first, as strstr needs a real string. The match is by
        // case-sensitive substring, so "Vulkan0" counts and "vulkan" does not.
        dw_default = backend != nullptr &&
                     (std::strstr(backend, "Vulkan") != nullptr || std::strstr(backend, "CUDA") != nullptr);
    }
    p.direct_dw = conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", dw_default);
    // Derived from the resolved value, not from the default, so switching direct depthwise off by
    // the environment also switches it off in the subsampling front.
    p.direct_dw_pre = style == Style::cohere && p.direct_dw;
    p.channels_inner = p.direct_dw && conformer::detect_channels_inner(backend);
    return p;
}

// Checks the settings, then chains the front, the blocks and the projection through x, and records
// the graph last. Each failure returns an empty record, but tensors already made stay in ctx, so a
// failed context should not be taken as unchanged.
EncoderGraph build_encoder_graph(ggml_context * ctx, const EncoderView & view, const EncoderSettings & st,
                                 int n_mel_frames) {
    const char * tag = st.tag;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", tag, static_cast<void *>(ctx),
                n_mel_frames);
        return EncoderGraph{};
    }
    if (st.subsampling_factor != 8 || st.num_mels != 128) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", tag,
                st.subsampling_factor, st.num_mels);
        return EncoderGraph{};
    }
    const int64_t E = st.d_model;
    // Both counts are tested before the remainder, which keeps a zero head count from dividing.
    // Width 1024 with 8 heads gives 128 per head.
    if (E < 1 || st.n_heads < 1 || E % st.n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: d_model %d does not split into %d heads", tag, st.d_model, st.n_heads);
        return EncoderGraph{};
    }
    // Room for the graph object and the closing tensors is set aside before anything is built; the
    // same reserve goes to the block budget, so the blocks cannot use it up.
    const size_t reserve = ggml_graph_overhead_custom(k_graph_nodes, false) + k_tail_tensors * ggml_tensor_overhead();
    if (!nn::ctx_has_room(ctx, k_front_tensors, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: graph context too small", tag);
        return EncoderGraph{};
    }
    char name[128];
    std::snprintf(name, sizeof(name), "%s encoder", tag);
    const std::string gtag = name;

    EncoderGraph g;
    // ggml puts the fastest-varying dimension first, so the frames of one mel band lie next to
    // each other in the input buffer.
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, 128, 1, 1);
    ggml_set_name(g.mel_in, "mel.in");
    ggml_set_input(g.mel_in);
    debug::mark_tensor_for_dump(g.mel_in);

    ggml_tensor * x = conformer::build_pre_encode(ctx, view.pre, g.mel_in, st.policy, "enc.pre_encode", tag, nullptr);
    if (x == nullptr) {
        return EncoderGraph{};
    }
    // The width is compared before the reshape below, because ggml asserts on a wrong element
    // count instead of returning an error.
    if (x->ne[0] != E) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: pre-encoder width %lld differs from d_model %d", tag,
                static_cast<long long>(x->ne[0]), st.d_model);
        return EncoderGraph{};
    }
    x = ggml_reshape_2d(ctx, x, E, x->ne[1] * x->ne[2]);
    tap(g.taps, x, "enc.pre_encode.out", "encoder.pre_encode");
    const int64_t T = x->ne[1];

    const int n_blocks = static_cast<int>(view.blocks.size());
    if (n_blocks > 0) {
        // Positions from the model's projected table when it holds them.
        const bool from_table = conformer::pos_table_serves(view.pos_table, T);
        // Exactly one source of positions is used: with the table, pos_in stays null and the
        // caller has no position input to fill. Otherwise 2T - 1 columns cover each offset between
        // two frames: T = 100 gives 199, from -99 to 99.
        if (!from_table) {
            g.pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, 2 * T - 1);
            ggml_set_name(g.pos_in, "pos_emb.in");
            ggml_set_input(g.pos_in);
            debug::mark_tensor_for_dump(g.pos_in);
        }

        conformer::BlockParams params;
        params.d_model = st.d_model;
        params.n_heads = st.n_heads;
        params.conv_kernel = st.conv_kernel;
        params.flash_kv_type = st.attn_type;
        // The size passed is the number of attention scores in one block, computed in 64 bits: 100
        // frames and 8 heads give 80,000. The answer holds for all blocks of this graph.
        params.use_flash = flash::attention_switch(st.backend_name, T * T * st.n_heads, st.flash);
        params.conv_policy = st.policy;
        params.att_left = -1;
        params.att_right = -1;
        params.conv_pad_left = -1;
        params.conv_pad_right = -1;
        params.conv_norm = 0;  // folded batch norm

        // Middle and last taps: canary names block n/2 (from 1) and the last; cohere block
        // n/2 - 1 (from 1) and the last when there are two or more.
        const int mid = st.style == Style::canary ? n_blocks / 2 : n_blocks / 2 - 1;
        conformer::BlockRoom room(reserve, k_first_block_tensors);
        for (int i = 0; i < n_blocks; ++i) {
            // Asked before the block is begun, so a short context ends in a logged failure instead
            // of running out halfway through a block. The begin and end calls must enclose all
            // tensors of the block for its measure to hold.
            if (!room.fits(ctx)) {
                log_msg(VOCRIT_LOG_ERROR, "%s encoder: graph context too small for %d blocks", tag, n_blocks);
                return EncoderGraph{};
            }
            room.begin(ctx);
            // Runs before the block is built, since on this path the positions reach it through
            // params and not through pos_in. The index matters because the table's projections
            // belong to particular blocks.
            if (from_table &&
                !conformer::take_table_positions(ctx, *view.pos_table, static_cast<size_t>(i), T, params)) {
                log_msg(VOCRIT_LOG_ERROR, "%s encoder: block %d has no projected positions", tag, i);
                return EncoderGraph{};
            }
            x = conformer::build_conformer_block(ctx, x, g.pos_in, view.blocks[static_cast<size_t>(i)], params,
                                                 nullptr);
            if (x == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "%s encoder: block %d rejected its geometry", tag, i);
                return EncoderGraph{};
            }
            room.end(ctx);
            // A block keeps both width and frame count, so T from the front serves throughout;
            // this gives the next block and the taps a plain [E, T] tensor.
            x = ggml_reshape_2d(ctx, x, E, T);
            const std::string bn = "enc.block." + std::to_string(i) + ".out";
            // Block 0 takes precedence, so no block is tapped twice here. With 24 blocks canary
            // taps 0, 12 and 23, cohere 0, 11 and 23; with two blocks both tap 0 and 1, cohere's
            // middle index being 0 and already taken.
            if (i == 0) {
                tap(g.taps, x, bn, "encoder.block0.out");
            } else if (st.style == Style::canary) {
                if (i == mid || i == n_blocks - 1) {
                    tap(g.taps, x, bn, "encoder.block" + std::to_string(i) + ".out");
                }
            } else if (i == mid) {
                tap(g.taps, x, bn, "encoder.block_mid.out");
            } else if (i == n_blocks - 1) {
                tap(g.taps, x, bn, "encoder.block_last.out");
            }
        }
    }

    // "enc.final" means different points in the two styles: after the projection for canary,
    // before it for cohere. Without projection weights, both taps of a style hold the same tensor
    // and the output keeps width E.
    if (st.style == Style::canary) {
        tap(g.taps, x, "enc.native", "encoder.native_out");
        if (view.proj_w != nullptr) {
            x = projected(ctx, view.proj_w, view.proj_b, x);
        }
        tap(g.taps, x, "enc.final", "encoder.final");
    } else {
        tap(g.taps, x, "enc.final", "encoder.final");
        if (view.proj_w != nullptr) {
            x = projected(ctx, view.proj_w, view.proj_b, x);
        }
        tap(g.taps, x, "enc_dec_proj.out", "encoder.enc_dec_proj");
    }
    // Marks the result so that ggml's graph allocator does not give its memory to another node
    // before the caller reads it.
    ggml_set_output(x);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_graph_nodes, gtag.c_str());
    if (gf == nullptr) {
        return EncoderGraph{};
    }
    // Expanding from x alone is enough: each tap lies on the chain leading to x, so it is already
    // among the graph's nodes.
    if (!nn::expand_checked(gf, {x}, gtag.c_str())) {
        return EncoderGraph{};
    }
    g.out = x;
    g.graph = gf;
    return g;
}

}  // namespace vocrit::enc_dec
