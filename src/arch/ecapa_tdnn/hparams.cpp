/*
 * Fills an HParams record from the key-value section of a model file and refuses the file when the
 * network code could not run its values. The path has two steps: read_keys copies the required
 * keys one after another and stops at the first failure, then check compares the values with fixed
 * limits and with each other. The order matters, because check indexes the per-stage arrays
 * without a bounds test and relies on their length having been enforced while reading. n_classes
 * is not set here, and build_weights needs it before it can bind the classifier.
 */
#include "arch/ecapa_tdnn/hparams.h"

#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "gguf.h"

namespace vocrit::ecapa_tdnn {
namespace {

constexpr const char * k_tag = "ecapa_tdnn";

// Leaves the enclosing function with the first status that is not VOCRIT_OK, so it fits only
// functions returning vocrit_status. The do/while wrapper makes each use a single statement, and
// the expression is evaluated once.
#define ECAPA_TRY(expr)                          \
    do {                                         \
        const vocrit_status st_ = (expr);        \
        if (st_ != VOCRIT_OK) return st_;        \
    } while (0)

// The order of the reads decides which error a broken file reports. Keys stored before the failing
// one stay in hp.
vocrit_status read_keys(const gguf_context * g, HParams & hp) {
    ECAPA_TRY(read_required_u32_kv(g, "stt.frontend.sample_rate", k_tag, hp.sample_rate));
    ECAPA_TRY(read_required_u32_kv(g, "stt.frontend.n_fft", k_tag, hp.n_fft));
    ECAPA_TRY(read_required_u32_kv(g, "stt.frontend.hop_length", k_tag, hp.hop_length));
    ECAPA_TRY(read_required_u32_kv(g, "stt.frontend.win_length", k_tag, hp.win_length));
    ECAPA_TRY(read_required_u32_kv(g, "stt.frontend.num_mels", k_tag, hp.n_mels));
    ECAPA_TRY(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.window));
    ECAPA_TRY(read_required_string_kv(g, "stt.frontend.pad_mode", k_tag, hp.pad_mode));
    ECAPA_TRY(read_required_f32_kv(g, "stt.frontend.log_clamp_min", k_tag, hp.log_clamp_min));
    ECAPA_TRY(read_required_f32_kv(g, "stt.frontend.top_db", k_tag, hp.top_db));
    ECAPA_TRY(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.normalize));
    // Each array must have exactly k_stages = 5 entries, because padding() and im2col_width()
    // index them directly.
    ECAPA_TRY(read_required_i32_array_kv(g, "stt.ecapa_tdnn.channels", k_stages, hp.channels));
    ECAPA_TRY(read_required_i32_array_kv(g, "stt.ecapa_tdnn.kernel_sizes", k_stages, hp.kernel_sizes));
    ECAPA_TRY(read_required_i32_array_kv(g, "stt.ecapa_tdnn.dilations", k_stages, hp.dilations));
    ECAPA_TRY(read_required_u32_kv(g, "stt.ecapa_tdnn.res2net_scale", k_tag, hp.res2net_scale));
    ECAPA_TRY(read_required_u32_kv(g, "stt.ecapa_tdnn.se_channels", k_tag, hp.se_channels));
    ECAPA_TRY(read_required_u32_kv(g, "stt.ecapa_tdnn.attention_channels", k_tag, hp.attention_channels));
    // The pooling clamps its variances from below by this epsilon before a square root: a
    // negative one would let a rounding-negative variance through to NaN logits.
    ECAPA_TRY(read_required_norm_eps_kv(g, "stt.ecapa_tdnn.asp_eps", k_tag, hp.asp_eps));
    ECAPA_TRY(read_required_u32_kv(g, "stt.ecapa_tdnn.embedding_dim", k_tag, hp.embedding_dim));
    ECAPA_TRY(read_required_u32_kv(g, "stt.ecapa_tdnn.classifier_hidden", k_tag, hp.classifier_hidden));
    ECAPA_TRY(read_required_f32_kv(g, "stt.ecapa_tdnn.classifier_leaky_slope", k_tag, hp.leaky_slope));
    return VOCRIT_OK;
}

// The value rules, in order; each failure is one error line and 4.
vocrit_status check(const HParams & hp) {
    const vocrit_status bad = VOCRIT_ERR_GGUF_LOAD;
    if (hp.sample_rate != 16000) {
        log_msg(VOCRIT_LOG_ERROR, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", k_tag,
                hp.sample_rate);
        return bad;
    }
    // Later sizes are derived from these, such as the n_fft / 2 + 1 filterbank bins and the K_0 ×
    // n_mels row width, so zero or less has to stop here.
    if (hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.n_mels < 1) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)", k_tag,
                hp.n_fft, hp.hop_length, hp.win_length, hp.n_mels);
        return bad;
    }
    if (hp.win_length > hp.n_fft) {
        log_msg(VOCRIT_LOG_ERROR, "%s: frontend win_length (%d) > n_fft (%d)", k_tag, hp.win_length, hp.n_fft);
        return bad;
    }
    // Exact, case-sensitive matches: one front-end variant is accepted, and another name is an
    // error instead of a run on features computed differently.
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean") {
        log_msg(VOCRIT_LOG_ERROR, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", k_tag,
                hp.window.c_str(), hp.pad_mode.c_str(), hp.normalize.c_str());
        return bad;
    }
    for (int s = 0; s < k_stages; ++s) {
        const int32_t k = hp.kernel_sizes[s];
        const int32_t d = hp.dilations[s];
        // An odd kernel makes (K − 1)·D even, so padding() divides exactly and T frames stay T
        // frames: K=3, D=4 gives P=4. With K=4, D=1 the half of 3 would truncate to 1, and T + 2 −
        // 3 would lose a frame.
        if (k < 1 || k % 2 == 0 || d < 1) {
            log_msg(VOCRIT_LOG_ERROR, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", k_tag, s,
                    k, d);
            return bad;
        }
    }
    // Stage 4 gets no reflect indices in langid_run, and build_weights binds its weights as plain
    // matrices without a kernel dimension, so only a 1×1 convolution fits.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", k_tag, hp.kernel_sizes[4],
                hp.dilations[4]);
        return bad;
    }
    // build_weights sizes all three blocks from block_channels(), which looks at channels[0]
    // alone.
    for (int i = 1; i <= 3; ++i) {
        if (hp.channels[i] != hp.channels[0]) {
            log_msg(VOCRIT_LOG_ERROR, "%s: channels[%d] = %d differs from channels[0] = %d", k_tag, i, hp.channels[i],
                    hp.channels[0]);
            return bad;
        }
    }
    // In 64 bits: 3 × channels[0] of a large file value must not wrap into a match.
    if (static_cast<int64_t>(hp.channels[4]) != 3 * static_cast<int64_t>(hp.channels[0])) {
        log_msg(VOCRIT_LOG_ERROR, "%s: MFA channels %d must equal %d x block channels %d", k_tag, hp.channels[4], 3,
                hp.channels[0]);
        return bad;
    }
    // The channels are split into eight equal chunks: 1024 gives a chunk width of 128, while 1020
    // would leave a remainder of 4 that chunk_width() drops. The test for < 1 is needed as well,
    // since 0 is divisible by 8 and meets the 3× rule when channels[4] is 0.
    if (hp.channels[0] < 1 || hp.res2net_scale != k_res2net_scale || hp.channels[0] % k_res2net_scale != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", k_tag,
                k_res2net_scale, hp.res2net_scale, hp.channels[0]);
        return bad;
    }

    // Widths that only the tensor shapes would check: a width of 0 passes a shape check
    // with empty tensors and leaves the network without a layer.
    const struct {
        const char * key;
        int32_t value;
    } widths[] = {
        {"stt.ecapa_tdnn.se_channels", hp.se_channels},
        {"stt.ecapa_tdnn.attention_channels", hp.attention_channels},
        {"stt.ecapa_tdnn.embedding_dim", hp.embedding_dim},
        {"stt.ecapa_tdnn.classifier_hidden", hp.classifier_hidden},
    };
    for (const auto & w : widths) {
        if (w.value < 1) {
            log_msg(VOCRIT_LOG_ERROR, "%s: %s must be at least 1 (got %d)", k_tag, w.key, w.value);
            return bad;
        }
    }
    const struct {
        const char * key;
        float value;
    } floats[] = {
        {"stt.frontend.log_clamp_min", hp.log_clamp_min},
        {"stt.frontend.top_db", hp.top_db},
        {"stt.ecapa_tdnn.classifier_leaky_slope", hp.leaky_slope},
    };
    // Only NaN and infinities are refused; sign and size are not restricted here.
    for (const auto & f : floats) {
        if (!std::isfinite(f.value)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: %s must be finite", k_tag, f.key);
            return bad;
        }
    }
    // Stage 4 is left out because k=1 gives it a padding of 0. padding() multiplies in 64 bits, so
    // even the largest 32-bit kernel and dilation reach this comparison without wrapping.
    for (int s = 0; s < 4; ++s) {
        if (hp.padding(s) > k_max_padding) {
            log_msg(VOCRIT_LOG_ERROR, "%s: stage %d reflect padding %lld (k=%d d=%d) is larger than %lld", k_tag, s,
                    static_cast<long long>(hp.padding(s)), hp.kernel_sizes[s], hp.dilations[s],
                    static_cast<long long>(k_max_padding));
            return bad;
        }
    }
    return VOCRIT_OK;
}

}  // namespace

// The values go to a local vector and are moved over only after the length test, so `out` keeps
// its old content on failure. A missing key and a wrong type share one message; a wrong length
// reports both counts.
vocrit_status read_required_i32_array_kv(const gguf_context * g, const char * key, size_t expected,
                                         std::vector<int32_t> & out) {
    std::vector<int32_t> values;
    if (read_int32_array_kv(g, key, values) != KvResult::read) {
        log_msg(VOCRIT_LOG_ERROR, "%s: required KV \"%s\" missing or not an int32 array", k_tag, key);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (values.size() != expected) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", k_tag, key, values.size(), expected);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = std::move(values);
    return VOCRIT_OK;
}

// After an error hp must not be used: it can hold just the keys before a failed read, or a
// complete set that check refused.
vocrit_status read_hparams(const gguf_context * g, HParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    ECAPA_TRY(read_keys(g, hp));
    return check(hp);
}

}  // namespace vocrit::ecapa_tdnn
