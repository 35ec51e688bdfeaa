/*
 * Loads a diarizer's hyper-parameters from GGUF metadata into one record and turns that record
 * into the settings other parts consume. Small typed getters look up a key, check its stored type
 * and write the field; the reader drives them from key-to-field tables, stops at the first failure
 * and finishes with checks across fields. The encoder record and the Mel settings are then
 * computed from the filled fields, so the reader has to succeed before either is asked for. The
 * front-end check is a separate call, and the reader does not make it.
 */
#include "nn/diarizer/hparams.h"

#include <cstdint>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
#include "gguf.h"

namespace vocrit::sortformer {
namespace {

constexpr const char * k_tag = "sortformer";

// The key's index, or -1 after the "missing" line.
int64_t find_key(const gguf_context * g, const char * key) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing KV %s", k_tag, key);
    }
    return id;
}

// ggml's getters abort on a type mismatch: a key stored with another type is refused first.
bool type_is(const gguf_context * g, int64_t id, gguf_type want, const char * key) {
    // The expected and stored type names both go into the log line. The id must come from a
    // successful lookup, which is why callers test id < 0 first and rely on || to skip this call
    // for a missing key.
    if (gguf_get_kv_type(g, id) != want) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV %s has type %s, expected %s", k_tag, key,
                gguf_type_name(gguf_get_kv_type(g, id)), gguf_type_name(want));
        return false;
    }
    return true;
}

// Writes out only on success; a missing key, another integer type (even a signed 32-bit one) or
// too large a value leaves the field as it was.
vocrit_status kv_u32(const gguf_context * g, const char * key, int32_t & out) {
    const int64_t id = find_key(g, key);
    if (id < 0 || !type_is(g, id, GGUF_TYPE_UINT32, key)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const uint32_t v = gguf_get_val_u32(g, id);
    // Compared while still unsigned: a value above the int32_t range, such as 4294967295, would
    // come out of the cast below as -1 and slip past an upper bound.
    if (v > k_max_u32_kv) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV %s = %u is out of range (at most %u)", k_tag, key, v, k_max_u32_kv);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = static_cast<int32_t>(v);
    return VOCRIT_OK;
}

vocrit_status kv_str(const gguf_context * g, const char * key, std::string & out) {
    const int64_t id = find_key(g, key);
    if (id < 0 || !type_is(g, id, GGUF_TYPE_STRING, key)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = gguf_get_val_str(g, id);
    return VOCRIT_OK;
}

// Accepts a 32-bit float only; a number stored as a 64-bit float or an integer is refused, not
// converted. The value itself is not range-checked here.
vocrit_status kv_f32(const gguf_context * g, const char * key, float & out) {
    const int64_t id = find_key(g, key);
    if (id < 0 || !type_is(g, id, GGUF_TYPE_FLOAT32, key)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = gguf_get_val_f32(g, id);
    return VOCRIT_OK;
}

// Sizes every graph and the cache arithmetic divide by or allocate with.
vocrit_status check_values(const SortformerHParams & hp) {
    struct Positive {
        const char * name;
        int32_t value;
    };
    // Names in this table appear in the error line without the "stt." prefixes, and the first
    // entry below 1 ends the check. A new field that later code divides by or sizes a tensor with
    // belongs here.
    const Positive sizes[] = {
        {"max_speakers", hp.max_speakers},
        {"frame_hop", hp.frame_hop},
        {"sample_rate", hp.sample_rate},
        {"encoder.n_layers", hp.enc_n_layers},
        {"encoder.d_model", hp.enc_d_model},
        {"encoder.n_heads", hp.enc_n_heads},
        {"encoder.d_ff", hp.enc_d_ff},
        {"encoder.conv_kernel", hp.enc_conv_kernel},
        {"encoder.subsampling_factor", hp.subsampling_factor},
        {"encoder.subsampling_channels", hp.subsampling_channels},
        {"transformer.n_layers", hp.tf_n_layers},
        {"transformer.d_model", hp.tf_d_model},
        {"transformer.d_ff", hp.tf_d_ff},
    };
    for (const Positive & p : sizes) {
        if (p.value < 1) {
            log_msg(VOCRIT_LOG_ERROR, "%s: %s must be positive, got %d", k_tag, p.name, p.value);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // Relies on the loop above having refused zero heads, since the remainder would otherwise
    // divide by zero. A width of 512 with 8 heads passes with 64 values per head; 512 with 6
    // leaves 2 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: enc_d_model %d not divisible by enc_n_heads %d", k_tag, hp.enc_d_model,
                hp.enc_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace

// Fields are written as their keys are read, so after a failure hp holds a mix of new values and
// old ones and should be discarded. A null context returns without a log line; hp.encoder is not
// touched here.
vocrit_status read_sortformer_hparams(const gguf_context * g, SortformerHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    struct U32Key {
        const char * key;
        int32_t * dst;
    };
    // Each row pairs a key with the address of its field, so adding an integer key means adding a
    // row. Row order decides which missing key is reported first.
    const U32Key first[] = {
        {"stt.sortformer.max_speakers", &hp.max_speakers},
        {"stt.sortformer.frame_hop", &hp.frame_hop},
        {"stt.sortformer.encoder.n_layers", &hp.enc_n_layers},
        {"stt.sortformer.encoder.d_model", &hp.enc_d_model},
        {"stt.sortformer.encoder.n_heads", &hp.enc_n_heads},
        {"stt.sortformer.encoder.d_ff", &hp.enc_d_ff},
        {"stt.sortformer.encoder.conv_kernel", &hp.enc_conv_kernel},
        {"stt.sortformer.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.sortformer.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.sortformer.encoder.feat_in", &hp.feat_in},
        {"stt.sortformer.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    vocrit_status st = VOCRIT_OK;
    for (const U32Key & k : first) {
        if ((st = kv_u32(g, k.key, *k.dst)) != VOCRIT_OK) return st;
    }
    if ((st = kv_str(g, "stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type)) != VOCRIT_OK) return st;
    const U32Key tf[] = {
        {"stt.sortformer.transformer.n_layers", &hp.tf_n_layers},
        {"stt.sortformer.transformer.d_model", &hp.tf_d_model},
        {"stt.sortformer.transformer.n_heads", &hp.tf_n_heads},
        {"stt.sortformer.transformer.d_ff", &hp.tf_d_ff},
    };
    for (const U32Key & k : tf) {
        if ((st = kv_u32(g, k.key, *k.dst)) != VOCRIT_OK) return st;
    }
    // Placed after both tables because it takes the two layer counts already stored in hp.
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.sortformer.encoder.n_layers", hp.enc_n_layers));
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.sortformer.transformer.n_layers", hp.tf_n_layers));
    if ((st = kv_str(g, "stt.sortformer.transformer.activation", hp.tf_activation)) != VOCRIT_OK) return st;
    {
        const char * key = "stt.sortformer.transformer.pre_ln";
        const int64_t id = gguf_find_key(g, key);
        // The one optional key: absence means false and is not logged, which is why gguf_find_key
        // is called directly instead of find_key. A key that is present with a type other than
        // bool is still an error.
        hp.tf_pre_ln = false;
        if (id >= 0) {
            if (!type_is(g, id, GGUF_TYPE_BOOL, key)) return VOCRIT_ERR_GGUF_LOAD;
            hp.tf_pre_ln = gguf_get_val_bool(g, id);
        }
    }
    const U32Key fe[] = {
        {"stt.frontend.num_mels", &hp.num_mels},       {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},             {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const U32Key & k : fe) {
        if ((st = kv_u32(g, k.key, *k.dst)) != VOCRIT_OK) return st;
    }
    if ((st = kv_str(g, "stt.frontend.window", hp.window)) != VOCRIT_OK) return st;
    if ((st = kv_str(g, "stt.frontend.normalize", hp.normalize)) != VOCRIT_OK) return st;
    if ((st = kv_f32(g, "stt.frontend.dither", hp.dither)) != VOCRIT_OK) return st;
    if ((st = kv_f32(g, "stt.frontend.pre_emphasis", hp.pre_emphasis)) != VOCRIT_OK) return st;
    const U32Key stream[] = {
        {"stt.sortformer.stream.chunk_len", &hp.stream_chunk_len},
        {"stt.sortformer.stream.spkcache_len", &hp.stream_spkcache_len},
        {"stt.sortformer.stream.fifo_len", &hp.stream_fifo_len},
        {"stt.sortformer.stream.spkcache_update_period", &hp.stream_spkcache_update_period},
    };
    for (const U32Key & k : stream) {
        if ((st = kv_u32(g, k.key, *k.dst)) != VOCRIT_OK) return st;
    }

    // The zero test comes first so that the remainder is never taken with a zero divisor. A width
    // of 192 with 8 heads gives 24 values per head and passes; tf_block repeats the same condition
    // when it builds the graph.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tf_d_model %d not divisible by tf_n_heads %d", k_tag, hp.tf_d_model,
                hp.tf_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // tf_block normalises after each residual addition, so weights trained for the other order
    // would load and run but give wrong probabilities. Refusing them here turns that into a load
    // error.
    if (hp.tf_pre_ln) {
        log_msg(VOCRIT_LOG_ERROR, "%s: pre_ln=true transformer not supported (post-LN only)", k_tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return check_values(hp);
}

// Copies the fields as they are now, so it has to run after the reader, and again if one of the
// copied fields changes. The record is built in a local and assigned whole, which replaces earlier
// contents of hp.encoder.
void derive_encoder_hparams(SortformerHParams & hp) {
    parakeet::ParakeetHParams e;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.enc_conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.subsampling_channels = hp.subsampling_channels;
    e.pos_emb_max_len = hp.pos_emb_max_len;
    // From here to the normalisation type the values are fixed, not read from the file; the -1
    // contexts mean no limit on either side. hp.conv_norm_type is not consulted.
    e.use_bias = true;
    e.xscaling = true;
    e.att_context_left = -1;
    e.att_context_right = -1;
    e.att_context_style = parakeet::k_att_regular;
    e.conv_context_left = -1;
    e.conv_context_right = -1;
    e.conv_norm_type = parakeet::k_conv_norm_batch;
    e.num_mels = hp.num_mels;
    e.sample_rate = hp.sample_rate;
    e.n_fft = hp.n_fft;
    e.win_length = hp.win_length;
    e.hop_length = hp.hop_length;
    e.normalize = hp.normalize;
    e.dither = hp.dither;
    e.pre_emphasis = hp.pre_emphasis;
    hp.encoder = e;
}

// Combines file values with constants. The frequency range, padding, window, log-Mel maximum and
// frame rounding are fixed here, so the window name read from the file has no effect on the
// result.
MelConfig diarizer_mel_config(const SortformerHParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.frames_ceil = true;
    return c;
}

// Builds the same settings the front-end is given and passes on the Mel code's own explanation in
// the log. Whatever status that check returns, callers see a GGUF load error, because the values
// came from the file.
vocrit_status check_diarizer_frontend(const SortformerHParams & hp) {
    std::string problem;
    if (check_mel_config(diarizer_mel_config(hp), &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable Mel front-end: %s", k_tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

double frame_ms(const SortformerHParams & hp) {
    // A hop of 1280 samples at 16000 Hz gives 80 ms. The multiplication is done in double, so a
    // large hop cannot overflow, and a record that has not been filled yields 0 instead of a
    // division by zero.
    return hp.sample_rate > 0 ? static_cast<double>(hp.frame_hop) * 1000.0 / hp.sample_rate : 0.0;
}

}  // namespace vocrit::sortformer
