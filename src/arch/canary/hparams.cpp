/*
 * Reads the model's settings from GGUF metadata into one record and checks them before the caller
 * may use it. The reading pass fills the record in order: shared sizes, decoder flags, tokenizer
 * settings, special tokens, language tokens, translation pairs and front-end values. The
 * validation pass runs only if reading succeeded. The first failure ends the work and its status
 * is returned, so after an error the record can be partly filled. The two functions at the end
 * derive durations from a filled record.
 */
#include "arch/canary/hparams.h"

#include <set>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
#include "nn/enc_dec/kv_cache.h"

namespace vocrit::canary {
namespace {

constexpr const char * k_tag = "canary";

// Supplies the family tag and returns the reader's status, so a call fits straight into
// VOCRIT_KV_TRY.
vocrit_status opt_bool(const gguf_context * g, const char * key, bool def, bool & out) {
    return read_optional_bool_kv(g, key, k_tag, def, out);
}

// The special-token keys in catalogue order; the first three are required.
struct SpecialKey {
    const char * key;
    // A pointer to member lets one loop fill any int field of the record through hp.*(k.field).
    int CanaryHParams::*field;
};

// A new token needs one row here and an int field in the record. It is optional unless its key is
// also listed in required_special.
const SpecialKey k_specials[] = {
    {"stt.canary.special.startoftranscript_id", &CanaryHParams::startoftranscript_id},
    {"stt.canary.special.startofcontext_id", &CanaryHParams::startofcontext_id},
    {"stt.canary.special.endoftext_id", &CanaryHParams::endoftext_id},
    {"stt.canary.special.pad_id", &CanaryHParams::pad_id},
    {"stt.canary.special.nospeech_id", &CanaryHParams::nospeech_id},
    {"stt.canary.special.pnc_id", &CanaryHParams::pnc_id},
    {"stt.canary.special.nopnc_id", &CanaryHParams::nopnc_id},
    {"stt.canary.special.itn_id", &CanaryHParams::itn_id},
    {"stt.canary.special.noitn_id", &CanaryHParams::noitn_id},
    {"stt.canary.special.timestamp_id", &CanaryHParams::timestamp_id},
    {"stt.canary.special.notimestamp_id", &CanaryHParams::notimestamp_id},
    {"stt.canary.special.diarize_id", &CanaryHParams::diarize_id},
    {"stt.canary.special.nodiarize_id", &CanaryHParams::nodiarize_id},
    {"stt.canary.special.spkchange_id", &CanaryHParams::spkchange_id},
    {"stt.canary.special.audioseparator_id", &CanaryHParams::audioseparator_id},
    {"stt.canary.special.transcribe_id", &CanaryHParams::asr_token_id},
    {"stt.canary.special.translate_id", &CanaryHParams::translate_token_id},
};

// Matches by full key and not by table position: the required rows are those at indexes 0, 2 and
// 3, so reordering the table changes nothing here.
bool required_special(const char * key) {
    const std::string k = key;
    return k == "stt.canary.special.startoftranscript_id" || k == "stt.canary.special.endoftext_id" ||
           k == "stt.canary.special.pad_id";
}

vocrit_status read_keys(const gguf_context * g, CanaryHParams & hp) {
    VOCRIT_KV_TRY(enc_dec::read_encoder_decoder_keys(g, "stt.canary.", k_tag, false,
                                                     {"d_model", "d_ff", "max_position", "vocab_size"}, hp));
    VOCRIT_KV_TRY(opt_bool(g, "stt.canary.decoder.pre_ln", true, hp.pre_ln));
    VOCRIT_KV_TRY(opt_bool(g, "stt.canary.decoder.learn_positional_encodings", false, hp.learn_positional_encodings));
    VOCRIT_KV_TRY(opt_bool(g, "stt.canary.decoder.encoder_decoder_proj", false, hp.encoder_decoder_proj));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.canary.tokenizer.prompt_format", k_tag, hp.prompt_format));
    VOCRIT_KV_TRY(opt_bool(g, "stt.canary.tokenizer.single_sp", false, hp.single_sp));

    // Per-language vocabulary slices: three lists of one length, or none at all.
    if (!hp.single_sp && read_string_array_kv(g, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == KvResult::read) {
        // Any list that is unreadable or of another length empties all three, so they can be
        // indexed in parallel. With 3 codes, 3 offsets and 2 sizes, all are cleared and loading
        // goes on without slices and without an error.
        if (read_int32_array_kv(g, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) != KvResult::read ||
            read_int32_array_kv(g, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) != KvResult::read ||
            hp.lang_offsets.size() != hp.lang_codes.size() || hp.lang_sizes.size() != hp.lang_codes.size()) {
            hp.lang_codes.clear();
            hp.lang_offsets.clear();
            hp.lang_sizes.clear();
        }
    }

    for (const SpecialKey & k : k_specials) {
        int id = -1;
        const KvResult r = read_token_id_kv(g, k.key, id);
        if (required_special(k.key)) {
            if (r == KvResult::absent) {
                log_msg(VOCRIT_LOG_ERROR, "%s: required special-token KV missing: %s", k_tag, k.key);
                return VOCRIT_ERR_GGUF_LOAD;
            }
            if (r == KvResult::wrong_type) {
                log_msg(VOCRIT_LOG_ERROR, "%s: special-token KV %s has wrong type", k_tag, k.key);
                return VOCRIT_ERR_GGUF_LOAD;
            }
        } else if (r == KvResult::wrong_type) {
            log_msg(VOCRIT_LOG_ERROR, "%s: optional special-token KV %s has wrong type", k_tag, k.key);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // An optional token that the file lacks is stored as -1, which marks it as not available.
        // A required one gets here only after passing the absent and wrong-type checks.
        hp.*(k.field) = r == KvResult::read ? id : -1;
    }

    // Language tokens of the prompt: the slice codes, then the model's languages, once each.
    std::vector<std::string> candidates, more;
    // Read afresh from the file, because hp.lang_codes is empty when single_sp is set or when the
    // slice lists disagreed. The result is not checked, so the list stays optional.
    read_string_array_kv(g, "stt.canary.tokenizer.lang_codes", candidates);
    if (read_string_array_kv(g, "general.languages", more) == KvResult::read) {
        candidates.insert(candidates.end(), more.begin(), more.end());
    }
    std::set<std::string> seen;
    for (const std::string & code : candidates) {
        // A code already in the set is skipped, and the order of first appearance is kept: slices
        // en, de and languages de, fr give en, de, fr.
        if (!seen.insert(code).second) continue;
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int id = -1;
        const KvResult r = read_token_id_kv(g, key.c_str(), id);
        if (r == KvResult::wrong_type) {
            log_msg(VOCRIT_LOG_ERROR, "%s: %s wrong type", k_tag, key.c_str());
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // Code and id are appended together, so the two vectors stay parallel. A language without
        // a token key is left out and is not an error.
        if (r == KvResult::read) {
            hp.lang_token_codes.push_back(code);
            hp.lang_token_ids.push_back(id);
        }
    }

    const KvResult pr = read_string_array_kv(g, "stt.translation.pairs", hp.translation_pairs);
    // An absent list is accepted; only a value of the wrong type stops the load.
    if (pr == KvResult::wrong_type) {
        log_msg(VOCRIT_LOG_ERROR, "%s: stt.translation.pairs wrong type", k_tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }

    return enc_dec::read_frontend_keys(g, k_tag, hp);
}

// The shared size and front-end check goes first. After it, prompt_format must equal one of the
// two names exactly, case included.
vocrit_status validate(const CanaryHParams & hp) {
    const vocrit_status st =
        enc_dec::check_encoder_decoder(hp, "canary", "d_model", true, {" (only \"hann\")", "", ""});
    if (st != VOCRIT_OK) return st;
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        log_msg(VOCRIT_LOG_ERROR, "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                hp.prompt_format.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status read_canary_hparams(const gguf_context * g, CanaryHParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    return validate(hp);
}

int64_t canary_max_audio_ms(const CanaryHParams & hp) {
    return static_cast<int64_t>(
        enc_dec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.fe_hop_length, hp.fe_sample_rate));
}

double canary_ms_per_frame(const CanaryHParams & hp) {
    // Besides rejecting unset values, this keeps the division below from dividing by zero.
    if (hp.subsampling_factor < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1) return 0.0;
    // The cast comes first so that the whole product is computed in double and keeps its fraction.
    // Factor 8, hop 160 and 16000 Hz give 8 × 160 × 1000 / 16000 = 80 ms.
    return static_cast<double>(hp.subsampling_factor) * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate;
}

}  // namespace vocrit::canary
