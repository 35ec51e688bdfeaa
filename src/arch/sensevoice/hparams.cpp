/*
 * Fills the hyper-parameter record from GGUF metadata, refuses values the encoder or frontend
 * cannot work with, and maps run options to embedding rows. The whole record is read before it is
 * checked, because the check compares values from different key groups. One table pairs each
 * query-row key with a field, and both the reader and the checker walk it, so a key added there is
 * read and range-checked alike. The resolvers used at run time then only choose among rows that
 * passed this check.
 */
#include "arch/sensevoice/hparams.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
#include "core/model/model.h"
#include "gguf.h"

namespace vocrit::sensevoice {

// The pointers lead into the caller's record, so the list must not outlive hp. This is also why
// check takes hp by non-const reference although it changes nothing.
std::vector<std::pair<const char *, int32_t *>> query_row_keys(SenseVoiceHParams & hp) {
    return {
        {"stt.sensevoice.special.lang_auto", &hp.lang_auto}, {"stt.sensevoice.special.lang_zh", &hp.lang_zh},
        {"stt.sensevoice.special.lang_en", &hp.lang_en},     {"stt.sensevoice.special.lang_yue", &hp.lang_yue},
        {"stt.sensevoice.special.lang_ja", &hp.lang_ja},     {"stt.sensevoice.special.lang_ko", &hp.lang_ko},
        {"stt.sensevoice.special.lang_nospeech", &hp.lang_nospeech},
        {"stt.sensevoice.special.withitn", &hp.withitn},     {"stt.sensevoice.special.woitn", &hp.woitn},
    };
}

namespace {

constexpr const char * k_tag = "sensevoice";

vocrit_status read_keys(const gguf_context * g, SenseVoiceHParams & hp) {
    const struct {
        const char * key;
        int32_t * out;
    } encoder[] = {
        {"stt.sensevoice.encoder.n_blocks", &hp.n_blocks},
        {"stt.sensevoice.encoder.tp_blocks", &hp.tp_blocks},
        {"stt.sensevoice.encoder.d_model", &hp.d_model},
        {"stt.sensevoice.encoder.d_input", &hp.d_input},
        {"stt.sensevoice.encoder.n_heads", &hp.n_heads},
        {"stt.sensevoice.encoder.d_ff", &hp.d_ff},
        {"stt.sensevoice.encoder.kernel_size", &hp.kernel_size},
        {"stt.sensevoice.encoder.sanm_shift", &hp.sanm_shift},
    };
    // The first key that fails ends the read with its status, so the fields after it keep their
    // earlier values.
    for (const auto & k : encoder) {
        VOCRIT_KV_TRY(read_required_u32_kv(g, k.key, k_tag, *k.out));
    }
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.sensevoice.encoder.attention_type", k_tag, hp.attention_type));
    // An absent key is accepted here and gives true, unlike the required keys around it.
    VOCRIT_KV_TRY(
        read_optional_bool_kv(g, "stt.sensevoice.encoder.normalize_before", k_tag, true, hp.normalize_before));

    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.type", k_tag, hp.frontend_type));
    const struct {
        const char * key;
        int32_t * out;
    } frontend[] = {
        {"stt.frontend.num_mels", &hp.num_mels},       {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},             {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto & k : frontend) {
        VOCRIT_KV_TRY(read_required_u32_kv(g, k.key, k_tag, *k.out));
    }
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.window));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.normalize));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.fbank_style", k_tag, hp.fbank_style));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.dither", k_tag, hp.dither));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.frontend.upscale_samples", k_tag, true, hp.upscale_samples));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.frontend.snip_edges", k_tag, true, hp.snip_edges));
    VOCRIT_KV_TRY(read_required_u32_kv(g, "stt.frontend.lfr_m", k_tag, hp.lfr_m));
    VOCRIT_KV_TRY(read_required_u32_kv(g, "stt.frontend.lfr_n", k_tag, hp.lfr_n));

    for (const auto & [key, out] : query_row_keys(hp)) {
        VOCRIT_KV_TRY(read_required_u32_kv(g, key, k_tag, *out));
    }
    return VOCRIT_OK;
}

vocrit_status check(SenseVoiceHParams & hp) {
    // Two blocks are the minimum because the first one projects and at least one main block must
    // follow; tp_blocks may be 0. An odd kernel has a middle tap, so equal padding on both sides
    // keeps the sequence length: a kernel of 11 takes 5 and 5.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
        return kv_reject("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                         "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                         hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    }
    // Attention splits the channels evenly among the heads: 512 over 4 heads gives 128 each, while
    // 3 heads would leave 2 channels over.
    if (hp.d_model % hp.n_heads != 0) {
        return kv_reject("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    // A zero sample rate must not pass, since the run hooks divide by it when they work out the
    // audio length.
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length < 1 ||
        hp.lfr_m < 1 || hp.lfr_n < 1) {
        return kv_reject("sensevoice: frontend dimensions must be positive");
    }
    // Each encoder input row is lfr_m mel frames laid end to end, for example 80 × 7 = 560. The
    // product is taken in 64 bits because two large values from the file could overflow 32.
    const int64_t stacked = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != stacked) {
        return kv_reject("sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                         hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    }
    // This and the string checks below compare exactly, including case, so that a file asking for
    // another variant is refused at load instead of giving wrong numbers later.
    if (hp.attention_type != "sanm") {
        return kv_reject("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                         hp.attention_type.c_str());
    }
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return kv_reject("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                         hp.frontend_type.c_str());
    }
    if (hp.window != "hamming") {
        return kv_reject("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                         hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return kv_reject("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                         hp.normalize.c_str());
    }
    if (hp.fbank_style != "kaldi_htk") {
        return kv_reject("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                         hp.fbank_style.c_str());
    }
    // The graph picks its queries with a row lookup, which ggml does not bound-check.
    for (const auto & [key, value] : query_row_keys(hp)) {
        // Valid rows are 0 to 15, as k_query_rows is 16.
        if (*value < 0 || *value >= k_query_rows) {
            return kv_reject("sensevoice: %s = %d is not a row of enc.embed.weight (0 to %d)", key, *value,
                             k_query_rows - 1);
        }
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status read_sensevoice_hparams(const gguf_context * gguf, SenseVoiceHParams & hp) {
    if (gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    VOCRIT_KV_TRY(read_keys(gguf, hp));
    return check(hp);
}

int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language) {
    if (language == nullptr) {
        return hp.lang_auto;
    }
    const struct {
        const char * code;
        int32_t row;
    } rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    // The comparison is exact and case-sensitive, so "EN" or "en-US" matches no entry and falls
    // through to lang_auto without an error.
    for (const auto & r : rows) {
        if (std::strcmp(language, r.code) == 0) {
            return r.row;
        }
    }
    return hp.lang_auto;
}

int32_t resolve_textnorm_idx(const SenseVoiceHParams & hp, const vocrit_run_params * params) {
    // Only an explicit off selects woitn; null params and the other switch values share withitn.
    return params != nullptr && params->itn == VOCRIT_SWITCH_OFF ? hp.woitn : hp.withitn;
}

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.max_timestamps = 0;
    // The bits are OR-ed in so that features already set on the model survive, and the ones are
    // 64-bit to match the width of the mask.
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << VOCRIT_FEATURE_ITN);
}

}  // namespace vocrit::sensevoice
