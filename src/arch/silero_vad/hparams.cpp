/*
 * Fills HParams from the model file's metadata and refuses geometry the network cannot run on.
 * read_hparams first copies the raw keys, then alternates checks and derivations so that each
 * derived size rests on fields already checked. A failed check logs its reason and returns
 * VOCRIT_ERR_GGUF_LOAD, with hp left partly filled.
 */
#include "arch/silero_vad/hparams.h"

#include <cstddef>
#include <vector>

#include "core/base/log.h"
#include "core/model/loader_kv.h"

namespace vocrit::silero_vad {
namespace {

constexpr const char * k_tag = "silero_vad";

// An int32 array key of exactly n elements.
vocrit_status read_i32_array(const gguf_context * gguf, const char * key, int32_t * dst, size_t n) {
    // The values pass through a temporary, so dst is written only when the length matches; a
    // longer array is refused, not cut.
    std::vector<int32_t> values;
    if (read_int32_array_kv(gguf, key, values) != KvResult::read || values.size() != n) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", k_tag, key, n);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    for (size_t i = 0; i < n; ++i) {
        dst[i] = values[i];
    }
    return VOCRIT_OK;
}

vocrit_status invalid(const char * reason) {
    log_msg(VOCRIT_LOG_ERROR, "%s: invalid hparams: %s", k_tag, reason);
    return VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace

vocrit_status read_hparams(const gguf_context * gguf, HParams & hp) {
    struct U32Key {
        const char * key;
        int32_t * field;
    };
    const U32Key u32_keys[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    for (const U32Key & k : u32_keys) {
        int v = 0;
        const vocrit_status st = read_required_u32_kv(gguf, k.key, k_tag, v);
        if (st != VOCRIT_OK) {
            return st;
        }
        *k.field = v;  // a value of 2^31 or more is negative here and fails its check below
    }
    vocrit_status st = read_i32_array(gguf, "stt.silero_vad.encoder_channels", hp.encoder_channels, 5);
    if (st != VOCRIT_OK) {
        return st;
    }
    st = read_i32_array(gguf, "stt.silero_vad.encoder_strides", hp.encoder_strides, 4);
    if (st != VOCRIT_OK) {
        return st;
    }

    if (hp.sample_rate != 16000) {
        return invalid("stt.frontend.sample_rate must be 16000");
    }
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft) {
        return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    }
    // These caps bound the sums below: a window has at most 32000 samples and stays under 64000
    // after padding, far from int32 overflow.
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
        hp.context_samples > hp.frame_samples) {
        return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    }
    hp.n_freq = hp.n_fft / 2 + 1;
    // Adding 8 to n_freq - 1 and clearing the low three bits rounds n_freq up: 129 bins give (128
    // + 8) & ~7 = 136, while 8 bins stay 8.
    hp.n_freq_pad = (hp.n_fft / 2 + 8) & ~7;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    // A reflection that leaves out the edge sample can mirror at most window_samples - 1 values,
    // hence the strict upper bound.
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples) {
        return invalid("reflect_pad must be in [0, context + frame)");
    }
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    // Keeps the numerator of n_steps[0] from going negative, so there is at least one STFT step.
    if (hp.padded_samples < hp.n_fft) {
        return invalid("padded frame shorter than n_fft");
    }
    // decode_block asserts that 4 * lstm_hidden divides into tiles of 32, which holds exactly for
    // multiples of 8.
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0) {
        return invalid("lstm_hidden must be a positive multiple of 8");
    }
    if (hp.encoder_channels[0] != hp.n_freq) {
        return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
    }
    // With 640 padded samples, n_fft 256 and hop 128 this is 384 / 128 + 1 = 4.
    hp.n_steps[0] = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    for (int k = 0; k < 4; ++k) {
        if (hp.encoder_channels[k + 1] < 1 || hp.encoder_channels[k + 1] > 4096 || hp.encoder_strides[k] < 1) {
            return invalid("encoder channels and strides must be positive");
        }
        // Steps divided by the stride, rounded up: strides 1, 2, 2, 1 turn 4 steps into 4, 2, 1
        // and 1.
        hp.n_steps[k + 1] = (hp.n_steps[k] - 1) / hp.encoder_strides[k] + 1;
    }
    // The decoder makes one LSTM step per frame, so each frame must arrive there as a single
    // column.
    if (hp.n_steps[4] != 1) {
        return invalid("the encoder must end on a single time step");
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::silero_vad
