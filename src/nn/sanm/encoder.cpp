/*
 * Chains SAN-M blocks into one ggml graph and binds the weights they read. A block's view is
 * filled by tensor name first; the encoder then threads a single tensor through the stages, each
 * taking the previous output. One StackBuilder serves the first block and both stacks, so the
 * block cost it measures carries over from one to the next. Any stage that cannot be built ends
 * the run with null, while the taps stored up to that point stay set.
 */
#include "nn/sanm/encoder.h"

#include "core/model/weight_catalog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "core/model/weights.h"
#include "nn/graph_room.h"

namespace vocrit::sanm {

namespace {

// Room asked for before the first block, before its cost is known; later blocks ask for what
// the one before them took, with a margin.
constexpr size_t kFirstBlockTensors = 512;
// Whatever the caller adds after the encoder (its head, the graph object) must still fit.
constexpr size_t kTailTensors = 64;

// Runs one stack, naming its first, middle and last outputs with `fmt` (one %d).
class StackBuilder {
public:
    StackBuilder(ggml_context * ctx, const char * tag) : ctx_(ctx), tag_(tag) {}

    // Compares the free bytes with the estimate for one block plus the tail reserve. Asking before
    // the nodes are made turns a full context into an error return here instead of a failure
    // inside ggml.
    bool room() const {
        if (nn::ctx_free_bytes(ctx_) < block_bytes_ + kTailTensors * ggml_tensor_overhead()) {
            log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small for %d SAN-M blocks", tag_, n_total_);
            return false;
        }
        return true;
    }

    // One block; x becomes null when it cannot be built.
    ggml_tensor * block(ggml_tensor * x, const SanmBlockView & v, const SanmBlockParams & p, bool projection) {
        if (!room()) {
            return nullptr;
        }
        const size_t before = ggml_used_mem(ctx_);
        ggml_tensor * y = projection ? sanm_block_projection(ctx_, x, v, p) : sanm_block_residual(ctx_, x, v, p);
        if (y == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: a SAN-M block rejected its geometry", tag_);
            return nullptr;
        }
        // The estimate can only grow: it starts at 512 tensor overheads and rises when 5/4 of a
        // block's measured use is larger. A block that took 800 overheads raises it to 1000, one
        // that took 200 leaves it at 512.
        block_bytes_ = std::max(block_bytes_, (ggml_used_mem(ctx_) - before) * 5 / 4);
        return y;
    }

    // Feeds each block's output to the next. With an empty list x comes back unchanged and the
    // three tap pointers are not written.
    ggml_tensor * stack(ggml_tensor * x, const std::vector<SanmBlockView> & blocks, const SanmBlockParams & p,
                        const char * fmt, ggml_tensor ** first, ggml_tensor ** mid, ggml_tensor ** last) {
        const int n = static_cast<int>(blocks.size());
        for (int i = 0; i < n && x != nullptr; ++i) {
            x = block(x, blocks[static_cast<size_t>(i)], p, false);
            if (x == nullptr) {
                return nullptr;
            }
            const bool is_first = i == 0;
            // One block can fill several taps: with n = 1 index 0 is first, middle and last, with
            // n = 2 index 1 is middle and last, and with n = 5 the middle is index 2.
            const bool is_mid = i == n / 2;
            const bool is_last = i == n - 1;
            if (is_first || is_mid || is_last) {
                char name[64];
                std::snprintf(name, sizeof name, fmt, i);
                debug::named_for_dump(x, name);
                if (is_first) *first = x;
                if (is_mid) *mid = x;
                if (is_last) *last = x;
            }
        }
        return x;
    }

    // Used only in the error text; it does not steer the loops.
    int n_total_ = 0;

private:
    ggml_context * ctx_;
    const char * tag_;
    size_t block_bytes_ = kFirstBlockTensors * ggml_tensor_overhead();
};

}  // namespace

ggml_tensor * sanm_encoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pe, const SanmEncoderView & view,
                           const SanmBlockParams & params, const char * tag, SanmEncoderTaps * taps) {
    SanmEncoderTaps local;
    SanmEncoderTaps & t = taps != nullptr ? *taps : local;
    // Cleared before the checks, so a struct reused from an earlier graph keeps no stale tensors
    // even when this call fails.
    t = SanmEncoderTaps{};
    if (ctx == nullptr || x == nullptr || params.d_model < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: SAN-M encoder without input", tag);
        return nullptr;
    }
    // ggml_add repeats its second operand over the batch, so pe must match width and length
    // exactly and have size 1 in the outer dimensions.
    if (pe != nullptr && (pe->ne[0] != x->ne[0] || pe->ne[1] != x->ne[1] || pe->ne[2] != 1 || pe->ne[3] != 1)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: position table [%lld, %lld] does not fit the input [%lld, %lld]", tag,
                static_cast<long long>(pe->ne[0]), static_cast<long long>(pe->ne[1]),
                static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]));
        return nullptr;
    }
    StackBuilder sb(ctx, tag);
    sb.n_total_ = 1 + static_cast<int>(view.encoders.size() + view.tp_encoders.size());
    // Checked before the scaling and position nodes; block() checks again for itself, since those
    // nodes have used some of the room.
    if (!sb.room()) {
        return nullptr;
    }

    ggml_tensor * h = ggml_scale(ctx, x, std::sqrt(static_cast<float>(params.d_model)));
    if (pe != nullptr) {
        h = ggml_add(ctx, h, pe);
    }
    t.embed = debug::named_for_dump(h, "enc.embed.out");

    h = sb.block(h, view.block0, params, true);
    if (h == nullptr) {
        return nullptr;
    }
    t.block0 = debug::named_for_dump(h, "enc.encoders0.0.out");

    h = sb.stack(h, view.encoders, params, "enc.encoders.%d.out", &t.enc_first, &t.enc_mid, &t.enc_last);
    if (h == nullptr) {
        return nullptr;
    }
    h = debug::named_for_dump(sv_layer_norm(ctx, h, view.after_norm_w, view.after_norm_b), "enc.after_norm.out");
    t.after_norm = h;

    // With no tp blocks h passes through unchanged, and the norm below is still applied to it.
    h = sb.stack(h, view.tp_encoders, params, "enc.tp_encoders.%d.out", &t.tp_first, &t.tp_mid, &t.tp_last);
    if (h == nullptr) {
        return nullptr;
    }
    h = debug::named_for_dump(sv_layer_norm(ctx, h, view.tp_norm_w, view.tp_norm_b), "enc.tp_norm.out");
    t.tp_norm = h;
    return h;
}

// Every tensor in the table is required here, biases included, although the graph builders accept
// some of them as null.
vocrit_status find_sanm_block(ggml_context * wctx, const std::string & prefix, int64_t d_in, int64_t d_model,
                              int64_t d_ff, int64_t kernel, const char * tag, SanmBlockView & out) {
    static const std::vector<ggml_type> k_vec = {GGML_TYPE_F32};
    static const std::vector<ggml_type> k_fsmn = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<ggml_type> & mat = weights::matrix_types();
    const int64_t i = d_in, o = d_model, f = d_ff, k = kernel;
    struct Entry {
        ggml_tensor ** slot;
        const char * suffix;
        const std::vector<ggml_type> * types;
        std::vector<int64_t> ne;
    };
    // Each row ties a slot in `out` to its name suffix, allowed types and exact shape. Only the
    // first norm and the qkv input side use d_in: with d_in 560 and d_model 512 the qkv matrix
    // must be [560, 1536].
    const Entry entries[] = {
        {&out.norm_attn_w, ".norm_attn.weight", &k_vec, {i}},
        {&out.norm_attn_b, ".norm_attn.bias", &k_vec, {i}},
        {&out.qkv_w, ".attn.qkv.weight", &mat, {i, 3 * o}},
        {&out.qkv_b, ".attn.qkv.bias", &k_vec, {3 * o}},
        {&out.out_w, ".attn.out.weight", &mat, {o, o}},
        {&out.out_b, ".attn.out.bias", &k_vec, {o}},
        {&out.fsmn_w, ".attn.fsmn.weight", &k_fsmn, {k, 1, o}},
        {&out.norm_ffn_w, ".norm_ffn.weight", &k_vec, {o}},
        {&out.norm_ffn_b, ".norm_ffn.bias", &k_vec, {o}},
        {&out.fc1_w, ".ffn.fc1.weight", &mat, {o, f}},
        {&out.fc1_b, ".ffn.fc1.bias", &k_vec, {f}},
        {&out.fc2_w, ".ffn.fc2.weight", &mat, {f, o}},
        {&out.fc2_b, ".ffn.fc2.bias", &k_vec, {o}},
    };
    for (const Entry & e : entries) {
        const std::string name = prefix + e.suffix;
        *e.slot = weights::find_tensor(wctx, name.c_str(), *e.types, e.ne, tag);
        // The slot is written before this test, so after a failure it is null, the earlier ones
        // stay bound and the later ones are untouched.
        if (*e.slot == nullptr) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::sanm
