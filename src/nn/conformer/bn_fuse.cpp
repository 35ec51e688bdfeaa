/*
 * Precomputes, for a list of blocks, the scale and shift that replace batch normalisation at run
 * time. Control runs in four passes: check the source tensors, declare the result tensors,
 * allocate them together in one backend buffer, then compute block by block in host memory and
 * upload. The caller's slot pointers and the two output handles are written last, so an early
 * return leaves them as they were.
 */
#include "nn/conformer/bn_fuse.h"

#include <cmath>
#include <utility>

#include "core/backend/backend.h"
#include "core/base/log.h"

namespace vocrit::conformer {

vocrit_status fuse_batch_norm_slots(ggml_backend_t backend, const std::vector<BatchNormSlot> & slots, int64_t C,
                                    const char * tag, ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out) {
    // Comes before the argument checks, so a model without batch norm may pass null handles; they
    // are left unwritten.
    if (slots.empty()) return VOCRIT_OK;
    if (backend == nullptr || ctx_out == nullptr || buf_out == nullptr || C < 1) return VOCRIT_ERR_INVALID_ARG;
    // Runs before anything is allocated, so these returns have nothing to release. A null buffer
    // means there is no data to read back yet.
    for (const BatchNormSlot & b : slots) {
        for (const ggml_tensor * t : {b.gamma, b.beta, b.mean, b.var}) {
            if (t == nullptr || t->buffer == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != C) {
                log_msg(VOCRIT_LOG_ERROR, "%s: batch-norm tensors missing or not loaded", tag);
                return VOCRIT_ERR_GGUF_LOAD;
            }
        }
    }
    ggml_init_params ip = {};
    // Three tensor headers per block: the two-row tensor and its two views. With no_alloc the
    // context holds headers alone, and the values live in the backend buffer.
    ip.mem_size = 3 * slots.size() * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> fused;
    for (size_t i = 0; i < slots.size(); ++i) {
        // The scale and the shift as the two rows of one tensor: a node that reads both takes
        // them as one operand.
        ggml_tensor * both = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, 2);
        ggml_tensor * scale = ggml_view_1d(ctx, both, C, 0);
        ggml_tensor * shift = ggml_view_1d(ctx, both, C, both->nb[1]);
        ggml_format_name(both, "enc.blocks.%zu.conv.bn.fused_scale_shift", i);
        ggml_format_name(scale, "enc.blocks.%zu.conv.bn.fused_scale", i);
        ggml_format_name(shift, "enc.blocks.%zu.conv.bn.fused_shift", i);
        fused.emplace_back(scale, shift);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        ggml_free(ctx);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t bytes = static_cast<size_t>(C) * sizeof(float);
    // Host copies are reused across blocks, since tensor data may sit in device memory.
    std::vector<float> gamma(C), beta(C), mean(C), var(C), scale(C), shift(C);
    for (size_t i = 0; i < slots.size(); ++i) {
        const BatchNormSlot & b = slots[i];
        ggml_backend_tensor_get(b.gamma, gamma.data(), 0, bytes);
        ggml_backend_tensor_get(b.beta, beta.data(), 0, bytes);
        ggml_backend_tensor_get(b.mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(b.var, var.data(), 0, bytes);
        for (int64_t c = 0; c < C; ++c) {
            // A negative (or NaN) variance would turn the whole channel into NaN silently.
            if (!(var[c] >= 0.0f)) {
                log_msg(VOCRIT_LOG_ERROR, "%s: enc.blocks.%zu.conv.bn.running_var[%lld] = %f is not a variance", tag, i,
                        static_cast<long long>(c), static_cast<double>(var[c]));
                // Earlier blocks may already be uploaded, so the whole buffer goes, not just this
                // block's part.
                safe_buffer_free(buf);
                ggml_free(ctx);
                return VOCRIT_ERR_GGUF_LOAD;
            }
            // With gamma 2, var 4, mean 3 and beta 0.5, scale is about 1 and shift about 0.5 - 3 =
            // -2.5.
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = std::fma(-mean[c], scale[c], beta[c]);
        }
        ggml_backend_tensor_set(fused[i].first, scale.data(), 0, bytes);
        ggml_backend_tensor_set(fused[i].second, shift.data(), 0, bytes);
    }
    // Reached once all blocks have passed, so no slot ever points into a freed buffer.
    for (size_t i = 0; i < slots.size(); ++i) {
        *slots[i].scale = fused[i].first;
        *slots[i].shift = fused[i].second;
    }
    *ctx_out = ctx;
    *buf_out = buf;
    return VOCRIT_OK;
}

}  // namespace vocrit::conformer
