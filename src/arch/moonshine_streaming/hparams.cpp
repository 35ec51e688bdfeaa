/*
 * Reads a GGUF model's hyperparameters into one record, rejects those the model code can't run,
 * and derives audio limits and encoder frame counts from the result. Loading takes two ordered
 * passes: the first copies keys and fills in defaults, some taken from values read just before;
 * the second checks the fields against each other, then caps the attention windows. The first
 * failure ends the load with a status code, leaving the record partly filled. The two calculations
 * at the end need only a few fields and return fallbacks when those are not positive.
 */
#include "arch/moonshine_streaming/hparams.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "nn/moonshine/graph_parts.h"
#include "nn/moonshine/keys.h"

namespace vocrit::moonshine_streaming {
namespace {

constexpr const char * k_tag = "moonshine_streaming";
constexpr const char * k_p = "stt.moonshine_streaming.";

// Encoder and decoder graphs are made with fixed room; a block costs well under 64 nodes.
constexpr int k_max_layers = 64;

// Returns a temporary, so the pointer from c_str() is good only until the end of the full
// expression that calls this. Use it directly as a call argument and never store it.
std::string key(const char * k) { return std::string(k_p) + k; }

// Order matters here: a default naming another hp field takes whatever that field holds at that
// moment, so the source key must be read first. Values are not judged here, apart from what the
// readers themselves reject.
vocrit_status read_keys(const gguf_context * g, MoonshineStreamingHParams & hp) {
    vocrit_status st;
// These macros rely on the local names g and st and return from the enclosing function on failure,
// so they work only inside this body and are undefined at its end.
#define REQ_U32(k, field) \
    if ((st = read_required_u32_kv(g, key(k).c_str(), k_tag, field)) != VOCRIT_OK) return st;
#define REQ_F32(k, field) \
    if ((st = read_required_f32_kv(g, key(k).c_str(), k_tag, field)) != VOCRIT_OK) return st;
#define REQ_STR(k, field) \
    if ((st = read_required_string_kv(g, key(k).c_str(), k_tag, field)) != VOCRIT_OK) return st;
#define OPT_U32(k, def, field) \
    if ((st = moonshine::read_optional_u32_kv(g, key(k).c_str(), def, field, k_tag)) != VOCRIT_OK) return st;
#define OPT_F32(k, def, field) \
    if ((st = moonshine::read_optional_f32_kv(g, key(k).c_str(), def, field, k_tag)) != VOCRIT_OK) return st;
// Unlike its siblings, this one takes the complete key, because the capability flags live outside
// the model's own prefix. Prefixed flags must be wrapped in key() by the caller.
#define OPT_BOOL(k, def, field) \
    if ((st = read_optional_bool_kv(g, k, k_tag, def, field)) != VOCRIT_OK) return st;

    REQ_U32("encoder.n_layers", hp.enc_n_layers);
    REQ_U32("encoder.d_model", hp.enc_d_model);
    REQ_U32("encoder.n_heads", hp.enc_n_heads);
    // Without its own key, the number of key/value heads equals the number of query heads just
    // read, which means plain multi-head attention with no sharing.
    OPT_U32("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
    REQ_U32("encoder.head_dim", hp.enc_head_dim);
    REQ_U32("encoder.ffn_dim", hp.enc_ffn_dim);
    REQ_STR("encoder.activation", hp.enc_activation);
    REQ_F32("encoder.frame_ms", hp.frame_ms);
    REQ_U32("encoder.frame_len", hp.frame_len);
    if ((st = moonshine::read_required_u32_array_kv(g, key("encoder.sliding_windows").c_str(), hp.sliding_windows,
                                                    k_tag)) != VOCRIT_OK) {
        return st;
    }
    REQ_U32("decoder.n_layers", hp.dec_n_layers);
    REQ_U32("decoder.d_model", hp.dec_d_model);
    REQ_U32("decoder.n_heads", hp.dec_n_heads);
    OPT_U32("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
    REQ_U32("decoder.head_dim", hp.dec_head_dim);
    REQ_U32("decoder.ffn_dim", hp.dec_ffn_dim);
    REQ_STR("decoder.activation", hp.dec_activation);
    REQ_U32("decoder.vocab_size", hp.vocab_size);
    REQ_U32("decoder.max_position_embeddings", hp.max_position_embeddings);
    OPT_BOOL(key("decoder.tie_word_embeddings").c_str(), false, hp.tie_word_embeddings);
    REQ_U32("bos_token_id", hp.bos_token_id);
    REQ_U32("eos_token_id", hp.eos_token_id);
    REQ_U32("pad_token_id", hp.pad_token_id);
    REQ_U32("decoder_start_token_id", hp.decoder_start_token_id);
    OPT_F32("partial_rotary_factor", 0.8f, hp.partial_rotary_factor);
    OPT_F32("rope_theta", 10000.0f, hp.rope_theta);
    OPT_BOOL(key("attention_bias").c_str(), false, hp.attention_bias);
    OPT_U32("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
    if ((st = read_optional_norm_eps_kv(g, key("cmvn_eps").c_str(), k_tag, 1e-6f, hp.cmvn_eps)) != VOCRIT_OK) return st;
    // Must follow encoder.d_model. A file without this key gets the same width and so passes the
    // later agreement check; only an explicit, different value fails.
    OPT_U32("encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
    OPT_BOOL(key("adapter_has_proj").c_str(), false, hp.adapter_has_proj);
    if ((st = read_required_string_kv(g, "stt.frontend.type", k_tag, hp.frontend_type)) != VOCRIT_OK) return st;
    if ((st = read_required_u32_kv(g, "stt.frontend.sample_rate", k_tag, hp.sample_rate)) != VOCRIT_OK) return st;
    OPT_BOOL("stt.capability.lang_detect", false, hp.cap_lang_detect);
    OPT_BOOL("stt.capability.translate", false, hp.cap_translate);
    OPT_BOOL("stt.capability.timestamps", false, hp.cap_timestamps);
    OPT_BOOL("stt.capability.streaming", true, hp.cap_streaming);
#undef REQ_U32
#undef REQ_F32
#undef REQ_STR
#undef OPT_U32
#undef OPT_F32
#undef OPT_BOOL
    return VOCRIT_OK;
}

// For fixed messages only. The text goes through "%s", so a percent sign in it is not taken as a
// format; checks that report values log for themselves.
vocrit_status bad(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return VOCRIT_ERR_GGUF_LOAD;
}

// Stops at the first violated rule. The positivity checks come first because later ones multiply,
// size and cap with those numbers. hp is modified only by the last step, once every check has
// passed.
vocrit_status validate(MoonshineStreamingHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1) {
        return bad("moonshine_streaming: encoder hparams must be positive");
    }
    // The encoder may be wider than its heads together: width 320 with 8 heads of 32 (256) passes,
    // 8 heads of 48 (384) does not. The casts do the product in 64 bits, where two large ints
    // cannot overflow.
    if (static_cast<uint64_t>(hp.enc_d_model) <
        static_cast<uint64_t>(hp.enc_n_heads) * static_cast<uint64_t>(hp.enc_head_dim)) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 ||
        hp.dec_ffn_dim < 1 || hp.max_position_embeddings < 1 || hp.vocab_size < 1) {
        return bad("moonshine_streaming: decoder hparams must be positive");
    }
    // Stricter than the encoder's rule: the decoder's heads must fill its width exactly, so 320
    // with 8 heads of 32 is refused here.
    if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.enc_activation != "gelu") {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                hp.enc_activation.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.dec_activation != "silu") {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                hp.dec_activation.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.tie_word_embeddings) {
        return bad("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                   "separate proj_out.weight)");
    }
    if (hp.attention_bias) {
        return bad("moonshine_streaming: attention_bias=true is not supported");
    }
    if (hp.pad_head_dim_to_multiple_of > moonshine::k_max_head_dim_multiple) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming: stt.moonshine_streaming.pad_head_dim_to_multiple_of (%d) is above %d",
                hp.pad_head_dim_to_multiple_of, moonshine::k_max_head_dim_multiple);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.frontend_type != "raw") {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                hp.frontend_type.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.sample_rate != 16000) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.frame_len < 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Two values per layer, a left and a right window, so 6 layers need 12. This must precede the
    // loop below, which looks up both for each layer.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
        return bad("moonshine_streaming: special token IDs must be set");
    }
    // Both ids index the token embedding.
    if (hp.eos_token_id >= hp.vocab_size || hp.decoder_start_token_id >= hp.vocab_size) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming: eos (%d) and decoder start (%d) token ids must be below vocab_size (%d)",
                hp.eos_token_id, hp.decoder_start_token_id, hp.vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // A left window below 1 would hide a frame's whole row from itself.
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        // A right window of 0 is valid and shows no later frames; since the mask tests for a
        // distance strictly below the window, 1 gives the same result.
        if (hp.window_left(l) < 1 || hp.window_right(l) < 0) {
            log_msg(VOCRIT_LOG_ERROR,
                    "moonshine_streaming: encoder layer %d sliding window (%d, %d) needs a left window of at least 1 "
                    "and a right window of at least 0",
                    l, hp.window_left(l), hp.window_right(l));
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // Without the adapter's projection the encoder output feeds the decoder directly.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming: encoder d_model (%d) != decoder d_model (%d) needs adapter_has_proj",
                hp.enc_d_model, hp.dec_d_model);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.enc_n_layers > k_max_layers || hp.dec_n_layers > k_max_layers) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming: %d encoder / %d decoder layers exceed the graphs' room (at most %d each)",
                hp.enc_n_layers, hp.dec_n_layers, k_max_layers);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // No input reaches past P encoder frames: wider windows mask the same frames.
    for (int & w : hp.sliding_windows) w = std::min(w, hp.max_position_embeddings);
    return VOCRIT_OK;
}

}  // namespace

// A null context is the caller's error and gets its own status, distinct from the load error for a
// file with unsupported values.
vocrit_status read_moonshine_streaming_hparams(const gguf_context * g, MoonshineStreamingHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    return validate(hp);
}

// The longest audio, in milliseconds, that fits both the decoder's positions and the encoder's
// frames. For P = 4096 and frame_len = 80 the token bound is 1,024,000 ms and the frame bound
// 81,920 ms, so the latter wins.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams & hp) {
    if (hp.max_position_embeddings < 1) return 0;
    const int64_t p = hp.max_position_embeddings;
    // Allows 250 ms of audio per decoder position, or four tokens a second.
    const int64_t by_tokens = p * 250;
    if (hp.frame_len < 1) return by_tokens;
    // One encoder frame is four raw frames of frame_len samples at 16 kHz.
    const int64_t by_frames = p * 4 * hp.frame_len / 16;
    return std::min(by_tokens, by_frames);
}

// Encoder frames produced by n_samples of audio. Anything shorter than one raw frame gives 0, and
// one full raw frame already gives 1.
int32_t encoder_t_enc(const MoonshineStreamingHParams & hp, int n_samples) {
    if (n_samples < 1 || hp.frame_len < 1 || n_samples < hp.frame_len) return 0;
    // Samples left over after the last full raw frame are dropped: with frame_len 80, 16,079
    // samples give 200 raw frames, just as 16,000 do.
    const int64_t r = n_samples / hp.frame_len;
    // Two halvings, each rounding up: 200 raw frames become 100, then 50, while 201 become 101,
    // then 51. The rounding has to match the encoder's downsampling, or T would differ from the
    // frames it outputs.
    const int64_t half = (r + 1) / 2;
    return static_cast<int32_t>((half + 1) / 2);
}

}  // namespace vocrit::moonshine_streaming
