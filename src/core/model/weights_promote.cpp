// F32 copies of F16 pointwise-convolution weights for the CPU backend, where F32 weights
// take the faster path.
#include <string>
#include <vector>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/model/weights.h"
#include "ggml-alloc.h"

namespace vocrit::load_common {

// Every error status is returned before the first slot is redirected, so a failed call leaves the
// model's weights on their sources and hands nothing out. A tensor listed in two slots gets two
// copies.
vocrit_status promote_to_f32(const BackendPlan & plan, const std::vector<ConvPwF32Slot> & slots,
                             const PromoteF32Options & opts, const char * tag, ggml_context ** out_ctx,
                             ggml_backend_buffer_t * out_buf) {
    // The out parameters are not touched on this path, so a caller that will free them later must
    // have set them to null beforehand. It also comes before their null check: a call with nothing
    // to do succeeds without them.
    if ((opts.cpu_only && plan.primary_kind != BackendKind::cpu) || plan.primary == nullptr || slots.empty()) {
        return VOCRIT_OK;
    }
    const char * t = tag != nullptr ? tag : "";
    if (out_ctx == nullptr || out_buf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The whole list is checked before anything is created, so one bad slot rejects all of them. A
    // view is judged by the buffer of the tensor it looks into.
    for (const ConvPwF32Slot & s : slots) {
        // Only allocated tensors of the announced type can be converted; anything else is the
        // caller's mistake.
        if (s.dest == nullptr || s.src == nullptr || s.src->type != opts.src_type || s.src->data == nullptr ||
            (s.src->view_src != nullptr ? s.src->view_src->buffer : s.src->buffer) == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: f32 promotion needs allocated %s source tensors", t,
                    ggml_type_name(opts.src_type));
            return VOCRIT_ERR_INVALID_ARG;
        }
    }

    ggml_init_params ip{};
    // With no_alloc the pool holds only tensor descriptions, so one overhead per copy is enough,
    // whatever the size of the weights: 3 slots take three overheads plus 256 spare bytes.
    ip.mem_size = slots.size() * ggml_tensor_overhead() + 256;
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> copies;
    copies.reserve(slots.size());
    for (const ConvPwF32Slot & s : slots) {
        ggml_tensor * c = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(s.src), s.src->ne);
        if (c == nullptr) {
            ggml_free(ctx);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        // Source and copy can share a name because the copies live in a context of their own.
        ggml_set_name(c, ggml_get_name(s.src));
        copies.push_back(c);
    }
    // The sources keep their memory, so both versions are held at once: 1000 F16 elements stay at
    // 2000 bytes and their copy adds 4000.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buf == nullptr) {
        if (opts.buffer_failed != nullptr) log_msg(VOCRIT_LOG_ERROR, "%s", opts.buffer_failed);
        ggml_free(ctx);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const ggml_type_traits * traits = ggml_get_type_traits(opts.src_type);
    // By now the buffer and the context exist, so both are given back here. The status is still OK
    // because no slot has changed and the model can run on its source tensors.
    if (traits == nullptr || traits->to_float == nullptr) {
        if (opts.no_conversion != nullptr) log_msg(VOCRIT_LOG_WARN, "%s", opts.no_conversion);
        safe_buffer_free(buf);
        ggml_free(ctx);
        return VOCRIT_OK;
    }

    // Both host buffers are reused from slot to slot and resized to the tensor at hand.
    std::vector<unsigned char> raw;
    std::vector<float> f32;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor * src = slots[i].src;
        const int64_t n = ggml_nelements(src);
        raw.resize(ggml_nbytes(src));
        f32.resize(static_cast<size_t>(n));
        // The data goes through host memory: read from the backend, convert, write back. For 1000
        // F16 elements, raw holds 2000 bytes and f32 holds 1000 floats, written as 4000 bytes.
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), f32.data(), n);
        ggml_backend_tensor_set(copies[i], f32.data(), 0, f32.size() * sizeof(float));
        *slots[i].dest = copies[i];
    }
    *out_ctx = ctx;
    *out_buf = buf;
    if (opts.done != nullptr) log_msg(VOCRIT_LOG_INFO, opts.done, slots.size());
    return VOCRIT_OK;
}

// Supplies the F16 settings and log lines for promote_to_f32, which does the work and decides
// whether the backend calls for it.
vocrit_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, const std::vector<ConvPwF32Slot> & slots,
                                                const char * tag, ggml_context ** out_ctx,
                                                ggml_backend_buffer_t * out_buf) {
    // opts keeps plain pointers into these strings, so they must live until promote_to_f32 has
    // returned.
    const std::string t = tag != nullptr ? tag : "";
    const std::string buffer_failed = t + ": conv_pw f32 promotion buffer alloc failed";
    const std::string no_conversion = t + ": no f16 to_float trait — skipping conv pw promotion";
    const std::string done = t + ": promoted %zu conv pointwise weights from F16 → F32 for CPU backend";
    PromoteF32Options opts;
    opts.src_type = GGML_TYPE_F16;
    opts.cpu_only = true;
    opts.buffer_failed = buffer_failed.c_str();
    opts.no_conversion = no_conversion.c_str();
    opts.done = done.c_str();
    // The same test as in promote_to_f32, made first so that the error line speaks of conv_pw. On
    // another backend a bad slot is let through, because the call below then returns without
    // looking at the slots.
    for (const ConvPwF32Slot & s : slots) {
        if (s.dest == nullptr || s.src == nullptr || s.src->type != GGML_TYPE_F16 || s.src->data == nullptr ||
            (s.src->view_src != nullptr ? s.src->view_src->buffer : s.src->buffer) == nullptr) {
            if (plan.primary_kind == BackendKind::cpu && plan.primary != nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "%s: conv_pw f32 promotion needs allocated F16 source tensors", t.c_str());
                return VOCRIT_ERR_INVALID_ARG;
            }
        }
    }
    return promote_to_f32(plan, slots, opts, tag, out_ctx, out_buf);
}

}  // namespace vocrit::load_common
