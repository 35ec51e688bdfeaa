/*
 * Reads the model's settings from GGUF metadata, rejects combinations the graph builders cannot
 * handle and derives the audio chunk size from them. read_voxtral_hparams first fills the struct,
 * then checks how its fields relate, then checks the sample window of a chunk. chunk_geometry is
 * computed from the struct on demand and stored nowhere, so loading and recognition work from the
 * same rule. The limit on audio length follows from the same fields and the decoder's context
 * size.
 */
#include "arch/voxtral/hparams.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "audio/mel_frontend.h"
#include "core/base/log.h"
#include "core/model/loader_kv_list.h"
#include "core/model/loader_kv.h"

namespace vocrit::voxtral {
namespace {

constexpr const char * k_tag = "voxtral";

// Keys that are read but change nothing: a value of another type only draws a warning and the
// default stays.
void warn_wrong_type(const char * key) {
    log_msg(VOCRIT_LOG_WARN, "%s: optional KV \"%s\" has wrong type", k_tag, key);
}

// The caller sets the default before the call, as a missing key passes without a message.
void opt_inert_bool(const gguf_context * g, const char * key, bool & out) {
    if (read_bool_kv(g, key, out) == KvResult::wrong_type) warn_wrong_type(key);
}

// Stops at the first key that fails, leaving hp partly filled. The shorter checks without a
// comparison rely on VOCRIT_OK being zero.
vocrit_status read_keys(const gguf_context * g, VoxtralHParams & hp) {
    vocrit_status st = VOCRIT_OK;
    // Each entry pairs a key with the address of the field it fills, so hp must outlive the call
    // that reads the table.
    const U32Key enc[] = {
        {"stt.voxtral.encoder.n_layers", &hp.enc_n_layers},
        {"stt.voxtral.encoder.d_model", &hp.enc_d_model},
        {"stt.voxtral.encoder.n_heads", &hp.enc_n_heads},
        {"stt.voxtral.encoder.head_dim", &hp.enc_head_dim},
        {"stt.voxtral.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.voxtral.encoder.num_mel_bins", &hp.enc_num_mel_bins},
        {"stt.voxtral.encoder.max_source_positions", &hp.enc_max_source_positions},
    };
    if ((st = read_required_u32s(g, k_tag, enc, std::size(enc))) != VOCRIT_OK) return st;
    if ((st = read_required_string_kv(g, "stt.voxtral.encoder.activation", k_tag, hp.enc_activation))) return st;
    const U32Key proj[] = {
        {"stt.voxtral.projector.downsample_factor", &hp.proj_downsample_factor},
        {"stt.voxtral.projector.input_dim", &hp.proj_input_dim},
    };
    if ((st = read_required_u32s(g, k_tag, proj, std::size(proj))) != VOCRIT_OK) return st;
    if ((st = read_required_string_kv(g, "stt.voxtral.projector.hidden_act", k_tag, hp.proj_hidden_act))) return st;
    const U32Key dec[] = {
        {"stt.voxtral.decoder.n_layers", &hp.dec_n_layers},
        {"stt.voxtral.decoder.hidden_size", &hp.dec_hidden_size},
        {"stt.voxtral.decoder.intermediate_size", &hp.dec_intermediate_size},
        {"stt.voxtral.decoder.n_heads", &hp.dec_n_heads},
        {"stt.voxtral.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.voxtral.decoder.head_dim", &hp.dec_head_dim},
    };
    if ((st = read_required_u32s(g, k_tag, dec, std::size(dec))) != VOCRIT_OK) return st;
    // The layer counts are checked here, where the file is at hand; validate sees only the values.
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.voxtral.encoder.n_layers", hp.enc_n_layers));
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.voxtral.decoder.n_layers", hp.dec_n_layers));
    if ((st = read_required_string_kv(g, "stt.voxtral.decoder.hidden_act", k_tag, hp.dec_hidden_act))) return st;
    if ((st = read_required_norm_eps_kv(g, "stt.voxtral.decoder.rms_norm_eps", k_tag, hp.dec_rms_norm_eps))) return st;
    if ((st = read_required_f32_kv(g, "stt.voxtral.decoder.rope_theta", k_tag, hp.dec_rope_theta))) return st;
    if ((st = read_required_u32_kv(g, "stt.voxtral.decoder.max_position_embeddings", k_tag,
                                   hp.dec_max_position_embeddings))) {
        return st;
    }
    // Reset explicitly, so reading into a reused struct does not keep an old value when the key is
    // absent.
    hp.dec_tie_word_embeddings = false;
    opt_inert_bool(g, "stt.voxtral.decoder.tie_word_embeddings", hp.dec_tie_word_embeddings);
    if ((st = read_required_u32_kv(g, "stt.voxtral.decoder.vocab_size", k_tag, hp.dec_vocab_size))) return st;
    if ((st = read_required_u32_kv(g, "stt.voxtral.audio_token_id", k_tag, hp.audio_token_id))) return st;
    return read_mel_hparams(g, k_tag, hp, MelNormCenter::inert);
}

// The order matters: each group is tested for positive values before it is used as a divisor, so a
// zero head count is rejected and never reaches the modulo.
vocrit_status validate(const VoxtralHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1) {
        return kv_reject("voxtral: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return kv_reject("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    }
    // The file stores the head size separately, so it must agree with the division: 1280 / 20 =
    // 64.
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
        return kv_reject("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                              hp.enc_d_model / hp.enc_n_heads);
    }
    if (hp.proj_downsample_factor < 1 || hp.proj_input_dim < 1) {
        return kv_reject("voxtral: projector hparams must be positive");
    }
    // The projector joins this many encoder frames into one row, and its reshape fails if the
    // width differs. 1280 * 4 must be stored as 5120. The product is taken in 64 bits so it cannot
    // overflow.
    if ((int64_t) hp.proj_input_dim != (int64_t) hp.enc_d_model * hp.proj_downsample_factor) {
        return kv_reject("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                              (long long) hp.enc_d_model * hp.proj_downsample_factor);
    }
    // A remainder would leave frames that fill no whole token. 1500 positions with a factor of 4
    // give 375 tokens, while a factor of 7 is rejected.
    if (hp.enc_max_source_positions % hp.proj_downsample_factor != 0) {
        return kv_reject("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                              hp.enc_max_source_positions, hp.proj_downsample_factor);
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
        return kv_reject("voxtral: decoder hparams must be positive");
    }
    // Every key/value head serves the same number of query heads, for example 32 / 8 = 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                              hp.dec_n_kv_heads);
    }
    // The two names stand for the same function.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return kv_reject("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                              hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return kv_reject("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    // The projector graph calls GELU directly, so another value in the file could not take effect.
    if (hp.proj_hidden_act != "gelu") {
        return kv_reject("voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                              hp.proj_hidden_act.c_str());
    }
    if (hp.fe_type != "mel") {
        return kv_reject("voxtral: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    }
    // Values past INT32_MAX arrive negative through the u32 readers; the audio placeholder is
    // embedded at every audio position, so it must be a row of the table.
    if (hp.dec_vocab_size < 1 || hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
        return kv_reject("voxtral: audio_token_id (%d) outside the vocabulary [0, %d)", hp.audio_token_id,
                              hp.dec_vocab_size);
    }
    return VOCRIT_OK;
}

}  // namespace

VoxtralHParams::~VoxtralHParams() = default;

// On any error hp may already hold values that were read but not accepted, so it is usable only
// after VOCRIT_OK.
vocrit_status read_voxtral_hparams(const gguf_context * g, VoxtralHParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    st = validate(hp);
    if (st != VOCRIT_OK) return st;
    // Every run pads its audio to whole chunks of this many samples: one longer than its Mel
    // frames cover would size buffers (and Mel work) the encoder never reads.
    const ChunkGeometry c = chunk_geometry(hp);
    // Receives the reason from the window check, so the message can name both the key and the
    // problem.
    std::string problem;
    if (check_window_samples(c.samples, c.frames, hp.fe_hop_length, &problem) != VOCRIT_OK) {
        return kv_reject("voxtral: \"stt.frontend.n_samples\": %s", problem.c_str());
    }
    return VOCRIT_OK;
}

// Explicit values win, and missing ones are derived. With 30 seconds at 16000 Hz and a hop of 160
// this gives 480000 samples and 3000 frames; 1500 positions with a factor of 4 give 375 tokens. A
// field that cannot be derived may be 0, which chunk_geometry_usable then rejects.
ChunkGeometry chunk_geometry(const VoxtralHParams & hp) {
    ChunkGeometry c;
    if (hp.fe_n_samples >= 1) {
        c.samples = hp.fe_n_samples;
    } else {
        // Widened before the multiplication, so a long chunk at a high rate does not overflow an
        // int. Without a chunk length, 30 seconds are assumed.
        c.samples = (int64_t) (hp.fe_chunk_length >= 1 ? hp.fe_chunk_length : 30) * hp.fe_sample_rate;
    }
    if (hp.fe_nb_max_frames >= 1) {
        c.frames = hp.fe_nb_max_frames;
    } else {
        // Rounds down to whole hops. The guard avoids a division by zero.
        c.frames = hp.fe_hop_length >= 1 ? c.samples / hp.fe_hop_length : 0;
    }
    c.tokens = hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1
                   ? hp.enc_max_source_positions / hp.proj_downsample_factor
                   : 0;
    return c;
}

// Callers divide by samples and size buffers by tokens, so this must pass before the geometry is
// used.
bool chunk_geometry_usable(const VoxtralHParams & hp, const ChunkGeometry & g, const char * tag) {
    if (g.samples < 1 || g.tokens < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable chunk geometry (%lld samples, %lld audio tokens per chunk)", tag,
                (long long) g.samples, (long long) g.tokens);
        return false;
    }
    // The encoder halves the frames, so a chunk needs exactly two per position. This also catches
    // frames = 0, since the positions are at least 1 once tokens is.
    if (g.frames != 2 * (int64_t) hp.enc_max_source_positions) {
        log_msg(VOCRIT_LOG_ERROR, "%s: chunk of %lld Mel frames does not match the encoder (needs %lld)", tag,
                (long long) g.frames, 2 * (long long) hp.enc_max_source_positions);
        return false;
    }
    return true;
}

// Estimates the longest audio whose tokens fit the decoder's context next to the prompt text and
// the generation reserve. A result of 0 means that no limit can be worked out from these settings.
int64_t voxtral_max_audio_ms(const VoxtralHParams & hp) {
    const int64_t P = hp.enc_max_source_positions;
    const int64_t ds = hp.proj_downsample_factor;
    // ds > P would make tokens 0 and the last division invalid. The context check leaves room for
    // at least one audio token, so the unsigned subtraction below cannot wrap.
    if (P < 1 || ds < 1 || ds > P || hp.fe_nb_max_frames < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 ||
        hp.dec_max_position_embeddings < k_prompt_overhead + k_generation_reserve + 1) {
        return 0;
    }
    const uint64_t tokens = (uint64_t) (P / ds);
    // 3000 frames with a hop of 160 at 16000 Hz give 30000 ms.
    const uint64_t chunk_ms =
        (uint64_t) hp.fe_nb_max_frames * (uint64_t) hp.fe_hop_length * 1000u / (uint64_t) hp.fe_sample_rate;
    const uint64_t room = (uint64_t) hp.dec_max_position_embeddings - (k_prompt_overhead + k_generation_reserve);
    // Multiplies before dividing to keep partial chunks: 30000 ms, room for 100 tokens and 375
    // tokens per chunk give 8000 ms, while 100 / 375 first would give 0. The result is not rounded
    // to whole chunks.
    return (int64_t) (chunk_ms * room / tokens);
}

}  // namespace vocrit::voxtral
