/*
 * Binds the network's tensors by name, type and shape, and fills them from the model file.
 * build_weights stores pointers to tensors of a metadata context in Weights, widen_q8_0_weights
 * turns that context's Q8_0 tensors into F16 ones, and stream_weights walks the context to read,
 * convert where needed and upload the data. Widening changes byte sizes, so it must come before
 * the tensors get their memory; streaming must come after, since an upload needs allocated
 * tensors. The type test in stream_weights ties the two together: it accepts an F16 tensor over
 * Q8_0 file data as a widened one.
 */
#include "arch/ecapa_tdnn/weights.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/model/weight_catalog.h"
#include "core/model/weights.h"
#include "ggml-backend.h"

namespace vocrit::ecapa_tdnn {
namespace {

constexpr const char * k_tag = "ecapa_tdnn";

using weights::matrix_types;
// Biases, batch-norm vectors and the filterbank must be F32, and convolution kernels may also be
// F16. Weights used as plain matrices take the wider matrix_types() list.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_f32_f16 = {GGML_TYPE_F32, GGML_TYPE_F16};

// Looks one tensor up into `slot`; false after find_tensor's message.
bool find(ggml_context * ctx, const std::string & name, const std::vector<ggml_type> & types,
          const std::vector<int64_t> & ne, ggml_tensor *& slot) {
    slot = weights::find_tensor(ctx, name.c_str(), types, ne, k_tag);
    return slot != nullptr;
}

// The bias and the folded batch norm of a layer with `out` channels.
bool find_bias_bn(ggml_context * ctx, const std::string & prefix, int64_t out, TdnnLayer & layer) {
    return find(ctx, prefix + ".bias", k_f32, {out}, layer.bias) &&
           find(ctx, prefix + ".bn.scale", k_f32, {out}, layer.bn_scale) &&
           find(ctx, prefix + ".bn.shift", k_f32, {out}, layer.bn_shift);
}

// Closes the file on every return path of stream_weights. unique_ptr does not call it for a null
// pointer, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};

// Testing data_offset first keeps the subtraction from wrapping, and the sum is formed only once
// it is known to fit. With a 32-bit off_t, data_offset 2147483000 leaves room for 647, so an
// offset of 1000 is refused. fseeko takes an off_t, which can be wider than the long of fseek.
bool seek_to(FILE * f, size_t data_offset, size_t offset) {
    const auto max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (data_offset > max_off || offset > max_off - data_offset) {
        return false;
    }
    return ::fseeko(f, static_cast<off_t>(data_offset + offset), SEEK_SET) == 0;
}

// The vector can stay longer than n after a larger tensor, so callers must pass their own counts
// along and not use size().
template <class V>
void grow(V & v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
}

// Q8_0 blocks → F32 → F16, in `parts` disjoint block ranges.
void convert_q8_0(const unsigned char * raw, size_t n_blocks, float * f32, ggml_fp16_t * f16) {
    // A Q8_0 block packs 32 values into 34 bytes, a half-precision scale and 32 signed bytes, so
    // source offsets count in block bytes and target offsets in elements.
    const ggml_type_traits * traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
    const size_t block = static_cast<size_t>(ggml_blck_size(GGML_TYPE_Q8_0));
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    // Threads are used only when each part gets about 64 blocks or more: 127 blocks stay on the
    // calling thread, 128 ask for 2 parts and 640 for 10, before the default thread count limits
    // them. The 1 << 20 bound keeps the cast to int in range.
    const int wanted = n_blocks >= 128 ? static_cast<int>(std::min<size_t>(n_blocks / 64, 1 << 20)) : 1;
    const int parts = std::max(1, std::min(wanted, default_n_threads(8)));
    auto convert_part = [&](int i) {
        // One part's end is the next part's start by the same formula, so the ranges cover all
        // blocks without overlap: 10 blocks in 3 parts give 0–3, 3–6 and 6–10. Cuts fall between
        // blocks because the values of a block share its scale.
        const size_t b0 = n_blocks * static_cast<size_t>(i) / static_cast<size_t>(parts);
        const size_t b1 = n_blocks * static_cast<size_t>(i + 1) / static_cast<size_t>(parts);
        if (b1 <= b0) {
            return;
        }
        const int64_t n = static_cast<int64_t>((b1 - b0) * block);
        // F32 is only the intermediate form. Each part writes its own element range of both shared
        // buffers, so no lock is needed.
        traits->to_float(raw + b0 * block_bytes, f32 + b0 * block, n);
        ggml_fp32_to_fp16_row(f32 + b0 * block, f16 + b0 * block, n);
    };
    if (parts == 1) {
        convert_part(0);
    } else {
        run_on_threads(parts, convert_part);
    }
}

}  // namespace

// The weight of a 1×1 layer is bound as a matrix with the input width in ne[0], the side that
// ggml_mul_mat matches against the data. After a failure, slots found earlier stay set.
vocrit_status load_tdnn(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t out, TdnnLayer & layer) {
    if (!find(ctx, prefix + ".weight", matrix_types(), {in, out}, layer.weight) ||
        !find_bias_bn(ctx, prefix, out, layer)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

// The expected shapes come from hp, so it must have passed its checks and carry n_classes. The
// first mismatch ends the function with w partly filled. w holds pointers into ctx, not copies, so
// ctx must outlive it.
vocrit_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const vocrit_status bad = VOCRIT_ERR_GGUF_LOAD;
    const int64_t mels = hp.n_mels;
    const int64_t cb = hp.block_channels();
    const int64_t cm = hp.mfa_channels();
    const int64_t cw = hp.chunk_width();
    const int64_t se = hp.se_channels;
    const int64_t att = hp.attention_channels;
    const int64_t emb = hp.embedding_dim;
    const int64_t hid = hp.classifier_hidden;
    const int64_t n = hp.n_classes;

    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 400 points give 201.
    if (!find(ctx, "frontend.mel_filterbank", k_f32, {hp.n_fft / 2 + 1, mels}, w.mel_filterbank)) return bad;
    // The kernel size is the last dimension, so the weights of one tap form a contiguous mels × cb
    // slice.
    if (!find(ctx, "blk.0.conv.weight", k_f32_f16, {mels, cb, hp.kernel_sizes[0]}, w.blk0_conv_weight) ||
        !find(ctx, "blk.0.conv.bias", k_f32, {cb}, w.blk0_conv_bias) ||
        !find(ctx, "blk.0.bn.scale", k_f32, {cb}, w.blk0_bn_scale) ||
        !find(ctx, "blk.0.bn.shift", k_f32, {cb}, w.blk0_bn_shift)) {
        return bad;
    }
    for (int b = 0; b < 3; ++b) {
        BlockWeights & bw = w.blocks[b];
        const std::string p = "blk." + std::to_string(b + 1);
        if (load_tdnn(ctx, p + ".tdnn1", cb, cb, bw.tdnn1) != VOCRIT_OK) return bad;
        // Seven convolutions serve eight chunks, because Res2Net passes one chunk on without a
        // convolution.
        for (int j = 0; j < k_res2net_scale - 1; ++j) {
            // blk.N.res2.J.conv.{weight,bias}, then blk.N.res2.J.bn.{scale,shift}.
            const std::string r = p + ".res2." + std::to_string(j);
            TdnnLayer & l = bw.res2[j];
            if (!find(ctx, r + ".conv.weight", k_f32_f16, {cw, cw, hp.kernel_sizes[b + 1]}, l.weight) ||
                !find(ctx, r + ".conv.bias", k_f32, {cw}, l.bias) ||
                !find(ctx, r + ".bn.scale", k_f32, {cw}, l.bn_scale) ||
                !find(ctx, r + ".bn.shift", k_f32, {cw}, l.bn_shift)) {
                return bad;
            }
        }
        if (load_tdnn(ctx, p + ".tdnn2", cb, cb, bw.tdnn2) != VOCRIT_OK) return bad;
        // The squeeze-excitation pair narrows cb channels to se and widens them back to cb, one
        // gate per channel. These layers have a bias but no batch norm.
        if (!find(ctx, p + ".se.c1.weight", matrix_types(), {cb, se}, bw.se_c1_weight) ||
            !find(ctx, p + ".se.c1.bias", k_f32, {se}, bw.se_c1_bias) ||
            !find(ctx, p + ".se.c2.weight", matrix_types(), {se, cb}, bw.se_c2_weight) ||
            !find(ctx, p + ".se.c2.bias", k_f32, {cb}, bw.se_c2_bias)) {
            return bad;
        }
    }
    // The chain stops at the first failed lookup, so only that one is reported. The aggregation
    // weight is held as three cb → cm matrices with one shared bias: adding their products equals
    // one product over the 3·cb concatenated channels. The attention input is split the same way
    // into x, mean and std. fc takes 2·cm inputs because the pooling gives a mean and a deviation
    // per channel.
    const bool ok =
        find(ctx, "mfa.w1.weight", matrix_types(), {cb, cm}, w.mfa_w1) &&
        find(ctx, "mfa.w2.weight", matrix_types(), {cb, cm}, w.mfa_w2) &&
        find(ctx, "mfa.w3.weight", matrix_types(), {cb, cm}, w.mfa_w3) &&
        find(ctx, "mfa.bias", k_f32, {cm}, w.mfa_bias) && find(ctx, "mfa.bn.scale", k_f32, {cm}, w.mfa_bn_scale) &&
        find(ctx, "mfa.bn.shift", k_f32, {cm}, w.mfa_bn_shift) &&
        find(ctx, "asp.tdnn.x.weight", matrix_types(), {cm, att}, w.asp_x_weight) &&
        find(ctx, "asp.tdnn.mean.weight", matrix_types(), {cm, att}, w.asp_mean_weight) &&
        find(ctx, "asp.tdnn.std.weight", matrix_types(), {cm, att}, w.asp_std_weight) &&
        find(ctx, "asp.tdnn.bias", k_f32, {att}, w.asp_bias) &&
        find(ctx, "asp.tdnn.bn.scale", k_f32, {att}, w.asp_bn_scale) &&
        find(ctx, "asp.tdnn.bn.shift", k_f32, {att}, w.asp_bn_shift) &&
        find(ctx, "asp.attn.weight", matrix_types(), {att, cm}, w.attn_weight) &&
        find(ctx, "asp.attn.bias", k_f32, {cm}, w.attn_bias) &&
        find(ctx, "fc.weight", matrix_types(), {2 * cm, emb}, w.fc_weight) &&
        find(ctx, "fc.bias", k_f32, {emb}, w.fc_bias) &&
        find(ctx, "cls.l1.weight", matrix_types(), {emb, hid}, w.cls_l1_weight) &&
        find(ctx, "cls.l1.bias", k_f32, {hid}, w.cls_l1_bias) &&
        find(ctx, "cls.out.weight", matrix_types(), {hid, n}, w.cls_out_weight) &&
        find(ctx, "cls.out.bias", k_f32, {n}, w.cls_out_bias);
    return ok ? VOCRIT_OK : bad;
}

// Changes metadata only and returns how many tensors it changed. The element counts stay, but the
// size grows: a 1024 × 128 tensor goes from 4096 blocks of 34 bytes, 139264 bytes, to 262144.
int widen_q8_0_weights(ggml_context * ctx) {
    int n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) {
            continue;
        }
        t->type = GGML_TYPE_F16;
        // ggml_nbytes works from the strides, so they must be rebuilt with the type. For 1024 ×
        // 128 they become 2, 2048, 262144 and 262144.
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0]);
        for (int i = 2; i < GGML_MAX_DIMS; ++i) {
            t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
        }
        ++n;
    }
    return n;
}

// The walk follows ctx, not the file, so file tensors that ctx lacks are ignored. On an error the
// tensors before the failing one are already uploaded, and the set must not be used.
vocrit_status stream_weights(const std::string & path, const gguf_context * gguf, ggml_context * ctx) {
    if (gguf == nullptr || ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen %s for tensor data", k_tag, path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    // Staging kept for the whole walk: grown as needed, never shrunk.
    std::vector<unsigned char> raw;
    std::vector<float> f32;
    std::vector<ggml_fp16_t> f16;

    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const char * name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", k_tag, name);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        // The one difference allowed between file and bound type. A Q8_0 tensor that was not
        // widened has equal types and is copied as it is.
        const bool widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (file_type != t->type && !widened) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s", k_tag, name,
                    ggml_type_name(file_type), ggml_type_name(t->type));
            return VOCRIT_ERR_GGUF_LOAD;
        }
        const size_t file_bytes = gguf_get_tensor_size(gguf, id);
        const size_t nbytes = ggml_nbytes(t);
        if (!widened && file_bytes != nbytes) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" size mismatch", k_tag, name);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        const int64_t n_elem = ggml_nelements(t);
        // Whole blocks are tested first because ggml_row_size expects them. The file size is then
        // compared with the Q8_0 size, as nbytes already describes the F16 form.
        if (widened && (n_elem % ggml_blck_size(GGML_TYPE_Q8_0) != 0 ||
                        file_bytes != ggml_row_size(GGML_TYPE_Q8_0, n_elem))) {
            log_msg(VOCRIT_LOG_ERROR, "%s: Q8_0 tensor \"%s\" size mismatch", k_tag, name);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        grow(raw, file_bytes);
        if (!seek_to(f.get(), data_offset, gguf_get_tensor_offset(gguf, id)) ||
            std::fread(raw.data(), 1, file_bytes, f.get()) != file_bytes) {
            log_msg(VOCRIT_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", k_tag, name, file_bytes);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // With equal types and sizes the file bytes are the tensor's bytes, so they are uploaded
        // without conversion.
        if (!widened) {
            ggml_backend_tensor_set(t, raw.data(), 0, nbytes);
            continue;
        }
        const size_t n = static_cast<size_t>(n_elem);
        grow(f32, n);
        grow(f16, n);
        // The division is exact after the block test above. The upload below takes the F16 size,
        // two bytes per element, and not the length of the staging vector.
        convert_q8_0(raw.data(), n / static_cast<size_t>(ggml_blck_size(GGML_TYPE_Q8_0)), f32.data(), f16.data());
        ggml_backend_tensor_set(t, f16.data(), 0, nbytes);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::ecapa_tdnn
