/*
 * Fills one hyper-parameter record from the model file's key-value section, then turns down value
 * combinations that the graphs could not run. A reading pass goes first and stops at the first
 * failure, so the checks see only a record that was read to the end. The checks run in a fixed
 * order, with counts known to be positive before they serve as divisors. Nothing is undone on
 * failure, so a caller must discard the record when the status is not VOCRIT_OK.
 */
#include "arch/qwen3_asr/hparams.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "core/base/log.h"
#include "core/model/loader_kv_list.h"
#include "core/model/loader_kv.h"

namespace vocrit::qwen3_asr {
namespace {

constexpr const char * k_tag = "qwen3_asr";

// Each table pairs a key with the field it fills, so the record is written in place and the table
// order decides which failure is met first.
vocrit_status read_keys(const gguf_context * g, QwenAsrHParams & hp) {
    const U32Key enc[] = {
        {"stt.qwen3_asr.encoder.n_layers", &hp.enc_n_layers},
        {"stt.qwen3_asr.encoder.d_model", &hp.enc_d_model},
        {"stt.qwen3_asr.encoder.n_heads", &hp.enc_n_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.qwen3_asr.encoder.num_mel_bins", &hp.enc_num_mel_bins},
        {"stt.qwen3_asr.encoder.downsample_hidden", &hp.enc_downsample_hidden},
        {"stt.qwen3_asr.encoder.output_dim", &hp.enc_output_dim},
        {"stt.qwen3_asr.encoder.max_source_positions", &hp.enc_max_source_positions},
        {"stt.qwen3_asr.encoder.n_window", &hp.enc_n_window},
        {"stt.qwen3_asr.encoder.n_window_infer", &hp.enc_n_window_infer},
        {"stt.qwen3_asr.encoder.conv_chunksize", &hp.enc_conv_chunksize},
    };
    vocrit_status st = VOCRIT_OK;
    if ((st = read_required_u32s(g, k_tag, enc, std::size(enc))) != VOCRIT_OK) return st;
    if ((st = read_required_string_kv(g, "stt.qwen3_asr.encoder.activation", k_tag, hp.enc_activation))) return st;
    const U32Key dec[] = {
        {"stt.qwen3_asr.decoder.n_layers", &hp.dec_n_layers},
        {"stt.qwen3_asr.decoder.hidden_size", &hp.dec_hidden_size},
        {"stt.qwen3_asr.decoder.intermediate_size", &hp.dec_intermediate_size},
        {"stt.qwen3_asr.decoder.n_heads", &hp.dec_n_heads},
        {"stt.qwen3_asr.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.qwen3_asr.decoder.head_dim", &hp.dec_head_dim},
    };
    if ((st = read_required_u32s(g, k_tag, dec, std::size(dec))) != VOCRIT_OK) return st;
    // validate sets only the lower bound of 1 for the two layer counts, while
    // build_qwen3_asr_weights sizes its block vectors by them.
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers));
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers));
    if ((st = read_required_string_kv(g, "stt.qwen3_asr.decoder.hidden_act", k_tag, hp.dec_hidden_act))) return st;
    if ((st = read_required_norm_eps_kv(g, "stt.qwen3_asr.decoder.rms_norm_eps", k_tag, hp.dec_rms_norm_eps))) return st;
    if ((st = read_required_f32_kv(g, "stt.qwen3_asr.decoder.rope_theta", k_tag, hp.dec_rope_theta))) return st;
    const U32Key mrope[] = {
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", &hp.dec_mrope_section_t},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", &hp.dec_mrope_section_h},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", &hp.dec_mrope_section_w},
    };
    if ((st = read_required_u32s(g, k_tag, mrope, std::size(mrope))) != VOCRIT_OK) return st;
    // A file may leave this flag out, which counts as true, but validate turns down an explicit
    // false. The embedding-tie flag below works the same way.
    if ((st = read_optional_bool_kv(g, "stt.qwen3_asr.decoder.rope_mrope_interleaved", k_tag, true,
                                    hp.dec_mrope_interleaved))) {
        return st;
    }
    if ((st = read_required_u32_kv(g, "stt.qwen3_asr.decoder.max_position_embeddings", k_tag,
                                   hp.dec_max_position_embeddings))) {
        return st;
    }
    if ((st = read_optional_bool_kv(g, "stt.qwen3_asr.decoder.tie_word_embeddings", k_tag, true,
                                    hp.dec_tie_word_embeddings))) {
        return st;
    }
    const U32Key ids[] = {
        {"stt.qwen3_asr.decoder.vocab_size", &hp.dec_vocab_size},
        {"stt.qwen3_asr.audio_token_id", &hp.audio_token_id},
        {"stt.qwen3_asr.audio_start_token_id", &hp.audio_start_token_id},
        {"stt.qwen3_asr.audio_end_token_id", &hp.audio_end_token_id},
    };
    if ((st = read_required_u32s(g, k_tag, ids, std::size(ids))) != VOCRIT_OK) return st;
    return read_mel_hparams(g, k_tag, hp);
}

vocrit_status validate(const QwenAsrHParams & hp) {
    // These bounds also guard the arithmetic that follows: with n_heads at 0 the remainder below
    // would divide by zero.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1) {
        return kv_reject("qwen3_asr: encoder hparams must be positive");
    }
    // The width is split evenly across the heads: 1024 over 16 heads gives 64 values each, while
    // 1000 over 16 leaves a remainder of 8 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return kv_reject("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
        return kv_reject("qwen3_asr: decoder hparams must be positive");
    }
    // Query heads share key/value heads in equal groups: 16 over 8 make groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return kv_reject("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                              hp.dec_n_kv_heads);
    }
    // Both names stand for the same function, x times sigmoid(x). The match is exact, so "SiLU" is
    // refused.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return kv_reject("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                              hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return kv_reject("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                              hp.enc_activation.c_str());
    }
    if (hp.fe_type != "mel") {
        return kv_reject("qwen3_asr: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    }
    // The weight catalogue looks up no separate head matrix; the token embedding serves as both,
    // so an untied model would lack its head.
    if (!hp.dec_tie_word_embeddings) {
        return kv_reject(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes "
            "tied lm_head)");
    }
    // The sum is taken in 64 bits so that three large values cannot wrap round to a matching
    // total. With head_dim 128 the sections must add up to 64, as 24 + 20 + 20 do. When a token
    // has the same position on all three axes, sections that cover every rotary pair reduce to
    // ordinary RoPE.
    const int64_t sections =
        (int64_t) hp.dec_mrope_section_t + (int64_t) hp.dec_mrope_section_h + (int64_t) hp.dec_mrope_section_w;
    if (sections != hp.dec_head_dim / 2) {
        return kv_reject(
            "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no "
            "longer valid",
            (long long) sections, hp.dec_head_dim / 2);
    }
    if (!hp.dec_mrope_interleaved) {
        return kv_reject(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
            "interleaved MRoPE layout");
    }
    // Encoder vectors take the place of prompt embedding rows in the decoder's input, and rows of
    // one tensor share one width.
    if (hp.enc_output_dim != hp.dec_hidden_size) {
        return kv_reject(
            "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
            hp.enc_output_dim, hp.dec_hidden_size);
    }
    // What the graphs and the front-end rely on beyond the rules above.
    if (hp.enc_n_window < 0 || hp.enc_n_window > k_max_enc_n_window) {
        return kv_reject("qwen3_asr: encoder n_window (%d) out of range (0..%d)", hp.enc_n_window,
                              k_max_enc_n_window);
    }
    if (hp.fe_num_mels != hp.enc_num_mel_bins) {
        return kv_reject("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                              hp.enc_num_mel_bins);
    }
    // Checked ahead of the token ids, whose range [0, vocab_size) would otherwise be empty.
    if (hp.dec_vocab_size < 1) {
        return kv_reject("qwen3_asr: decoder vocab_size must be positive");
    }
    const std::pair<const char *, int32_t> ids[] = {
        {"audio_token_id", hp.audio_token_id},
        {"audio_start_token_id", hp.audio_start_token_id},
        {"audio_end_token_id", hp.audio_end_token_id},
    };
    // An id picks a row of the embedding table, so with 1000 entries 999 is the last valid one.
    for (const auto & [name, id] : ids) {
        if (id < 0 || id >= hp.dec_vocab_size) {
            return kv_reject("qwen3_asr: %s (%d) outside the vocabulary [0, %d)", name, id, hp.dec_vocab_size);
        }
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status read_qwen3_asr_hparams(const gguf_context * g, QwenAsrHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) {
        return st;
    }
    return validate(hp);
}

}  // namespace vocrit::qwen3_asr
