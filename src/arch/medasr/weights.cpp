/*
 * Binds the tensors of a medasr file to the model's weight structure, checking names and shapes,
 * and then turns batch normalisation into plain scale and shift vectors. The work has two phases:
 * build_medasr_weights runs first and collects the raw batch-norm tensors in a separate list, and
 * fuse_batch_norm reads that list once the tensor data has been loaded. The list is the only link
 * between them, so it must hold one entry per layer. The folded vectors are kept in host memory by
 * the weights and not as tensors.
 */
#include "arch/medasr/weights.h"

#include "core/base/log.h"
#include "core/model/weight_catalog.h"
#include "ggml-backend.h"
#include "nn/conformer/bn_fold.h"

namespace vocrit::medasr {
namespace {

using weights::Catalog;

// Shapes are given in ggml order, fastest-running dimension first, so {D, F} takes D values in and
// gives F out. The batch-norm tensors go to `bn` instead of the block, because the graph uses just
// their folded form.
void find_block(Catalog & c, const MedAsrHParams & hp, int i, MedAsrBlock & b, RawBnTensors & bn) {
    const int64_t D = hp.hidden, F = hp.intermediate, K = hp.conv_kernel;
    b.norm_ff1 = c.vec({D}, "enc.blocks.%d.norm_ff1.weight", i);
    b.ff1_up = c.matrix({D, F}, "enc.blocks.%d.ff1_up.weight", i);
    b.ff1_down = c.matrix({F, D}, "enc.blocks.%d.ff1_down.weight", i);
    b.norm_attn = c.vec({D}, "enc.blocks.%d.norm_attn.weight", i);
    b.attn_q = c.matrix({D, D}, "enc.blocks.%d.attn_q.weight", i);
    b.attn_k = c.matrix({D, D}, "enc.blocks.%d.attn_k.weight", i);
    b.attn_v = c.matrix({D, D}, "enc.blocks.%d.attn_v.weight", i);
    b.attn_o = c.matrix({D, D}, "enc.blocks.%d.attn_o.weight", i);
    b.norm_conv = c.vec({D}, "enc.blocks.%d.norm_conv.weight", i);
    // Gives 2 * D channels, while the depthwise kernel below has D: the channel count is halved
    // between the two.
    b.conv_pointwise1 = c.kernel({1, D, 2 * D}, "enc.blocks.%d.conv_pointwise1.weight", i);
    b.conv_depthwise = c.kernel({K, 1, D}, "enc.blocks.%d.conv_depthwise.weight", i);
    b.conv_pointwise2 = c.kernel({1, D, D}, "enc.blocks.%d.conv_pointwise2.weight", i);
    c.norm(bn.gamma, bn.beta, D, "enc.blocks.%d.conv_bn", i);
    bn.running_mean = c.vec({D}, "enc.blocks.%d.conv_bn.running_mean", i);
    bn.running_var = c.vec({D}, "enc.blocks.%d.conv_bn.running_var", i);
    b.norm_ff2 = c.vec({D}, "enc.blocks.%d.norm_ff2.weight", i);
    b.ff2_up = c.matrix({D, F}, "enc.blocks.%d.ff2_up.weight", i);
    b.ff2_down = c.matrix({F, D}, "enc.blocks.%d.ff2_down.weight", i);
    b.norm_post = c.vec({D}, "enc.blocks.%d.norm_post.weight", i);
}

}  // namespace

vocrit_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w,
                                   std::vector<RawBnTensors> & raw_bn) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Catalog c(ctx, "medasr");
    const int64_t D = hp.hidden, S = hp.sub_kernel, R = hp.subsampling_channels, N = hp.num_mel_bins;
    const int64_t M = hp.num_mels, B = hp.n_fft / 2 + 1, V = hp.vocab_size;
    w.mel_filterbank = c.vec({M, B}, "frontend.mel_filterbank");
    w.window = c.vec({hp.win_length}, "frontend.window");
    c.linear(w.dense_0_w, w.dense_0_b, {N, D}, "enc.subsampling.dense_0");
    c.conv(w.conv_0_w, w.conv_0_b, {S, D, D}, "enc.subsampling.conv_0");
    c.conv(w.conv_1_w, w.conv_1_b, {S, D, R}, "enc.subsampling.conv_1");
    c.linear(w.dense_1_w, w.dense_1_b, {R, D}, "enc.subsampling.dense_1");
    // Grown entry by entry: a count the file does not back ends at its first missing tensor
    // instead of sizing vectors from it.
    w.blocks.clear();
    raw_bn.clear();
    for (int i = 0; i < hp.n_layers && c.ok; ++i) {
        // Both lists grow together, which keeps raw_bn[i] matched with blocks[i]. The references
        // are used only during this call, as the next growth may move the elements.
        find_block(c, hp, i, w.blocks.emplace_back(), raw_bn.emplace_back());
    }
    w.out_norm = c.vec({D}, "enc.out_norm.weight");
    c.conv(w.ctc_proj_w, w.ctc_proj_b, {1, D, V}, "ctc.proj");
    // Lookups are not checked one by one; a failure is kept in c.ok and reported here, so `w` may
    // be partly filled when this returns an error.
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status fuse_batch_norm(const MedAsrHParams & hp, MedAsrWeights & w, std::vector<RawBnTensors> & raw_bn) {
    if (hp.n_layers < 1 || hp.hidden < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Also stops a second call, because the list is emptied after a successful fold.
    if (raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
        log_msg(VOCRIT_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw_bn.size(),
                hp.n_layers);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t D = static_cast<size_t>(hp.hidden);
    w.bn_scale.assign(raw_bn.size(), std::vector<float>(D, 0.0f));
    w.bn_shift.assign(raw_bn.size(), std::vector<float>(D, 0.0f));
    std::vector<float> gamma(D), beta(D), mean(D), var(D);
    for (size_t i = 0; i < raw_bn.size(); ++i) {
        const RawBnTensors & bn = raw_bn[i];
        bool present = true;
        // Checked before any read: the copies below take exactly D floats from each tensor, which
        // needs a buffer, the F32 type and D elements.
        for (const ggml_tensor * t : {bn.gamma, bn.beta, bn.running_mean, bn.running_var}) {
            present = present && t != nullptr && t->buffer != nullptr && t->type == GGML_TYPE_F32 &&
                      ggml_nelements(t) == static_cast<int64_t>(D);
        }
        if (!present) {
            log_msg(VOCRIT_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %zu", i);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(bn.gamma, gamma.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(bn.beta, beta.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(bn.running_mean, mean.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(bn.running_var, var.data(), 0, D * sizeof(float));
        // A negative (or NaN) variance would turn the whole channel into NaN silently.
        const int64_t bad = conformer::fold_batch_norm(gamma.data(), beta.data(), mean.data(), var.data(),
                                                       static_cast<int64_t>(D), 1e-5f, w.bn_scale[i].data(),
                                                       w.bn_shift[i].data());
        if (bad >= 0) {
            log_msg(VOCRIT_LOG_ERROR, "medasr fuse_batch_norm: enc.blocks.%zu.conv_bn.running_var[%lld] = %f is not a "
                    "variance", i, static_cast<long long>(bad), static_cast<double>(var[static_cast<size_t>(bad)]));
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // Drops just the pointers; the tensors themselves belong to the ggml context.
    raw_bn.clear();
    return VOCRIT_OK;
}

}  // namespace vocrit::medasr
