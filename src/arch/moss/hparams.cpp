/*
 * Fills the model's hyperparameters from GGUF metadata and refuses a file whose values the graphs
 * or the prompt could not work with. Reading comes first and stops at the first missing or badly
 * typed key; validation then looks only at the filled structure and compares values with one
 * another. The chunk length used to test the position table comes from the same helper that token
 * counting uses, so the two agree.
 */
#include "arch/moss/hparams.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/base/log.h"
#include "core/model/loader_kv_list.h"
#include "core/model/loader_kv.h"

namespace vocrit::moss {
namespace {

constexpr const char * k_tag = "moss";

// Keeps a missing key and a wrong type apart so that the message names the real cause. An empty
// array is refused as well, so a successful read leaves at least one element.
vocrit_status read_required_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> & out) {
    switch (read_int32_array_kv(g, key, out)) {
        case KvResult::absent:
            return kv_reject("moss: missing required KV %s", key);
        case KvResult::wrong_type:
            return kv_reject("moss: KV %s has wrong type (want i32 array)", key);
        case KvResult::read:
            break;
    }
    if (out.empty()) return kv_reject("moss: KV %s is an empty array", key);
    return VOCRIT_OK;
}

vocrit_status read_keys(const gguf_context * g, MossHParams & hp) {
    // The bare tests of st rely on VOCRIT_OK being zero, so any other status leaves at once with
    // the fields read so far filled in.
    vocrit_status st = read_required_u32s(g, k_tag,
                                          {{"stt.moss.encoder.n_layers", &hp.enc_n_layers},
                                           {"stt.moss.encoder.d_model", &hp.enc_d_model},
                                           {"stt.moss.encoder.n_heads", &hp.enc_n_heads},
                                           {"stt.moss.encoder.ffn_dim", &hp.enc_ffn_dim},
                                           {"stt.moss.encoder.num_mel_bins", &hp.enc_num_mel_bins},
                                           {"stt.moss.encoder.max_source_positions", &hp.enc_max_source_positions}});
    if (st) return st;
    if ((st = read_required_string_kv(g, "stt.moss.encoder.activation", k_tag, hp.enc_activation))) return st;
    st = read_required_u32s(g, k_tag,
                            {{"stt.moss.adaptor.input_dim", &hp.adaptor_input_dim},
                             {"stt.moss.audio_merge_size", &hp.audio_merge_size},
                             {"stt.moss.decoder.n_layers", &hp.dec_n_layers},
                             {"stt.moss.decoder.hidden_size", &hp.dec_hidden_size},
                             {"stt.moss.decoder.intermediate_size", &hp.dec_intermediate_size},
                             {"stt.moss.decoder.n_heads", &hp.dec_n_heads},
                             {"stt.moss.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                             {"stt.moss.decoder.head_dim", &hp.dec_head_dim}});
    if (st) return st;
    // These checks take the file handle along with the count, so they are made here and not in
    // validate, which sees only hp.
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.moss.encoder.n_layers", hp.enc_n_layers));
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.moss.decoder.n_layers", hp.dec_n_layers));
    if ((st = read_required_string_kv(g, "stt.moss.decoder.hidden_act", k_tag, hp.dec_hidden_act))) return st;
    if ((st = read_required_norm_eps_kv(g, "stt.moss.decoder.rms_norm_eps", k_tag, hp.dec_rms_norm_eps))) return st;
    if ((st = read_required_f32_kv(g, "stt.moss.decoder.rope_theta", k_tag, hp.dec_rope_theta))) return st;
    if ((st = read_required_u32s(g, k_tag,
                                 {{"stt.moss.decoder.max_position_embeddings", &hp.dec_max_position_embeddings}}))) {
        return st;
    }
    // A file without this key counts as tied. An explicit false is read without complaint here and
    // refused later by validate.
    if ((st = read_optional_bool_kv(g, "stt.moss.decoder.tie_word_embeddings", k_tag, true,
                                    hp.dec_tie_word_embeddings))) {
        return st;
    }
    if ((st = read_required_u32s(
             g, k_tag,
             {{"stt.moss.decoder.vocab_size", &hp.dec_vocab_size}, {"stt.moss.audio_token_id", &hp.audio_token_id}}))) {
        return st;
    }
    if ((st = read_required_f32_kv(g, "stt.moss.audio_tokens_per_second", k_tag, hp.audio_tokens_per_second))) {
        return st;
    }
    if ((st = read_required_u32s(g, k_tag, {{"stt.moss.time_marker_every_seconds", &hp.time_marker_every_seconds}})))
        return st;
    if ((st = read_optional_bool_kv(g, "stt.moss.enable_time_marker", k_tag, true, hp.enable_time_marker))) return st;
    if ((st = read_required_i32_array(g, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens))) return st;
    if ((st = read_required_i32_array(g, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens))) return st;
    if ((st = read_required_i32_array(g, "stt.moss.digit_tokens", hp.digit_tokens))) return st;
    if ((st = read_optional_string_kv(g, "stt.moss.prompt_instruction", k_tag, "", hp.prompt_instruction))) return st;
    // The instruction group is all or nothing: both token arrays, or no instruction at all.
    const bool head = read_int32_array_kv(g, "stt.moss.prompt_instruction_head_tokens", hp.instruction_head_tokens) ==
                      KvResult::read;
    const bool tail = read_int32_array_kv(g, "stt.moss.prompt_instruction_tail_tokens", hp.instruction_tail_tokens) ==
                      KvResult::read;
    // One array without the other also drops what was read of it, together with the text, so later
    // code finds either the whole group or three empty fields.
    if (!head || !tail) {
        hp.prompt_instruction.clear();
        hp.instruction_head_tokens.clear();
        hp.instruction_tail_tokens.clear();
    }
    // Exactly ten entries, so that any decimal digit from 0 to 9 is a valid index.
    if (hp.digit_tokens.size() != 10) {
        return kv_reject("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    }
    return read_mel_hparams(g, k_tag, hp);
}

// The order matters: values used as divisors are tested for being positive before the modulo or
// division that needs them. It changes nothing in hp and returns at the first broken rule.
vocrit_status validate(const MossHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1) {
        return kv_reject("moss: encoder hparams must be positive");
    }
    // Each head gets d_model / n_heads values, 64 for 1280 and 20; a remainder would make the
    // reshape into heads in the encoder fail.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return kv_reject("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    }
    if (hp.enc_activation != "gelu") {
        return kv_reject("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    // The product is taken in 64 bits so that large values from the file cannot overflow and match
    // by accident. A hidden size of 1024 with a merge of 4 needs an input of 4096. The test for a
    // merge of at least 1 also protects the division in the adaptor graph.
    if (hp.audio_merge_size < 1 || (int64_t) hp.adaptor_input_dim != (int64_t) hp.dec_hidden_size * hp.audio_merge_size) {
        return kv_reject("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                              hp.dec_hidden_size, hp.audio_merge_size);
    }
    if (hp.dec_hidden_size < 1 || hp.dec_n_layers < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
        return kv_reject("moss: decoder hparams must be positive");
    }
    // Key and value heads are shared by equal groups of query heads: 16 and 8 make groups of two.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    // Both names stand for the same function, x * sigmoid(x).
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return kv_reject("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                              hp.dec_hidden_act.c_str());
    }
    if (hp.fe_type != "mel") return kv_reject("moss: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (!hp.dec_tie_word_embeddings) {
        return kv_reject("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    // What the prompt and the encoder rely on beyond the rules above.
    if (!std::isfinite(hp.audio_tokens_per_second) || !(hp.audio_tokens_per_second > 0.0f) ||
        hp.audio_tokens_per_second > 1.0e6f) {
        return kv_reject("moss: stt.moss.audio_tokens_per_second must be finite and positive (got %g)",
                              (double) hp.audio_tokens_per_second);
    }
    // The frontend's Mel rows feed the encoder input directly, so the two counts must be equal.
    if (hp.fe_num_mels != hp.enc_num_mel_bins) {
        return kv_reject("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                              hp.enc_num_mel_bins);
    }
    if (hp.dec_vocab_size < 1) return kv_reject("moss: decoder vocab_size must be positive");
    // Must stay ahead of the chunk test below, which divides by the hop and may derive the chunk
    // from the sample rate.
    if (hp.fe_hop_length < 1 || hp.fe_sample_rate < 1) {
        return kv_reject("moss: frontend hop_length and sample_rate must be positive");
    }
    // One encoder chunk must fit the positional table: n_samples / hop frames, halved.
    const int64_t chunk = encoder_chunk_samples(hp);
    // Adding 1 before halving rounds an odd frame count up. At 480000 samples and a hop of 160
    // there are 3000 frames, and (3000 + 1) / 2 = 1500 positions, which just fits a table of 1500.
    const int64_t enc_frames = (chunk / hp.fe_hop_length + 1) / 2;
    if (enc_frames > hp.enc_max_source_positions) {
        return kv_reject(
            "moss: encoder chunk of %lld samples needs %lld positions, more than max_source_positions (%d)",
            (long long) chunk, (long long) enc_frames, hp.enc_max_source_positions);
    }
    // Token ids index the embedding table, so an id outside the vocabulary would read beyond it.
    if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
        return kv_reject("moss: audio_token_id (%d) outside the vocabulary [0, %d)", hp.audio_token_id,
                              hp.dec_vocab_size);
    }
    // The same bound applies to each stored token list. The two instruction arrays may be empty
    // after read_keys, and then they pass with nothing to test.
    const std::pair<const char *, const std::vector<int32_t> *> arrays[] = {
        {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix_tokens},
        {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix_tokens},
        {"stt.moss.digit_tokens", &hp.digit_tokens},
        {"stt.moss.prompt_instruction_head_tokens", &hp.instruction_head_tokens},
        {"stt.moss.prompt_instruction_tail_tokens", &hp.instruction_tail_tokens},
    };
    for (const auto & [key, v] : arrays) {
        for (int32_t id : *v) {
            if (id < 0 || id >= hp.dec_vocab_size) {
                return kv_reject("moss: %s holds id %d outside the vocabulary [0, %d)", key, id,
                                      hp.dec_vocab_size);
            }
        }
    }
    return VOCRIT_OK;
}

}  // namespace

// Samples per encoder chunk: the frontend's own count when it is positive, otherwise 30 seconds of
// audio, so 16000 Hz gives 480000.
int encoder_chunk_samples(const MossHParams & hp) {
    if (hp.fe_n_samples >= 1) return hp.fe_n_samples;
    const int64_t q = (int64_t) 30 * hp.fe_sample_rate;
    // The product is made in 64 bits and capped at 2^30, so it fits an int whatever the rate: 40
    // MHz would give 1.2 billion and becomes 1073741824.
    return (int) std::min<int64_t>(q, 1 << 30);
}

// Writes into hp as it reads, so after a failure hp can be partly filled or hold values that were
// refused. Use it only when the result is VOCRIT_OK.
vocrit_status read_moss_hparams(const gguf_context * g, MossHParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    return validate(hp);
}

}  // namespace vocrit::moss
