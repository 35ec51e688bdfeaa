#include "nn/enc_dec/kv_cache.h"

#include <cmath>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "nn/enc_dec_cache_tensors.h"

namespace vocrit::enc_dec {

void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_past = 0;
    n_written = 0;
    n_batch = 1;
    cross_ready = 0;
}

bool kv_cache_init(KvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers, ggml_type type,
                   const char * tag, const char * type_note) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d%s", tag, static_cast<int>(type),
                type_note != nullptr ? type_note : "");
        return false;
    }
    if (!nn::enc_dec_cache_sizes_ok(n_ctx, n_enc, d_model, n_layers, 1)) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: invalid sizes (n_ctx=%d, n_enc=%d, d_model=%d, n_layers=%d)", tag,
                n_ctx, n_enc, d_model, n_layers);
        return false;
    }
    const int64_t per_pos = static_cast<int64_t>(d_model) * n_layers;
    if (!nn::make_enc_dec_cache_tensors(c, backend, per_pos * n_ctx, per_pos * n_enc, type, tag, true)) {
        return false;
    }
    c.n_past = 0;
    c.n_written = 0;
    c.n_enc = n_enc;
    c.n_ctx = n_ctx;
    c.cross_ready = 0;
    const double mib = static_cast<double>(ggml_nbytes(c.self_k) + ggml_nbytes(c.self_v) + ggml_nbytes(c.cross_k) +
                                           ggml_nbytes(c.cross_v)) /
                       (1024.0 * 1024.0);
    log_msg(VOCRIT_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", tag, mib,
            ggml_type_name(type), n_ctx, n_layers, n_enc, n_layers);
    return true;
}

bool kv_cache_init_batched(KvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                           int n_batch, ggml_type type, const char * tag, const char * type_note) {
    if (n_batch <= 1) {
        const bool ok = kv_cache_init(c, backend, n_ctx, n_enc, d_model, n_layers, type, tag, type_note);
        c.n_batch = 1;
        return ok;
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
        return false;
    }
    if (!nn::enc_dec_cache_sizes_ok(n_ctx, n_enc, d_model, n_layers, n_batch)) {
        return false;
    }
    const int64_t per_pos = static_cast<int64_t>(d_model) * n_layers * n_batch;
    if (!nn::make_enc_dec_cache_tensors(c, backend, per_pos * n_ctx, per_pos * n_enc, type, tag, false)) {
        return false;
    }
    c.n_past = 0;
    c.n_written = 0;
    c.n_enc = n_enc;
    c.n_ctx = n_ctx;
    c.n_batch = n_batch;
    c.cross_ready = 0;
    return true;
}

int32_t predict_t_enc(int n, int f) {
    if (n <= 0 || f <= 0) return 0;
    if (f == 1) return n;
    if ((f & (f - 1)) == 0) {
        int k = 0;
        while ((1 << k) < f) ++k;
        return ((n - 1) >> k) + 1;
    }
    return n / f;
}

uint64_t max_audio_ms(int pos, int factor, int hop, int sample_rate) {
    if (pos <= 0 || factor <= 0 || hop <= 0 || sample_rate <= 0) return 0;
    return static_cast<uint64_t>(pos) * static_cast<uint64_t>(factor) * static_cast<uint64_t>(hop) * 1000u /
           static_cast<uint64_t>(sample_rate);
}

void fill_rel_pos_table(int R, int E, std::vector<float> & table, std::vector<float> & inv_freq) {
    if (R < 1 || E < 1) {
        table.clear();
        return;
    }
    const int half = E / 2;
    inv_freq.resize(static_cast<size_t>(half));
    const float neg_ln = -9.2103405f;  // -ln(10000) as f32
    for (int i = 0; i < half; ++i) {
        inv_freq[static_cast<size_t>(i)] = std::exp(neg_ln / static_cast<float>(E) * static_cast<float>(2 * i));
    }
    table.assign(static_cast<size_t>(R) * static_cast<size_t>(E), 0.0f);
    for (int r = 0; r < R; ++r) {
        const float q = static_cast<float>((R + 1) / 2 - 1 - r);
        float * row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(E);
        for (int i = 0; i < half; ++i) {
            const float a = q * inv_freq[static_cast<size_t>(i)];
            row[2 * i] = std::sin(a);
            row[2 * i + 1] = std::cos(a);
        }
    }
}

}  // namespace vocrit::enc_dec
