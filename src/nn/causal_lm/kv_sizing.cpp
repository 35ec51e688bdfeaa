// Cache capacities, the prefill chunk length, the prefill chunk masks and the whole-prompt causal mask.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/exec/env.h"
#include "core/base/log.h"
#include "nn/causal_lm/kv_cache.h"

namespace vocrit::causal_lm {
namespace {

constexpr int kDefaultChunk = 2048;
constexpr int kMaxChunk = 32768;
constexpr ggml_fp16_t kF16Zero = 0x0000;
// Bit pattern of negative infinity in half precision: added to a score before a soft-max, it
// leaves that column no weight.
constexpr ggml_fp16_t kF16NegInf = 0xFC00;

}  // namespace

int pick_kv_cache_context(int need, int max) {
    if (max <= 0) {
        return 0;
    }
    int64_t cap = 1024;
    if (need > 4096) {
        // Rounds up to a multiple of 4096: 5000 gives 9095 / 4096 = 2, so 8192. The 64-bit sum
        // cannot overflow for a need near the int limit.
        cap = ((int64_t) need + 4095) / 4096 * 4096;
    } else {
        while (cap < need) {
            cap *= 2;
        }
    }
    // When max wins, the result may be below need and no power of two: need 3000 with max 2500
    // gives 2500.
    return cap < max ? (int) cap : max;
}

int pow2_capacity(int need, int cap) {
    int64_t c = 1024;
    // The second bound ends the doubling at 2^30, which still fits an int.
    while (c < need && c < (int64_t) std::numeric_limits<int>::max() / 2) {
        c *= 2;
    }
    return (int) std::min<int64_t>(c, cap);
}

int prefill_chunk_size() {
    const char * text = env::str("VOCRIT_PREFILL_CHUNK");
    if (text == nullptr) {
        return kDefaultChunk;
    }
    const long long v = std::strtoll(text, nullptr, 10);
    // Text without leading digits parses as 0 and so takes the default here too.
    if (v < 1 || v > kMaxChunk) {
        log_msg(VOCRIT_LOG_WARN, "VOCRIT_PREFILL_CHUNK=%s out of range (1..%d) \xE2\x80\x94 using %d", text,
                kMaxChunk, kDefaultChunk);
        return kDefaultChunk;
    }
    return (int) v;
}

bool fill_prefill_chunk_mask(ggml_fp16_t * mask, int max_n_kv, int T_chunk, int n_past) {
    if (mask == nullptr || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 ||
        (int64_t) T_chunk + n_past > max_n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
                max_n_kv, T_chunk, n_past);
        return false;
    }
    for (int i = 0; i < T_chunk; ++i) {
        ggml_fp16_t * row = mask + (size_t) i * (size_t) max_n_kv;
        // With n_past = 4, row 1 opens 6 columns: four cached positions, row 0's and its own.
        const int open = n_past + i + 1;
        for (int c = 0; c < max_n_kv; ++c) {
            row[c] = c < open ? kF16Zero : kF16NegInf;
        }
    }
    return true;
}

std::vector<ggml_fp16_t> causal_mask(int T) {
    std::vector<ggml_fp16_t> m((size_t) T * (size_t) T);
    if (T > 0) fill_prefill_chunk_mask(m.data(), T, T, 0);
    return m;
}

}  // namespace vocrit::causal_lm
