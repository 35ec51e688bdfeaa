/*
 * Sizes and tables that an encoder-decoder run derives from its hyper-parameters, plus two thin
 * wrappers that allocate the decoder cache. Apart from the cache the functions share no state, so
 * they can be called in any order.
 */
#include "nn/enc_dec/kv_cache.h"

#include <cmath>

namespace vocrit::enc_dec {

bool kv_cache_init(KvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers, ggml_type type,
                   const char * tag, const char * type_note) {
    // The final `true` asks for the size to be logged; the batched wrapper passes the same.
    return nn::init_enc_dec_cache(c, backend, n_ctx, n_enc, d_model, n_layers, type, tag, type_note, true);
}

bool kv_cache_init_batched(KvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                           int n_batch, ggml_type type, const char * tag, const char * type_note) {
    return nn::init_enc_dec_cache_batched(c, backend, n_ctx, n_enc, d_model, n_layers, n_batch, type, tag, type_note,
                                          true);
}

int32_t predict_t_enc(int n, int f) {
    if (n <= 0 || f <= 0) return 0;
    if (f == 1) return n;
    // A power of two has a single bit set, so f & (f - 1) is 0. For n = 1001 and f = 8, k is 3 and
    // the result is (1000 >> 3) + 1 = 126, where a plain division would give 125.
    if ((f & (f - 1)) == 0) {
        int k = 0;
        while ((1 << k) < f) ++k;
        return ((n - 1) >> k) + 1;
    }
    return n / f;
}

uint64_t max_audio_ms(int pos, int factor, int hop, int sample_rate) {
    if (pos <= 0 || factor <= 0 || hop <= 0 || sample_rate <= 0) return 0;
    // Multiplying before dividing keeps the fraction: 5000 positions, factor 8, hop 160 and 16000
    // Hz give 6400000000 / 16000 = 400000 ms. That product no longer fits 32 bits.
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
        // Positions fall from the first row to the last: R = 5 gives 2, 1, 0, -1, -2.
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
