/*
 * Named tensors in a ggml context are resolved into the pointer records that the diarizer's graphs
 * use. The encoder goes through PrefixedLookup, the projection, transformer blocks and heads
 * through head_tensor, and both check extents and type on the way. In each loader a shared ok flag
 * drops at the first failure, after which the remaining lookups return null without logging. A
 * record is therefore complete only when its loader returned VOCRIT_OK. The batch norm folding
 * works on encoder blocks that have already been loaded.
 */
#include "nn/diarizer/weights.h"

#include <string>

#include "core/base/log.h"
#include "core/model/weight_catalog.h"
#include "core/model/weights.h"

namespace vocrit::sortformer {
namespace {

constexpr const char * k_tag = "sortformer";

enum class Kind { matrix, kernel, vec };

// Turns a tensor's role into the list of ggml types accepted for it; vec is served by the default
// branch, so every path returns a list.
const std::vector<ggml_type> & types_of(Kind k) {
    switch (k) {
        case Kind::matrix: return weights::matrix_types();
        case Kind::kernel: return weights::kernel_types();
        default: return weights::vector_types();
    }
}

// Looks tensors up under a prefix (file data: names are built without fixed buffers); the
// first failure ends the lookups.
struct PrefixedLookup {
    ggml_context * ctx;
    std::string prefix;
    // Used as the format string with the full tensor name as its only argument, so it must hold
    // exactly one %s.
    const char * missing_fmt;
    bool ok = true;

    // Absent: the missing line. Present: the type and extents are checked (ggml asserts on a
    // misshaped weight, so nothing unchecked reaches a graph).
    ggml_tensor * get(const std::string & name, Kind kind, const std::vector<int64_t> & ne) {
        // Keeps the log to the first problem, since one broken file would otherwise produce an
        // error for each later name.
        if (!ok) return nullptr;
        const std::string full = prefix + name;
        // Absence is tested separately so that it is reported with missing_fmt; find_tensor then
        // deals only with tensors that exist.
        if (ggml_get_tensor(ctx, full.c_str()) == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, missing_fmt, full.c_str());
            ok = false;
            return nullptr;
        }
        ggml_tensor * t = weights::find_tensor(ctx, full.c_str(), types_of(kind), ne, k_tag);
        ok = t != nullptr;
        return t;
    }
};

// The head's shapes: the first two extents against the table (a one-dimensional entry has
// -1 as its second), then the remaining extents and the type.
ggml_tensor * head_tensor(ggml_context * ctx, const std::string & prefix, const std::string & name, Kind kind,
                          int64_t e0, int64_t e1, bool & ok) {
    // ok belongs to the caller and is shared by all of its lookups, so one failure turns the rest
    // into null results.
    if (!ok) return nullptr;
    const std::string full = prefix + name;
    ggml_tensor * t = ggml_get_tensor(ctx, full.c_str());
    if (t == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing tensor %s", k_tag, full.c_str());
        ok = false;
        return nullptr;
    }
    // ggml stores unused extents as 1, so a vector requested as (T, -1) must show up as [T, 1, 1,
    // 1].
    const bool one_d = e1 < 0;
    const int64_t have1 = t->ne[1];
    // A negative e0 leaves the first extent unchecked. The last two extents must be 1 for vectors
    // and matrices alike.
    if ((e0 >= 0 && t->ne[0] != e0) || (one_d ? have1 != 1 : (e1 >= 0 && have1 != e1)) || t->ne[2] != 1 ||
        t->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", k_tag,
                full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(e0), static_cast<long long>(e1));
        ok = false;
        return nullptr;
    }
    bool type_ok = false;
    for (ggml_type ty : types_of(kind)) {
        type_ok = type_ok || t->type == ty;
    }
    // Tested after the shape, so a tensor that is wrong in both ways is reported for its shape.
    if (!type_ok) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor %s has unsupported type %s", k_tag, full.c_str(),
                ggml_type_name(t->type));
        ok = false;
        return nullptr;
    }
    return t;
}

}  // namespace

// On failure w is left partly filled, with null for the tensor that failed and for those after it.
vocrit_status load_conformer_weights(ggml_context * ctx, const parakeet::ParakeetHParams & enc,
                                     parakeet::ParakeetWeights & w, const char * prefix) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    PrefixedLookup c{ctx, prefix != nullptr ? prefix : "", "sortformer: missing conformer tensor %s"};
    const int64_t S = enc.subsampling_channels;
    const int64_t D = enc.d_model;
    const int64_t F = enc.d_ff;
    // Kept at 1 or more because D is divided by it for the position biases.
    const int64_t H = enc.n_heads > 0 ? enc.n_heads : 1;
    const int64_t K = enc.conv_kernel;
    const int64_t M3 = parakeet::pre_encode_freq_size(enc);
    using K_ = Kind;
    // Extents are in ggml order, innermost first: kernel width, kernel height, input channels per
    // filter, filters. The 1 in third place makes conv.2 and conv.5 depthwise, while conv.3 and
    // conv.6 are 1x1 kernels that mix all S channels.
    w.pre_conv0_w = c.get("enc.pre_encode.conv.0.weight", K_::kernel, {3, 3, 1, S});
    w.pre_conv0_b = c.get("enc.pre_encode.conv.0.bias", K_::vec, {S});
    w.pre_conv2_w = c.get("enc.pre_encode.conv.2.weight", K_::kernel, {3, 3, 1, S});
    w.pre_conv2_b = c.get("enc.pre_encode.conv.2.bias", K_::vec, {S});
    w.pre_conv3_w = c.get("enc.pre_encode.conv.3.weight", K_::kernel, {1, 1, S, S});
    w.pre_conv3_b = c.get("enc.pre_encode.conv.3.bias", K_::vec, {S});
    w.pre_conv5_w = c.get("enc.pre_encode.conv.5.weight", K_::kernel, {3, 3, 1, S});
    w.pre_conv5_b = c.get("enc.pre_encode.conv.5.bias", K_::vec, {S});
    w.pre_conv6_w = c.get("enc.pre_encode.conv.6.weight", K_::kernel, {1, 1, S, S});
    w.pre_conv6_b = c.get("enc.pre_encode.conv.6.bias", K_::vec, {S});
    // The input width is the channel count times M3: 256 channels and an M3 of 10 would need 2560.
    // A model whose settings disagree with its file on either number fails here.
    w.pre_out_w = c.get("enc.pre_encode.out.weight", K_::matrix, {S * M3, D});
    w.pre_out_b = c.get("enc.pre_encode.out.bias", K_::vec, {D});

    // Sized only after the pre-encoder has loaded, and a negative layer count gives no blocks.
    // Assigning also discards the blocks of an earlier load.
    w.blocks.assign(static_cast<size_t>(c.ok ? std::max(enc.n_layers, 0) : 0), parakeet::ParakeetBlock{});
    for (size_t i = 0; i < w.blocks.size() && c.ok; ++i) {
        parakeet::ParakeetBlock & b = w.blocks[i];
        // Block 3 yields names such as "enc.blocks.3.norm_ff1.weight", and the lookup puts the
        // caller's prefix in front.
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        b.norm_ff1_w = c.get(p + "norm_ff1.weight", K_::vec, {D});
        b.norm_ff1_b = c.get(p + "norm_ff1.bias", K_::vec, {D});
        // Matrices are given as input width, then output width, so the feed-forward pair goes from
        // D to F and back to D.
        b.ff1_linear1_w = c.get(p + "ff1.linear1.weight", K_::matrix, {D, F});
        b.ff1_linear2_w = c.get(p + "ff1.linear2.weight", K_::matrix, {F, D});
        b.norm_attn_w = c.get(p + "norm_attn.weight", K_::vec, {D});
        b.norm_attn_b = c.get(p + "norm_attn.bias", K_::vec, {D});
        b.attn_q_w = c.get(p + "attn.linear_q.weight", K_::matrix, {D, D});
        b.attn_k_w = c.get(p + "attn.linear_k.weight", K_::matrix, {D, D});
        b.attn_v_w = c.get(p + "attn.linear_v.weight", K_::matrix, {D, D});
        b.attn_out_w = c.get(p + "attn.linear_out.weight", K_::matrix, {D, D});
        b.attn_pos_w = c.get(p + "attn.linear_pos.weight", K_::matrix, {D, D});
        // One row per attention head: a width of 512 with 8 heads needs [64, 8]. It has two
        // extents but is held to the vector types.
        b.pos_bias_u = c.get(p + "attn.pos_bias_u", K_::vec, {D / H, H});
        b.pos_bias_v = c.get(p + "attn.pos_bias_v", K_::vec, {D / H, H});
        b.norm_conv_w = c.get(p + "norm_conv.weight", K_::vec, {D});
        b.norm_conv_b = c.get(p + "norm_conv.bias", K_::vec, {D});
        // Produces 2 * D channels while the depthwise kernel below takes D; the gated linear unit
        // of a Conformer block halves them in between.
        b.conv_pw1_w = c.get(p + "conv.pointwise1.weight", K_::kernel, {1, D, 2 * D});
        b.conv_dw_w = c.get(p + "conv.depthwise.weight", K_::kernel, {K, 1, D});
        b.conv_pw2_w = c.get(p + "conv.pointwise2.weight", K_::kernel, {1, D, D});
        b.bn_w = c.get(p + "conv.bn.weight", K_::vec, {D});
        b.bn_b = c.get(p + "conv.bn.bias", K_::vec, {D});
        // The running mean and variance are loaded like weights because the batch norm folding
        // computes its scale and shift from them.
        b.bn_mean = c.get(p + "conv.bn.running_mean", K_::vec, {D});
        b.bn_var = c.get(p + "conv.bn.running_var", K_::vec, {D});
        b.norm_ff2_w = c.get(p + "norm_ff2.weight", K_::vec, {D});
        b.norm_ff2_b = c.get(p + "norm_ff2.bias", K_::vec, {D});
        b.ff2_linear1_w = c.get(p + "ff2.linear1.weight", K_::matrix, {D, F});
        b.ff2_linear2_w = c.get(p + "ff2.linear2.weight", K_::matrix, {F, D});
        b.norm_out_w = c.get(p + "norm_out.weight", K_::vec, {D});
        b.norm_out_b = c.get(p + "norm_out.bias", K_::vec, {D});
        // The biases use the same lookup as the weights, so a file without them fails to load
        // instead of running with null biases.
        b.ff1_linear1_b = c.get(p + "ff1.linear1.bias", K_::vec, {F});
        b.ff1_linear2_b = c.get(p + "ff1.linear2.bias", K_::vec, {D});
        b.attn_q_b = c.get(p + "attn.linear_q.bias", K_::vec, {D});
        b.attn_k_b = c.get(p + "attn.linear_k.bias", K_::vec, {D});
        b.attn_v_b = c.get(p + "attn.linear_v.bias", K_::vec, {D});
        b.attn_out_b = c.get(p + "attn.linear_out.bias", K_::vec, {D});
        b.conv_pw1_b = c.get(p + "conv.pointwise1.bias", K_::vec, {2 * D});
        b.conv_dw_b = c.get(p + "conv.depthwise.bias", K_::vec, {D});
        b.conv_pw2_b = c.get(p + "conv.pointwise2.bias", K_::vec, {D});
        b.ff2_linear1_b = c.get(p + "ff2.linear1.bias", K_::vec, {F});
        b.ff2_linear2_b = c.get(p + "ff2.linear2.bias", K_::vec, {D});
    }
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                       const char * prefix) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const std::string pre = prefix != nullptr ? prefix : "";
    const int64_t D = hp.enc_d_model, T = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    bool ok = true;
    // Binds the context, prefix and shared flag, so each line below states only a name, a role and
    // two extents.
    auto get = [&](const std::string & name, Kind kind, int64_t e0, int64_t e1) {
        return head_tensor(ctx, pre, name, kind, e0, e1, ok);
    };
    w.encoder_proj_w = get("diar.encoder_proj.weight", Kind::matrix, D, T);
    w.encoder_proj_b = get("diar.encoder_proj.bias", Kind::vec, T, -1);
    // Sized whatever the outcome so far, so after a failure the blocks may exist with null
    // members; the loop itself stops once ok has dropped.
    w.tf_blocks.assign(static_cast<size_t>(std::max(hp.tf_n_layers, 0)), SortformerTfBlock{});
    for (size_t i = 0; i < w.tf_blocks.size() && ok; ++i) {
        SortformerTfBlock & b = w.tf_blocks[i];
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        b.norm_1_w = get(p + "norm_1.weight", Kind::vec, T, -1);
        b.norm_1_b = get(p + "norm_1.bias", Kind::vec, T, -1);
        // Query, key, value and output maps are all square, so the head count cannot be checked
        // from these shapes.
        b.q_w = get(p + "attn.q.weight", Kind::matrix, T, T);
        b.q_b = get(p + "attn.q.bias", Kind::vec, T, -1);
        b.k_w = get(p + "attn.k.weight", Kind::matrix, T, T);
        b.k_b = get(p + "attn.k.bias", Kind::vec, T, -1);
        b.v_w = get(p + "attn.v.weight", Kind::matrix, T, T);
        b.v_b = get(p + "attn.v.bias", Kind::vec, T, -1);
        b.out_w = get(p + "attn.out.weight", Kind::matrix, T, T);
        b.out_b = get(p + "attn.out.bias", Kind::vec, T, -1);
        b.norm_2_w = get(p + "norm_2.weight", Kind::vec, T, -1);
        b.norm_2_b = get(p + "norm_2.bias", Kind::vec, T, -1);
        b.ff_in_w = get(p + "ff.in.weight", Kind::matrix, T, F);
        b.ff_in_b = get(p + "ff.in.bias", Kind::vec, F, -1);
        b.ff_out_w = get(p + "ff.out.weight", Kind::matrix, F, T);
        b.ff_out_b = get(p + "ff.out.bias", Kind::vec, T, -1);
    }
    w.fc1_w = get("diar.fc1.weight", Kind::matrix, T, T);
    w.fc1_b = get("diar.fc1.bias", Kind::vec, T, -1);
    // The output width is the speaker limit from the settings, which ties that number to the file.
    w.single_spk_head_w = get("diar.single_spk_head.weight", Kind::matrix, T, S);
    w.single_spk_head_b = get("diar.single_spk_head.bias", Kind::vec, S, -1);
    // Takes twice the transformer width, for example 384 for a width of 192. A file without it
    // fails to load even though the graphs do not use it.
    w.spk_head_w = get("diar.spk_head.weight", Kind::matrix, 2 * T, S);
    w.spk_head_b = get("diar.spk_head.bias", Kind::vec, S, -1);
    return ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

// Run it after load_conformer_weights has filled the blocks. At inference a batch norm is a fixed
// affine map, which is why it can be folded: leaving epsilon aside, weight 2, bias 1, mean 3 and
// variance 4 give scale 2 / 2 = 1 and shift 1 - 3 * 1 = -2.
vocrit_status fuse_conformer_bn_core(std::vector<parakeet::ParakeetBlock> & blocks, int64_t d_model,
                                     ggml_backend_t backend, ggml_context ** out_ctx, ggml_backend_buffer_t * out_buf) {
    return parakeet::fuse_block_batch_norm(blocks, d_model, backend, k_tag, out_ctx, out_buf);
}

}  // namespace vocrit::sortformer
