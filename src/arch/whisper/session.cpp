// The whisper session: its own backend instances and scheduler, the compute context it
// reuses between graphs, the decoder cache and the encoder output holder.
//
// Cache layout (D = d_model, L = layers, B = streams; one position's D values contiguous):
//   single:  self  layer l at l*n_ctx*D, position p at +p*D;
//            cross layer l at l*n_cross_pad*D, frame t at +t*D (n_cross_pad: n_cross rounded
//            up to 256; the frames past n_cross are masked off by the graphs).
//   batched: self  layer l at l*n_ctx*B*D, stream b at +b*n_ctx*D, position p at +p*D;
//            cross layer l at l*n_cross*B*D, stream b at +b*n_cross*D, frame t at +t*D.
#include <limits>

#include "arch/whisper/whisper.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/memory_guard.h"

namespace vocrit::whisper {

namespace {

// Used for the cross part of the single-stream cache only; the batched cache keeps n_cross as it
// is.
constexpr int64_t k_cross_round = 256;

// Rounds up by integer division, for v >= 0 and m > 0. With v = 1500 and m = 256: (1500 + 255) /
// 256 is 6, times 256 gives 1536; an exact multiple such as 1536 stays unchanged.
int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// The four tensors of a cache: element counts computed in 64 bits and refused when ggml
// could not address them.
bool make_cache(WhisperKvCache & kv, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems,
                ggml_type type, const char * const names[4], const char * tag) {
    // An F32 element takes 4 bytes and an F16 element 2, so an element count within this limit
    // still fits int64 once turned into bytes.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 8;
    if (backend == nullptr || self_elems < 1 || cross_elems < 1 || self_elems > limit || cross_elems > limit) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid size (self %lld, cross %lld elements)", tag,
                static_cast<long long>(self_elems), static_cast<long long>(cross_elems));
        return false;
    }
    ggml_init_params ip = {};
    // Room for four tensor headers and a little spare. With no_alloc set, the context holds
    // descriptions only and the values live in the backend buffer allocated below.
    ip.mem_size = 4 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    kv.ctx = ggml_init(ip);
    if (kv.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_init failed", tag);
        return false;
    }
    // The order here must match the caller's names array, and the two self tensors must come
    // first: the loop gives indices 0 and 1 the self size and indices 2 and 3 the cross size.
    ggml_tensor ** slots[4] = {&kv.self_k, &kv.self_v, &kv.cross_k, &kv.cross_v};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = ggml_new_tensor_1d(kv.ctx, type, i < 2 ? self_elems : cross_elems);
        ggml_set_name(*slots[i], names[i]);
    }
    kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
    // On failure free() drops whatever was obtained so far, buffer and context alike, so the
    // caller gets back an empty cache.
    if (kv.buffer == nullptr || !buffer_fits(kv.buffer)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: buffer alloc failed", tag);
        kv.free();
        return false;
    }
    // A new backend buffer has no defined contents. Zeroing it gives the padding frames and the
    // positions not yet written a known value.
    ggml_backend_buffer_clear(kv.buffer, 0);
    return true;
}

}  // namespace

// Pointers are nulled and counters reset along with the memory, so the struct can be initialised
// again or freed twice. n_batch returns to 1, its single-stream default, not to 0.
void WhisperKvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_ctx = 0;
    n_batch = 1;
    n_filled = n_filled_mirror = 0;
    n_cross = n_cross_pad = 0;
    cross_ready = false;
    cpu = false;
}

void WhisperEncOut::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    tensor = nullptr;
    n_state = n_frames = 0;
}

// Self tensors hold n_layers * d_model * n_ctx elements, cross tensors use the padded frame count
// instead. With 4 layers, width 384, n_ctx 448 and n_cross 1500 that is 688128 and 2359296
// elements per tensor. An unsupported type is refused before the earlier cache is released; a bad
// size or a failed allocation is reported after it is gone.
bool kv_cache_init(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", static_cast<int>(type));
        return false;
    }
    // An earlier cache is released here, as the batched initialiser does.
    kv.free();
    const int64_t pad = round_up(n_cross, k_cross_round);
    const int64_t LD = static_cast<int64_t>(n_layers) * d_model;
    static const char * const names[4] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
    // The size tests short-circuit, so make_cache never runs with a non-positive n_ctx or n_cross.
    // The repeated test inside decides who logs: make_cache has already reported its own failures.
    if (n_ctx < 1 || n_cross < 1 || !make_cache(kv, backend, LD * n_ctx, LD * pad, type, names, "whisper kv_cache")) {
        if (n_ctx < 1 || n_cross < 1) {
            log_msg(VOCRIT_LOG_ERROR, "whisper kv_cache: invalid size (n_ctx=%d, n_cross=%d)", n_ctx, n_cross);
        }
        return false;
    }
    // Dimensions are recorded only after the allocation succeeded, so a failed call leaves n_ctx
    // at 0.
    kv.n_ctx = n_ctx;
    kv.n_cross = n_cross;
    kv.n_cross_pad = static_cast<int32_t>(pad);
    kv.n_batch = 1;
    kv.cpu = computes_on_cpu(backend);
    return true;
}

// All streams share the same four tensors, each sized for n_batch streams per layer. A batch of
// one goes to the single initialiser and therefore gets the padded cross layout, not the one
// described for batches.
bool kv_cache_init_batched(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, ggml_type type) {
    if (n_batch <= 1) {
        return kv_cache_init(kv, backend, n_ctx, n_cross, d_model, n_layers, type);
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    kv.free();
    const int64_t LDB = static_cast<int64_t>(n_layers) * d_model * n_batch;
    static const char * const names[4] = {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"};
    if (n_ctx < 1 || n_cross < 1 ||
        !make_cache(kv, backend, LDB * n_ctx, LDB * n_cross, type, names, "whisper kv_cache(batched)")) {
        if (n_ctx < 1 || n_cross < 1) {
            log_msg(VOCRIT_LOG_ERROR, "whisper kv_cache(batched): invalid size (n_ctx=%d, n_cross=%d)", n_ctx,
                    n_cross);
        }
        return false;
    }
    kv.n_ctx = n_ctx;
    kv.n_batch = n_batch;
    kv.n_cross = n_cross;
    // No padding here, so both fields are equal and n_cross_pad is the cross stride in frames in
    // either layout.
    kv.n_cross_pad = n_cross;
    kv.cpu = computes_on_cpu(backend);
    return true;
}

// The old holder is released before the arguments are checked, so a refused call leaves it empty
// too. Unlike the cache, the new buffer is not cleared: its contents are undefined until an
// encoder result is written.
bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int n_state, int n_frames) {
    out.free();
    if (backend == nullptr || n_state < 1 || n_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "whisper enc_out: invalid size (%d x %d)", n_state, n_frames);
        return false;
    }
    ggml_init_params ip = {};
    ip.mem_size = ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    out.ctx = ggml_init(ip);
    if (out.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, n_state, n_frames);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (out.buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    out.n_state = n_state;
    out.n_frames = n_frames;
    return true;
}

int kv_pad_self_attn(BackendKind kind, bool flash) { return kind == BackendKind::metal && flash ? 32 : 1; }

// An explicit precision wins over the weights; any value other than 1 or 2 falls through to them.
// A model without decoder blocks gets F16. Both possible results are types the cache initialisers
// accept.
ggml_type kv_cache_type(const WhisperModel & m, int32_t precision) {
    if (precision == 1) return GGML_TYPE_F32;
    if (precision == 2) return GGML_TYPE_F16;
    const auto & blocks = m.weights.dec_blocks;
    if (!blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32) {
        return GGML_TYPE_F32;
    }
    return GGML_TYPE_F16;
}

WhisperSession::WhisperSession() = default;

WhisperSession::~WhisperSession() {
    // The caches first; the scheduler, the compute context and the backends go with the session
    // core, in that order.
    kv.free();
    enc_out.free();
}

// With the recorded capacity at zero, the next request for a non-empty compute context creates a
// new one instead of resetting the old.
void WhisperSession::on_scratch_released() { compute_ctx_capacity = 0; }

vocrit_status ensure_session_backends(WhisperSession & s, const WhisperModel & m) {
    if (m.plan.backends.empty()) {
        log_msg(VOCRIT_LOG_ERROR, "whisper: the model has no compute backend");
        return VOCRIT_ERR_BACKEND;
    }
    return s.ensure_backends(m.plan, "whisper");
}

// Backends come first because the scheduler is built over their pointers. graph_size matters only
// to the call that creates the scheduler; later calls get the existing one whatever size they
// pass.
vocrit_status ensure_sched(WhisperSession & s, const WhisperModel & m, size_t graph_size) {
    vocrit_status st = ensure_session_backends(s, m);
    if (st != VOCRIT_OK) return st;
    if (s.sched == nullptr) {
        // The null argument selects each backend's default buffer type; the flags turn parallel
        // execution off and operation offload on.
        s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()), graph_size,
                                         false, true);
        if (s.sched == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
            return VOCRIT_ERR_BACKEND;
        }
        // The callback is attached at creation only, so it has to be set on the session before the
        // scheduler exists.
        if (s.eval_cb != nullptr) ggml_backend_sched_set_eval_callback(s.sched, s.eval_cb, s.eval_user);
    }
    return VOCRIT_OK;
}

vocrit_status ensure_compute_ctx(WhisperSession & s, size_t bytes) {
    // Resetting keeps the memory block but discards the objects in it, so tensors and graphs from
    // the previous use must not be touched afterwards. With a capacity of 1000 bytes, a request
    // for 800 reuses the context and one for 1200 replaces it.
    if (s.ctx != nullptr && s.compute_ctx_capacity >= bytes) {
        ggml_reset(s.ctx);
        return VOCRIT_OK;
    }
    if (s.ctx != nullptr) {
        ggml_free(s.ctx);
        s.ctx = nullptr;
    }
    // Cleared before the attempt, so a failed creation cannot leave a capacity that no context
    // backs.
    s.compute_ctx_capacity = 0;
    ggml_init_params ip = {};
    ip.mem_size = bytes;
    ip.no_alloc = true;
    s.ctx = ggml_init(ip);
    if (s.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: compute context of %zu bytes could not be created", bytes);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    s.compute_ctx_capacity = bytes;
    return VOCRIT_OK;
}

}  // namespace vocrit::whisper
