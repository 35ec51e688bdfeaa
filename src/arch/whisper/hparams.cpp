/*
 * Fills one WhisperHParams record from the keys of a GGUF file and refuses a model the rest of the
 * program could not run. read_whisper_hparams calls read_keys, which copies the values in a fixed
 * order, and then validate_whisper_hparams, which checks them and ends in check_whisper_geometry.
 * That last check stands apart because records built without GGUF keys have to pass it too. A
 * failure ends the work at once with a status and a logged line, and the record then keeps
 * whatever had been read so far. Nothing is shared between calls except the log tag.
 */
#include "arch/whisper/hparams.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "audio/mel_frontend.h"
#include "core/base/log.h"
#include "core/model/loader_kv.h"

namespace vocrit::whisper {

namespace {

constexpr const char * k_tag = "whisper";

// The format attribute lets the compiler check the arguments against the format string, which a
// plain variadic function would not get.
vocrit_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats into a fixed buffer, logs one error line and returns the load error, so a rule can be
// written as a single return statement. Text beyond 1023 characters is cut off, not overrun. The
// finished text is logged through "%s", so a percent sign that came from a model string is not
// read as a format again.
vocrit_status fail(const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_msg(VOCRIT_LOG_ERROR, "%s", buf);
    return VOCRIT_ERR_GGUF_LOAD;
}

// True as soon as one value is zero or negative; an empty list gives false. The divisibility rules
// depend on it, since it keeps zero out of their divisors.
bool any_below_one(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return true;
    }
    return false;
}

// The keys in record order; the first failing reader ends the read.
vocrit_status read_keys(const gguf_context * g, WhisperHParams & hp) {
    vocrit_status st = VOCRIT_OK;
// The do/while wrapper makes each use a single statement, and the return inside leaves read_keys
// itself, not just the macro. The macro is undefined again at the end so that it stays local to
// this function.
#define WHISPER_READ(call)          \
    do {                            \
        st = (call);                \
        if (st != VOCRIT_OK) {      \
            return st;              \
        }                           \
    } while (0)
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.encoder.n_layers", k_tag, hp.enc_n_layers));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.encoder.d_model", k_tag, hp.enc_d_model));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.encoder.n_heads", k_tag, hp.enc_n_heads));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.encoder.ffn_dim", k_tag, hp.enc_ffn_dim));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.encoder.num_mel_bins", k_tag, hp.enc_num_mel_bins));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.encoder.max_source_positions", k_tag,
                                      hp.enc_max_source_positions));
    WHISPER_READ(read_required_string_kv(g, "stt.whisper.encoder.activation", k_tag, hp.enc_activation));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder.n_layers", k_tag, hp.dec_n_layers));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder.d_model", k_tag, hp.dec_d_model));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder.n_heads", k_tag, hp.dec_n_heads));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder.ffn_dim", k_tag, hp.dec_ffn_dim));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder.max_target_positions", k_tag,
                                      hp.dec_max_target_positions));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder.vocab_size", k_tag, hp.dec_vocab_size));
    WHISPER_READ(read_required_string_kv(g, "stt.whisper.decoder.activation", k_tag, hp.dec_activation));
    // A file without this key counts as tied and one without scale_embedding counts as unscaled,
    // the only combination that validation accepts. Older or shorter files therefore pass without
    // stating either.
    WHISPER_READ(read_optional_bool_kv(g, "stt.whisper.decoder.tie_word_embeddings", k_tag, true,
                                       hp.tie_word_embeddings));
    WHISPER_READ(read_optional_bool_kv(g, "stt.whisper.decoder.scale_embedding", k_tag, false, hp.scale_embedding));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.decoder_start_token_id", k_tag, hp.decoder_start_token_id));
    WHISPER_READ(read_required_u32_kv(g, "stt.whisper.no_timestamps_token_id", k_tag, hp.no_timestamps_token_id));
    // These four ids have no default argument: an absent key leaves the field alone, so in a fresh
    // record it stays at -1, which later code takes as "no such token".
    WHISPER_READ(read_optional_u32_kv(g, "stt.whisper.sot_token_id", hp.sot_token_id));
    WHISPER_READ(read_optional_u32_kv(g, "stt.whisper.transcribe_token_id", hp.asr_token_id));
    WHISPER_READ(read_optional_u32_kv(g, "stt.whisper.translate_token_id", hp.translate_token_id));
    WHISPER_READ(read_optional_u32_kv(g, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    // Must follow both reads above. With the key absent the field is still -1 and takes the
    // decoder start id, for example 50258; an id that the file does state is kept.
    if (hp.sot_token_id < 0) {
        hp.sot_token_id = hp.decoder_start_token_id;
    }
    WHISPER_READ(read_optional_i32_array_kv(g, "stt.whisper.suppress_tokens", hp.suppress_tokens));
    WHISPER_READ(read_optional_i32_array_kv(g, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
    WHISPER_READ(read_required_string_kv(g, "stt.frontend.type", k_tag, hp.fe_type));
    WHISPER_READ(read_required_u32_kv(g, "stt.frontend.num_mels", k_tag, hp.fe_num_mels));
    WHISPER_READ(read_required_u32_kv(g, "stt.frontend.sample_rate", k_tag, hp.fe_sample_rate));
    WHISPER_READ(read_required_u32_kv(g, "stt.frontend.n_fft", k_tag, hp.fe_n_fft));
    WHISPER_READ(read_required_u32_kv(g, "stt.frontend.win_length", k_tag, hp.fe_win_length));
    WHISPER_READ(read_required_u32_kv(g, "stt.frontend.hop_length", k_tag, hp.fe_hop_length));
    WHISPER_READ(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.fe_window));
    WHISPER_READ(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.fe_normalize));
    // Unlike the optional integer reader, the float reader writes its default when the key is
    // absent, so an earlier value in the record does not survive.
    WHISPER_READ(read_optional_f32_kv(g, "stt.frontend.dither", 0.0f, hp.fe_dither));
    WHISPER_READ(read_optional_f32_kv(g, "stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis));
    WHISPER_READ(read_optional_f32_kv(g, "stt.frontend.f_min", 0.0f, hp.fe_f_min));
    // The same 8000 Hz as the record's constructor sets, so both ways of making a record agree on
    // the upper band edge. Change the two together.
    WHISPER_READ(read_optional_f32_kv(g, "stt.frontend.f_max", 8000.0f, hp.fe_f_max));
    WHISPER_READ(read_optional_string_kv(g, "stt.frontend.pad_mode", k_tag, "reflect", hp.fe_pad_mode));
    WHISPER_READ(read_optional_bool_kv(g, "stt.frontend.center", k_tag, true, hp.fe_center));
    WHISPER_READ(read_optional_string_kv(g, "stt.frontend.mel_norm", k_tag, "slaney", hp.fe_mel_norm));
    // Absent sizes stay as the record had them. check_whisper_geometry replaces a frame or sample
    // count below 1 with the default window when it checks, but does not write that default back.
    WHISPER_READ(read_optional_u32_kv(g, "stt.frontend.chunk_length", hp.fe_chunk_length));
    WHISPER_READ(read_optional_u32_kv(g, "stt.frontend.n_samples", hp.fe_n_samples));
    WHISPER_READ(read_optional_u32_kv(g, "stt.frontend.nb_max_frames", hp.fe_nb_max_frames));
    WHISPER_READ(read_optional_bool_kv(g, "stt.capability.lang_detect", k_tag, false, hp.cap_lang_detect));
    WHISPER_READ(read_optional_bool_kv(g, "stt.capability.translate", k_tag, false, hp.cap_translate));
    WHISPER_READ(read_optional_bool_kv(g, "stt.capability.timestamps", k_tag, false, hp.cap_timestamps));
#undef WHISPER_READ
    return VOCRIT_OK;
}

// Cross-attention relates decoder queries to encoder output, so both sides need one width. It is a
// separate function because validation wants it early, while check_whisper_geometry must also hold
// for callers that skip validation.
vocrit_status check_widths(const WhisperHParams & hp) {
    if (hp.enc_d_model != hp.dec_d_model) {
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    }
    return VOCRIT_OK;
}

}  // namespace

// Reads into an unsigned temporary first, so `out` is touched only once a value of the right type
// is present. The conversion to int has its own status, which is handed on unchanged.
vocrit_status read_optional_u32_kv(const gguf_context * gguf, const char * key, int & out) {
    uint32_t v = 0;
    switch (read_uint32_kv(gguf, key, v)) {
        case KvResult::absent:
            return VOCRIT_OK;
        case KvResult::read:
            return u32_kv_to_int(k_tag, key, v, out);
        default:
            log_msg(VOCRIT_LOG_ERROR, "%s: KV %s has wrong type", k_tag, key);
            return VOCRIT_ERR_GGUF_LOAD;
    }
}

// An absent key and a successful read share one exit: a missing list is no error, and in a fresh
// record it simply stays empty.
vocrit_status read_optional_i32_array_kv(const gguf_context * gguf, const char * key, std::vector<int> & out) {
    switch (read_int32_array_kv(gguf, key, out)) {
        case KvResult::absent:
        case KvResult::read:
            return VOCRIT_OK;
        default:
            log_msg(VOCRIT_LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", k_tag, key);
            return VOCRIT_ERR_GGUF_LOAD;
    }
}

// Here absence is an assignment, not a no-op: `def` goes into `out`, and only a wrong type is an
// error.
vocrit_status read_optional_f32_kv(const gguf_context * gguf, const char * key, float def, float & out) {
    switch (read_float32_kv(gguf, key, out)) {
        case KvResult::absent:
            out = def;
            return VOCRIT_OK;
        case KvResult::read:
            return VOCRIT_OK;
        default:
            log_msg(VOCRIT_LOG_ERROR, "%s: KV %s has wrong type", k_tag, key);
            return VOCRIT_ERR_GGUF_LOAD;
    }
}

// The upper bound is exclusive: with a vocabulary of 51865 the last valid id is 51864. The id is
// taken as long long so that a wider value can be compared and printed without being narrowed
// first.
vocrit_status check_token_in_vocab(const char * what, long long id, int32_t vocab) {
    if (id < 0 || id >= vocab) {
        return fail("whisper: %s token id %lld lies outside the vocabulary [0, %d)", what, id, vocab);
    }
    return VOCRIT_OK;
}

vocrit_status check_whisper_geometry(const WhisperHParams & hp) {
    vocrit_status st = check_widths(hp);
    if (st != VOCRIT_OK) return st;
    // Every run cuts its audio into windows of this many Mel frames and encodes each whole:
    // a window the encoder cannot take would fail every run, so the load refuses it.
    const int32_t window = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : k_default_window_frames;
    // The parity test comes before the halving below, which would otherwise drop the odd frame
    // silently: 3001 / 2 gives 1500, as 3000 / 2 does.
    if (window % 2 != 0) {
        return fail("whisper: window of %d Mel frames is odd (the stride-2 convolution needs an even count)",
                    window);
    }
    // The default window of 3000 frames becomes 1500 encoder positions, which just fits a model
    // with max_source_positions of 1500; 3002 frames would give 1501 and be refused.
    if (window / 2 > hp.enc_max_source_positions) {
        return fail("whisper: window of %d Mel frames gives %d encoder positions, more than max_source_positions=%d",
                    window, window / 2, hp.enc_max_source_positions);
    }
    // Every run pads its audio to whole windows of this many samples: one longer than its Mel
    // frames cover would size buffers (and Mel work) the encoder never reads.
    const int32_t window_samples = hp.fe_n_samples >= 1 ? hp.fe_n_samples : k_default_window_samples;
    // The helper writes its reason here, and the message puts the key name in front of it. With a
    // hop of 160, the default 480000 samples make exactly the 3000 frames of the default window.
    std::string problem;
    if (check_window_samples(window_samples, window, hp.fe_hop_length, &problem) != VOCRIT_OK) {
        return fail("whisper: \"stt.frontend.n_samples\": %s", problem.c_str());
    }
    // These ids are looked up as embedding rows.
    const struct {
        const char * what;
        int32_t id;
        // Marks tokens a model may lack. For these a negative id skips the check, while a negative
        // id in a required row is reported as outside the vocabulary.
        bool optional;
    } ids[] = {
        {"decoder_start", hp.decoder_start_token_id, false},
        {"no_timestamps", hp.no_timestamps_token_id, false},
        {"transcribe", hp.asr_token_id, true},
        {"translate", hp.translate_token_id, true},
        {"prev_sot", hp.prev_sot_token_id, true},
    };
    for (const auto & e : ids) {
        if (e.optional && e.id < 0) continue;
        st = check_token_in_vocab(e.what, e.id, hp.dec_vocab_size);
        if (st != VOCRIT_OK) return st;
    }
    return VOCRIT_OK;
}

// The order matters: sizes are proved positive before they are used as divisors, and the geometry
// check comes last, when the hop length is known to be at least 1. The first broken rule ends the
// run, so a file with several problems shows one at a time.
vocrit_status validate_whisper_hparams(const WhisperHParams & hp) {
    if (any_below_one({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins,
                       hp.enc_max_source_positions})) {
        return fail("whisper: encoder hparams must be positive");
    }
    // Each head takes an equal slice of the width: 384 over 6 heads gives 64 each, while 384 over
    // 5 would leave a remainder.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    }
    if (any_below_one({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.dec_max_target_positions,
                       hp.dec_vocab_size})) {
        return fail("whisper: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    }
    vocrit_status st = check_widths(hp);
    if (st != VOCRIT_OK) return st;
    // Names are compared exactly, including case, here and in the front-end rules below; "GELU"
    // would be refused.
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
        return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                    hp.enc_activation.c_str(), hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return fail("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    }
    if (hp.scale_embedding) {
        return fail("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                    "apply the sqrt(d_model) embed scale)");
    }
    // The geometry check would also reject a negative id, but this earlier rule can say that the
    // key was not set instead of calling it out of range.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    if (any_below_one({hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length})) {
        return fail("whisper: frontend dimensions must be positive");
    }
    if (hp.fe_win_length != hp.fe_n_fft) {
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.fe_win_length, hp.fe_n_fft);
    }
    // The front end produces the rows that the encoder takes in, so 128 bands from one cannot feed
    // an encoder built for 80.
    if (hp.fe_num_mels != hp.enc_num_mel_bins) {
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                    hp.enc_num_mel_bins);
    }
    if (hp.fe_type != "mel") {
        return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    }
    if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
        return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    hp.fe_window.c_str());
    }
    if (hp.fe_normalize != "whisper_logmel") {
        return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    hp.fe_normalize.c_str());
    }
    if (hp.fe_mel_norm != "slaney") {
        return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                    hp.fe_mel_norm.c_str());
    }
    if (hp.fe_pad_mode != "reflect") {
        return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                    hp.fe_pad_mode.c_str());
    }
    if (!hp.fe_center) {
        return fail("whisper: non-centered STFT is not supported");
    }
    // An exact comparison is right here, because an absent key stores exactly 0.0f and any other
    // value asks for noise that the front end does not add.
    if (hp.fe_dither != 0.0f) {
        return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(hp.fe_dither));
    }
    return check_whisper_geometry(hp);
}

vocrit_status read_whisper_hparams(const gguf_context * gguf, WhisperHParams & hp) {
    // A null context is the caller's mistake and gets the argument error, without a log line;
    // everything after this point reports a problem of the file.
    if (gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const vocrit_status st = read_keys(gguf, hp);
    if (st != VOCRIT_OK) {
        return st;
    }
    return validate_whisper_hparams(hp);
}

}  // namespace vocrit::whisper
