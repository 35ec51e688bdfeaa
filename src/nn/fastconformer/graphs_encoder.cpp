// The whole-utterance parakeet encoder graph.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/fastconformer/graphs.h"
#include "nn/fastconformer/graph_parts.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/block.h"
#include "nn/conformer/block_room.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/pos_table.h"
#include "nn/conformer/pre_encode.h"
#include "nn/kv_type.h"

namespace vocrit::parakeet {

namespace {

// Node capacity of the graph. The room check, the reserve held back during the block loop and the
// graph's creation all use it, so the space set aside matches the graph that is made last.
constexpr int kGraphNodes = 8192;
constexpr const char * kTag = "parakeet encoder";
// Tensor descriptions the builder may add before the blocks (inputs, pre-encoder, speaker
// kernels) and after them (prompt MLP); a first block is budgeted the same until measured.
constexpr size_t kFrontTensors = 256;
constexpr size_t kTailTensors = 64;
constexpr size_t kFirstBlockTensors = 1024;

// Block numbers from a list such as "0, 3\t5": decimal entries separated by spaces, tabs or
// commas; entries outside [0, n) are dropped; sorted, without duplicates.
std::vector<int> parse_block_list(const char * list, int n) {
    // With n = 4, "0, 3\t5" gives {0, 3}, because 5 is out of range. A null or empty list gives an
    // empty result.
    std::vector<int> out;
    if (list == nullptr) {
        return out;
    }
    const char * p = list;
    while (*p != '\0') {
        if (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
            continue;
        }
        char * end = nullptr;
        // strtol also takes a sign, so "2-3" reads as 2 and then -3, and the negative entry is
        // dropped below. A number too large for long is clamped to its limit and falls outside [0,
        // n) as well.
        const long v = std::strtol(p, &end, 10);
        if (end == p) {
            ++p;  // not a number: skip the character
            continue;
        }
        if (v >= 0 && v < n) {
            out.push_back(static_cast<int>(v));
        }
        p = end;
    }
    // The builder looks blocks up with std::binary_search, which needs this order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// What a block observer does with the stage outputs: block 0's are named, kept in the build
// and marked for dump; a listed block's (but "out") are named and appended to the captures.
struct StageObserver {
    EncoderBuild * build = nullptr;
    bool block0 = false;
    SubBlockSink sink;
    bool has_sink = false;

    // Static, so that it fits the observer's plain function pointer; the StageObserver itself
    // arrives through `user`. It runs during graph building and sees tensor handles, not computed
    // values.
    static void call(void * user, const char * tag, ggml_tensor * t) {
        auto * self = static_cast<StageObserver *>(user);
        if (t == nullptr || tag == nullptr) {
            return;
        }
        if (self->block0) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof(name), "enc.block.0.%s", tag);
            ggml_set_name(t, name);
            EncoderBuild & b = *self->build;
            // A tag outside the five below leaves slot null: the tensor is named but gets no field
            // in the build.
            ggml_tensor ** slot = nullptr;
            if (std::strcmp(tag, "after_ff1") == 0) {
                slot = &b.block0_after_ff1;
            } else if (std::strcmp(tag, "after_attn") == 0) {
                slot = &b.block0_after_attn;
            } else if (std::strcmp(tag, "after_conv") == 0) {
                slot = &b.block0_after_conv;
            } else if (std::strcmp(tag, "after_ff2") == 0) {
                slot = &b.block0_after_ff2;
            } else if (std::strcmp(tag, "out") == 0) {
                slot = &b.block0_out;
            }
            if (slot != nullptr) {
                *slot = debug::mark_tensor_for_dump(t);
            }
        }
        // This is not an else branch: when block 0 is listed too, its stages land in both places
        // and the name set here replaces the earlier one. "out" is left out, so it keeps
        // "enc.block.0.out".
        if (self->has_sink && self->sink.captures != nullptr && std::strcmp(tag, "out") != 0) {
            // Drops the "after_" prefix: "after_attn" of block 3 is captured as
            // "enc.block.3.attn".
            const char * stage = std::strncmp(tag, "after_", 6) == 0 ? tag + 6 : tag;
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof(name), "enc.block.%d.%s", self->sink.block, stage);
            ggml_set_name(t, name);
            self->sink.captures->emplace_back(name, t);
        }
    }
};

// Returning a fresh build, not the partly filled one, guarantees that every handle is null and
// ok() is false. Tensors already created stay in the caller's context.
EncoderBuild failed() { return EncoderBuild{}; }

}  // namespace

ggml_tensor * apply_spk_kernel_injection(ggml_context * ctx, ggml_tensor * x,
                                         const std::vector<ParakeetSpkKernel> & kernels, ggml_tensor * spk_mask,
                                         ggml_tensor * bg_mask) {
    if (ctx == nullptr || x == nullptr) {
        return nullptr;
    }
    const int64_t D = x->ne[0];
    auto is_matrix = [D](const ggml_tensor * t) { return t != nullptr && t->ne[0] == D && t->ne[1] == D; };
    // A null bias passes because biases are optional; the weight matrices are not.
    auto is_vector = [D](const ggml_tensor * t) { return t == nullptr || ggml_nelements(t) == D; };
    // Computes w3 · relu(w0 · in + b0) + b3, skipping a missing bias. Both matrices are D x D, so
    // the result can be added straight back to x.
    auto ff = [&](ggml_tensor * in, ggml_tensor * w0, ggml_tensor * b0, ggml_tensor * w3, ggml_tensor * b3) {
        ggml_tensor * h = ggml_mul_mat(ctx, w0, in);
        if (b0 != nullptr) {
            h = ggml_add(ctx, h, b0);
        }
        h = ggml_mul_mat(ctx, w3, ggml_relu(ctx, h));
        return b3 != nullptr ? ggml_add(ctx, h, b3) : h;
    };
    // Masking needs both inputs; with just one of them the kernels run as if there were none.
    const bool masked = spk_mask != nullptr && bg_mask != nullptr;
    // A [1, T] mask is broadcast over the D channels of each frame. ggml_mul asserts that the
    // shapes can repeat, so checking first turns a mismatch into a logged null return.
    if (masked && (!ggml_can_repeat(spk_mask, x) || !ggml_can_repeat(bg_mask, x))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: speaker masks do not cover the encoder frames", kTag);
        return nullptr;
    }
    for (const ParakeetSpkKernel & k : kernels) {
        // Kernels for other layers are passed over before any shape check, so their shapes cannot
        // fail the build.
        if (k.layer != 0) {
            continue;
        }
        if (!is_matrix(k.w0) || !is_matrix(k.w3) || !is_vector(k.b0) || !is_vector(k.b3) ||
            (k.has_bg && (!is_matrix(k.bg_w0) || !is_matrix(k.bg_w3) || !is_vector(k.bg_b0) || !is_vector(k.bg_b3)))) {
            log_msg(VOCRIT_LOG_ERROR, "%s: speaker kernel does not match d_model %lld", kTag,
                    static_cast<long long>(D));
            return nullptr;
        }
        // x is replaced at once, so the background kernel below and later kernels in the list work
        // on the sum, not on the original frames. The order of the list therefore matters.
        x = ggml_add(ctx, x, ff(masked ? ggml_mul(ctx, x, spk_mask) : x, k.w0, k.b0, k.w3, k.b3));
        if (!k.has_bg) {
            continue;
        }
        if (masked) {
            x = ggml_add(ctx, x, ff(ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
        } else {
            // The background kernel applied to zeros: one vector added to every frame.
            ggml_tensor * h = k.bg_b0 != nullptr ? ggml_relu(ctx, ggml_reshape_2d(ctx, k.bg_b0, D, 1))
                                                 : nullptr;
            // With zero input w0 drops out, leaving bg_w3 · relu(bg_b0) + bg_b3. Without bg_b0
            // just bg_b3 remains, and without either bias there is nothing to add and x is left as
            // it is.
            ggml_tensor * v = h != nullptr ? ggml_mul_mat(ctx, k.bg_w3, h) : nullptr;
            if (k.bg_b3 != nullptr) {
                v = v != nullptr ? ggml_add(ctx, v, k.bg_b3) : k.bg_b3;
            }
            if (v != nullptr) {
                x = ggml_add(ctx, x, v);
            }
        }
    }
    return x;
}

EncoderBuild build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int n_mel_frames, ggml_type kv_type, const char * backend_name,
                                 const BufferedStreamMaskOverride * override, int B, bool length_masks,
                                 bool multitalker_gather, int n_keep) {
    // 1. arguments
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return failed();
    }
    if (hp.subsampling_factor != 8) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return failed();
    }
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
                8);
        return failed();
    }
    const int64_t D = hp.d_model;
    if (D < 1 || hp.n_heads < 1 || D % hp.n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: d_model %d does not split into %d heads", hp.d_model,
                hp.n_heads);
        return failed();
    }

    // 2. batch and length masks
    if (B < 1) {
        B = 1;
    }
    // A single utterance has no padding against others in a batch, so it gets these masks only
    // with quorvel masking. Without length_masks none are built, whatever the batch size.
    const bool M = length_masks && (B > 1 || hp.quorvel_masking);
    // Counts the front tensors together with the tail and the graph object, which is created only
    // in step 14, so a context that is too small is refused before anything is added to it.
    if (!nn::ctx_has_room(ctx, kFrontTensors,
                              ggml_graph_overhead_custom(kGraphNodes, false) + kTailTensors * ggml_tensor_overhead())) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: graph context too small");
        return failed();
    }

    EncoderBuild b;

    // 3. features
    b.mel_in = nn::graph_input(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B, "mel.in");
    if (b.mel_in == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return failed();
    }
    debug::mark_tensor_for_dump(b.mel_in);

    // Convolution paths.
    const conformer::ConvPolicy policy =
        encoder_conv_policy(backend_name, hp.att_context_style == k_att_chunked_limited, hp.quorvel_masking);

    // 4. pre-encoder
    ggml_tensor * x = conformer::build_pre_encode(ctx, pre_encode_view(w), b.mel_in, policy, "enc.pre_encode",
                                                  "parakeet", M ? &b.pre_masks : nullptr);
    if (x == nullptr) {
        return failed();
    }
    b.pre_encode_out = debug::mark_tensor_for_dump(x);
    if (x->ne[0] != D) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: pre-encoder width %lld differs from d_model %d",
                static_cast<long long>(x->ne[0]), hp.d_model);
        return failed();
    }

    // 5. scaling
    if (hp.xscaling) {
        // For D = 1024 every value is multiplied by 32.
        x = conformer::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), "enc.pre_encode.xscaled");
    }

    // 6. kept frames of a multi-talker pass
    const bool gather = multitalker_gather && B < 2;
    // With n_keep below 1 all frames stay, but `gather` remains true and step 7 still creates the
    // speaker masks.
    if (gather && n_keep >= 1) {
        b.keep_in = nn::graph_input(ctx, GGML_TYPE_I32, n_keep, 1, 1, 1, "mt_keep.in");
        // Frames are the rows of this matrix, so the result holds the listed frames in list order.
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, x->ne[1]), b.keep_in);
        x = conformer::named(x, "enc.pre_encode.mt_gathered");
    }
    // Read after the gather: masks, positions and the attention geometry below are all sized by
    // the kept frames, so T equals n_keep when frames were gathered.
    const int64_t T = x->ne[1];

    // 7. speaker kernels
    if (hp.has_spk_kernel) {
        // Outside a multi-talker pass both masks stay null and the injection takes its unmasked
        // path.
        if (gather) {
            b.spk_mask_in = nn::graph_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "spk_mask.in");
            b.bg_mask_in = nn::graph_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "bg_mask.in");
        }
        x = apply_spk_kernel_injection(ctx, x, w.spk_kernels, b.spk_mask_in, b.bg_mask_in);
        if (x == nullptr) {
            return failed();
        }
        x = conformer::named(x, "enc.pre_encode.spk_injected");
    }

    // 8-13. conformer blocks
    const int n_blocks = static_cast<int>(w.blocks.size());
    // A model without blocks gets no position or attention inputs; x goes straight to the tail.
    if (n_blocks > 0) {
        // 9. attention geometry
        const int L = hp.att_context_left;
        const int R = hp.att_context_right;
        const int style = hp.att_context_style;
        const bool buffered = override != nullptr && style == k_att_chunked_limited_with_rc;
        // A chunked_limited_with_rc model without an override is not chunked here: it gets no
        // attention mask, and its position length follows from L and R alone.
        const bool use_chunk = style == k_att_chunked_limited || buffered;
        // A chunk rule that hides every key would turn each attention row into NaN.
        if (style == k_att_chunked_limited && !buffered && (R < 0 || L / (R + 1) < 0)) {
            // With R = 3, L = -4 gives -1 and is refused, while L = -1 truncates to 0 and passes,
            // leaving a query its own chunk. R is tested first, so R = -1 never reaches the
            // division by R + 1.
            log_msg(VOCRIT_LOG_ERROR,
                    "parakeet encoder: chunked_limited attention with context (%d, %d) hides every key", L, R);
            return failed();
        }
        if (buffered && (override->chunk < 1 || override->left < 0 || override->right < 0)) {
            log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: invalid buffered window (left %d, chunk %d, right %d)",
                    override->left, override->chunk, override->right);
            return failed();
        }
        // The keys one chunk can see: its own R + 1 frames and the whole chunks that fit in L. L =
        // 70 and R = 13 give 70 / 14 + 1 = 6 chunks, so W = 84. The negative-R value is never
        // used, since compact requires R >= 0.
        const int64_t W = R >= 0 ? static_cast<int64_t>(L / (R + 1) + 1) * (R + 1) : static_cast<int64_t>(R) + 1;
        // With W = 84 the compact form starts at T = 1009. There the full mask would hold
        // 1,018,081 values, and 73 windows of 84 x 14 hold 85,848.
        const bool compact =
            B <= 1 && style == k_att_chunked_limited && !M && L >= 0 && R >= 0 && T > 12 * W;
        int64_t P_len = 0;
        bool full_width = false;  // positions T - 1 down to 1 - T
        if (compact) {
            // Distances run from W - 1 (last query, oldest key) down to -R (first query, last
            // key). With W = 84 and R = 13 that is 83 down to -13, or 97 rows.
            P_len = W + R;
        } else if (use_chunk || L < 0 || R < 0) {
            P_len = 2 * T - 1;
            full_width = true;
        } else {
            // Attention limited to L frames back and R ahead needs one row per distance: 257 for L
            // = R = 128.
            P_len = static_cast<int64_t>(L) + R + 1;
        }
        // Full-width positions come from the model's projected table when it holds them.
        const bool from_table = full_width && conformer::pos_table_serves(w.pos_table, T);
        // When the table serves, pos_in stays null and each block takes its positions through
        // params instead, so the caller has no position input to fill.
        if (!from_table) {
            b.pos_in = debug::mark_tensor_for_dump(nn::graph_input(ctx, GGML_TYPE_F32, D, P_len, 1, 1, "pos_emb.in"));
        }

        // 10. chunked attention mask
        if (use_chunk) {
            if (compact) {
                // One row per query of a chunk, with the chunk count rounded up: T = 1009 and C =
                // 14 give 73 chunks, the last holding a single real frame.
                const int64_t C = R + 1;
                b.att_mask_in = nn::graph_input(ctx, GGML_TYPE_F32, W, C, 1, (T + C - 1) / C, "attn.chunked_mask.in");
            } else {
                b.att_mask_in = nn::graph_input(ctx, GGML_TYPE_F32, T, T, 1, 1, "attn.chunked_mask.in");
            }
        }
        b.att_mask_compact = compact;
        debug::mark_tensor_for_dump(b.att_mask_in);

        // 11. padding masks
        if (override != nullptr && override->valid_frames >= 0 && override->valid_frames < T) {
            b.conv_pad_mask =
                debug::mark_tensor_for_dump(nn::graph_input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in"));
        }
        // Both masks hold one row of T values per utterance; the batch sits on a different axis in
        // each, as the attention scores and the convolution features have different layouts.
        if (M) {
            b.key_pad_mask = nn::graph_input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
            b.conv_pad_mask = nn::graph_input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
        }

        // 12. parameters shared by every block
        conformer::BlockParams params;
        params.d_model = hp.d_model;
        params.n_heads = hp.n_heads;
        params.conv_kernel = hp.conv_kernel;
        params.flash_kv_type = static_cast<uint32_t>(kv_type);
        // Chunk windows keep flash attention whatever the size of the scores.
        params.use_flash =
            flash::attention_switch(backend_name, compact ? INT64_MAX : T * T * hp.n_heads * B);
        params.conv_policy = policy;
        params.att_left = L;
        params.att_right = R;
        params.att_mask_mode = use_chunk ? 1u : 0u;
        params.chunked_windows = compact;
        params.att_mask = b.att_mask_in;
        params.key_pad_mask = b.key_pad_mask;
        params.conv_pad_left = hp.conv_context_left;
        params.conv_pad_right = hp.conv_context_right;
        params.conv_time_mask = b.conv_pad_mask;
        params.conv_norm = hp.conv_norm_type == k_conv_norm_layer ? 1u : 0u;

        // 13. the blocks
        const bool all_blocks = debug::dump_all_blocks_requested();
        const std::vector<int> listed = parse_block_list(debug::dump_sub_blocks_spec(), n_blocks);
        // Space the blocks must leave free for the prompt MLP and the graph object. room.fits is
        // asked before each block, and begin and end bracket the block so that its use can be
        // measured.
        const size_t reserve =
            ggml_graph_overhead_custom(kGraphNodes, false) + kTailTensors * ggml_tensor_overhead();
        conformer::BlockRoom room(reserve, kFirstBlockTensors);
        b.block_outputs.reserve(static_cast<size_t>(n_blocks));
        for (int i = 0; i < n_blocks; ++i) {
            if (!room.fits(ctx)) {
                log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: graph context too small for %d blocks", n_blocks);
                return failed();
            }
            room.begin(ctx);
            // The observer holds a pointer to this local state, so it is valid only within the
            // current iteration.
            StageObserver state;
            state.build = &b;
            state.block0 = i == 0;
            state.has_sink = std::binary_search(listed.begin(), listed.end(), i);
            state.sink = SubBlockSink{i, &b.sub_block_captures};
            conformer::BlockObserver observer{&StageObserver::call, &state};
            const bool observed = state.block0 || state.has_sink;
            // Writes block i's own projected positions into the shared params, so it has to run
            // for every block and before that block is built.
            if (from_table && !conformer::take_table_positions(ctx, *w.pos_table, static_cast<size_t>(i), T, params)) {
                log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: block %d has no projected positions", i);
                return failed();
            }
            x = conformer::build_conformer_block(ctx, x, b.pos_in, block_view(w.blocks[static_cast<size_t>(i)]),
                                                 params, observed ? &observer : nullptr);
            if (x == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "parakeet encoder: block %d rejected its geometry", i);
                return failed();
            }
            room.end(ctx);
            if (all_blocks) {
                debug::mark_tensor_for_dump(x);
            }
            keep_block_output(b, x, i, n_blocks);
        }
    }

    // 14. the graph, encoder output and prompt MLP
    ggml_cgraph * graph = nn::new_graph_checked(ctx, kGraphNodes, kTag);
    // Creating the graph after the blocks uses the space held back for it. finish_encoder sets
    // output and graph as its last act, which is what makes ok() true.
    if (graph == nullptr || !finish_encoder(ctx, graph, w, hp, x, b, kTag)) {
        return failed();
    }
    return b;
}

}  // namespace vocrit::parakeet
