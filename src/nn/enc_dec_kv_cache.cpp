/*
 * Allocates, resets and frees the key/value store of an encoder-decoder model, and builds the host
 * data and graph inputs that decode steps read. Both init functions check type and sizes, then go
 * through one allocator for four flat tensors; a batch only makes them n_batch times longer. For
 * batches, reuse_for_batch comes first and an init must follow when it returns false, because it
 * has then freed everything. Masks are half-precision values added to attention scores: zero
 * leaves a position visible, minus infinity removes it. For single runs, SingleStepFeed keeps its
 * mask on the host between tokens and uploads it whole at each step.
 */
#include "core/exec/memory_guard.h"
#include "nn/enc_dec_kv_cache.h"

#include <algorithm>

#include "core/backend/backend.h"
#include "core/base/log.h"

namespace vocrit::nn {
namespace {

const ggml_fp16_t k_f16_zero = 0x0000;
const ggml_fp16_t k_f16_neg_inf = 0xFC00;

// false (logged with the tag when `loud`) when the context or the buffer cannot be made; the
// record is then left empty.
bool make_tensors(EncDecKvCache & c, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, ggml_type type,
                  const char * tag, bool loud) {
    // The record must be empty on entry: ctx and buffer are overwritten below without being freed.
    ggml_init_params ip = {};
    // With no_alloc the context holds only tensor metadata, so room for four headers plus a little
    // slack is enough. A fifth tensor would need a larger size here.
    ip.mem_size = 4 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    c.ctx = ggml_init(ip);
    if (c.ctx == nullptr) {
        if (loud) log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: ggml_init failed", tag);
        return false;
    }
    c.self_k = ggml_new_tensor_1d(c.ctx, type, self_elems);
    c.self_v = ggml_new_tensor_1d(c.ctx, type, self_elems);
    c.cross_k = ggml_new_tensor_1d(c.ctx, type, cross_elems);
    c.cross_v = ggml_new_tensor_1d(c.ctx, type, cross_elems);
    ggml_set_name(c.self_k, "kv_self_k");
    ggml_set_name(c.self_v, "kv_self_v");
    ggml_set_name(c.cross_k, "kv_cross_k");
    ggml_set_name(c.cross_v, "kv_cross_v");
    c.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(c.ctx, backend) : nullptr;
    // A buffer that was allocated but fails buffer_fits is treated like a failed allocation and
    // has to be released too. The buffer goes before the context whose tensors point into it.
    if (c.buffer == nullptr || !buffer_fits(c.buffer)) {
        if (loud) log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: buffer alloc failed", tag);
        safe_buffer_free(c.buffer);
        c.buffer = nullptr;
        ggml_free(c.ctx);
        c.ctx = nullptr;
        c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(c.buffer, 0);
    c.cpu = computes_on_cpu(backend);
    return true;
}

bool sizes_ok(int n_ctx, int n_enc, int d_model, int n_layers, int n_batch) {
    return n_ctx > 0 && n_enc > 0 && d_model > 0 && n_layers > 0 && n_batch > 0;
}

}  // namespace

// Resets the record so that a later init can fill it; n_batch returns to 1, the single-run value.
// n_ctx and cpu keep their old values, so they mean nothing until the next init.
void EncDecKvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_past = 0;
    n_kv = 0;
    n_enc = 0;
    n_batch = 1;
    cross_ready = 0;
}

// True means the existing tensors were kept, zeroed and rewound, which saves an allocation. All
// three sizes must match exactly; a larger cache is not reused for a smaller batch.
bool EncDecKvCache::reuse_for_batch(int n, int n_enc_, int n_ctx_) {
    if (has_buffer() && n_batch == n && n_enc == n_enc_ && n_ctx == n_ctx_) {
        ggml_backend_buffer_clear(buffer, 0);
        n_past = 0;
        n_kv = 0;
        // The cross keys and values were just zeroed, so they must be computed again before
        // decoding.
        cross_ready = 0;
        return true;
    }
    free();
    return false;
}

bool init_enc_dec_cache(EncDecKvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                        ggml_type type, const char * tag, const char * type_note, bool log_size) {
    // Type and sizes are checked before c is touched, so a rejected call leaves the record as it
    // was.
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d%s", tag, static_cast<int>(type),
                type_note != nullptr ? type_note : "");
        return false;
    }
    if (!sizes_ok(n_ctx, n_enc, d_model, n_layers, 1)) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: invalid sizes (n_ctx=%d, n_enc=%d, d_model=%d, n_layers=%d)", tag,
                n_ctx, n_enc, d_model, n_layers);
        return false;
    }
    // Widening before the multiplication keeps large products out of 32-bit arithmetic. With
    // d_model 1024, 8 layers and n_ctx 1024, per_pos is 8192 and each self tensor has 8,388,608
    // elements, 16 MiB in F16.
    const int64_t per_pos = static_cast<int64_t>(d_model) * n_layers;
    if (!make_tensors(c, backend, per_pos * n_ctx, per_pos * n_enc, type, tag, true)) return false;
    c.n_ctx = n_ctx;
    c.n_enc = n_enc;
    c.n_past = 0;
    c.n_kv = 0;
    c.cross_ready = 0;
    if (log_size) {
        const double mib = static_cast<double>(ggml_nbytes(c.self_k) + ggml_nbytes(c.self_v) +
                                               ggml_nbytes(c.cross_k) + ggml_nbytes(c.cross_v)) /
                           (1024.0 * 1024.0);
        log_msg(VOCRIT_LOG_INFO,
                "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", tag,
                mib, ggml_type_name(type), n_ctx, n_layers, n_enc, n_layers);
    }
    return true;
}

bool init_enc_dec_cache_batched(EncDecKvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                                int n_layers, int n_batch, ggml_type type, const char * tag, const char * type_note,
                                bool log_size) {
    // A batch of one or less takes the single path. n_batch is set here because init_enc_dec_cache
    // does not write it.
    if (n_batch <= 1) {
        const bool ok = init_enc_dec_cache(c, backend, n_ctx, n_enc, d_model, n_layers, type, tag, type_note, log_size);
        c.n_batch = 1;
        return ok;
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
        return false;
    }
    // Bad sizes, and below a failed allocation, return false without a log line, unlike in the
    // single path.
    if (!sizes_ok(n_ctx, n_enc, d_model, n_layers, n_batch)) return false;
    const int64_t per_pos = static_cast<int64_t>(d_model) * n_layers * n_batch;
    if (!make_tensors(c, backend, per_pos * n_ctx, per_pos * n_enc, type, tag, false)) return false;
    c.n_ctx = n_ctx;
    c.n_enc = n_enc;
    c.n_past = 0;
    c.n_kv = 0;
    c.n_batch = n_batch;
    c.cross_ready = 0;
    return true;
}

// Packs the utterances into equal slabs of T_max * D floats, in batch order. With T_max 3 and D 2,
// utterance 1 starts at float 6; if it has two frames it fills 6 to 9, and 10 and 11 stay zero.
// frames[k] must not exceed one slab, or it would run into the next utterance.
std::vector<float> batched_encoder_input(const std::vector<std::vector<float>> & frames,
                                         const std::vector<char> & encoded, int T_max, int D) {
    const size_t slab = static_cast<size_t>(T_max) * static_cast<size_t>(D);
    std::vector<float> block(slab * encoded.size(), 0.0f);
    for (size_t k = 0; k < encoded.size(); ++k) {
        // A skipped utterance keeps its zero slab, so the later ones stay at their batch index.
        if (!encoded[k]) continue;
        std::copy(frames[k].begin(), frames[k].end(), block.begin() + static_cast<std::ptrdiff_t>(slab * k));
    }
    return block;
}

std::vector<ggml_fp16_t> batched_cross_mask(const std::vector<char> & encoded, const std::vector<int> & n_frames,
                                            int T_max) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_max) * encoded.size(), k_f16_neg_inf);
    for (size_t k = 0; k < encoded.size(); ++k) {
        // An utterance that was not encoded still gets one open position: a softmax over a row of
        // nothing but minus infinity gives NaN. With T_max 4, an encoded utterance of 2 frames
        // gets 0, 0, -inf, -inf and one not encoded gets 0, -inf, -inf, -inf.
        const int open = encoded[k] ? std::min(T_max, n_frames[k]) : 1;
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(T_max)), open, k_f16_zero);
    }
    return mask;
}

// Utterances lie along dimension 0 for token and position ids, dimension 1 for kv_idx and
// dimension 3 for the masks, so each one has its own cache row and its own mask row.
StepInputs batched_step_inputs(ggml_context * ctx, int n_kv, int n_enc, int n) {
    const auto input = [ctx](ggml_type type, int64_t n0, int64_t n1, int64_t n3, const char * name) {
        ggml_tensor * t = ggml_new_tensor_4d(ctx, type, n0, n1, 1, n3);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    StepInputs in;
    in.token_id = input(GGML_TYPE_I32, n, 1, 1, "step.token_ids");
    in.pos_id = input(GGML_TYPE_I32, n, 1, 1, "step.pos_ids");
    in.kv_idx = input(GGML_TYPE_I64, 1, n, 1, "step.kv_idx");
    in.mask = input(GGML_TYPE_F16, n_kv, 1, n, "step.self_mask");
    in.cross_mask = input(GGML_TYPE_F16, n_enc, 1, n, "step.cross_mask");
    // The output flag stops the graph allocator from reusing this tensor's memory for
    // intermediates, so a mask written once survives repeated computes of the same graph.
    ggml_set_output(in.cross_mask);
    return in;
}

// The one-token counterpart of batched_step_inputs. It creates no cross mask, since a lone
// utterance has no padding frames to hide.
StepInputs single_step_inputs(ggml_context * ctx, int n_kv) {
    const auto input = [ctx](ggml_type type, int64_t n0, const char * name) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, type, n0, 1);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    StepInputs in;
    in.token_id = input(GGML_TYPE_I32, 1, "step.token_id");
    in.pos_id = input(GGML_TYPE_I32, 1, "step.pos_id");
    in.kv_idx = input(GGML_TYPE_I64, 1, "step.kv_idx");
    in.mask = input(GGML_TYPE_F16, n_kv, "step.mask");
    return in;
}

// Opens the first n_open positions, those already in the cache, and leaves the rest of the window
// hidden.
SingleStepFeed::SingleStepFeed(int window, int n_open)
    : mask_(static_cast<size_t>(std::max(window, 0)), k_f16_neg_inf) {
    std::fill_n(mask_.begin(), std::clamp(n_open, 0, window), k_f16_zero);
}

// pos must lie in 0 .. window - 1, as it indexes the mask unchecked, and the window must equal the
// n_kv the graph inputs were made with.
void SingleStepFeed::feed(const StepInputs & in, int32_t token, int32_t pos) {
    // The index tensor is I64, so the 32-bit position is widened before its bytes are copied.
    const int64_t row = pos;
    // Opened positions stay open across calls. After a start with n_open 3, feeding position 3
    // leaves 0 to 3 visible, so the token also attends to itself.
    mask_[static_cast<size_t>(pos)] = k_f16_zero;
    ggml_backend_tensor_set(in.token_id, &token, 0, sizeof(token));
    ggml_backend_tensor_set(in.pos_id, &pos, 0, sizeof(pos));
    ggml_backend_tensor_set(in.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(in.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
}

// Gives the largest power of two that fits in n_ctx, capped at 64: 50 gives 32, 64 and above give
// 64. An n_ctx of zero or less gives 1.
int first_step_window(int n_ctx) {
    if (n_ctx >= 64) return 64;
    int w = 1;
    while (w * 2 <= n_ctx) w *= 2;
    return w;
}

}  // namespace vocrit::nn
