/*
 * Fills ParakeetHParams from the metadata of a GGUF file and refuses configurations that the rest
 * of the code cannot run. read_parakeet_hparams calls one reader per group of keys, all writing to
 * the same struct, then runs the checks that span groups and the size checks. The order matters,
 * since later steps look at fields set by earlier ones, such as the sample rate, the head kind and
 * the attention style. The first error ends the read and leaves the struct partly filled, so its
 * content counts only when the status is VOCRIT_OK. Two small functions at the end derive
 * pre-encoder sizes from a filled struct.
 */
#include "nn/fastconformer/hparams.h"

#include <cmath>

#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
#include "core/model/model.h"
#include "gguf.h"

namespace vocrit::parakeet {
namespace {

constexpr const char * k_tag = "parakeet";

vocrit_status req_u32(const gguf_context * g, const char * key, int32_t & out) {
    return read_required_u32_kv(g, key, k_tag, out);
}

vocrit_status req_f32(const gguf_context * g, const char * key, float & out) {
    return read_required_f32_kv(g, key, k_tag, out);
}

vocrit_status req_str(const gguf_context * g, const char * key, std::string & out) {
    return read_required_string_kv(g, key, k_tag, out);
}

// An optional u32 key: absent keeps `out`; a mistyped key fails like the other optional
// readers. The value is stored as signed, so rules written "read as signed" can see it.
vocrit_status opt_u32(const gguf_context * g, const char * key, int32_t & out, bool & present) {
    uint32_t v = 0;
    // Cleared first, so an absent key and a mistyped one both report false.
    present = false;
    switch (read_uint32_kv(g, key, v)) {
        case KvResult::absent:
            return VOCRIT_OK;
        // Returning without touching `out` is what lets callers set their default beforehand, as
        // read_head does with max_symbols = 10.
        case KvResult::read:
            present = true;
            return u32_kv_to_int(k_tag, key, v, out);
        case KvResult::wrong_type:
            break;
    }
    return kv_reject("%s: optional KV \"%s\" has wrong type", k_tag, key);
}

// An optional int32 array: absent leaves `out` empty, another type gives the menu message.
vocrit_status opt_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> & out, bool & present) {
    present = false;
    switch (read_int32_array_kv(g, key, out)) {
        case KvResult::absent:
            // Drops whatever the vector held before, so that empty reliably means that the file
            // gave no entries.
            out.clear();
            return VOCRIT_OK;
        case KvResult::read:
            present = true;
            return VOCRIT_OK;
        case KvResult::wrong_type:
            break;
    }
    return kv_reject("%s: %s has wrong type (expected int32 array)", k_tag, key);
}

// gguf_find_key returns a negative index for a missing key. The optional feature groups use this
// to decide whether their other keys are required.
bool key_exists(const gguf_context * g, const char * key) { return gguf_find_key(g, key) >= 0; }

// v & (v - 1) clears the lowest set bit, so only a power of two ends at zero: 512 & 511 is 0,
// while 400 & 399 is 384. The v > 0 test is needed because 0 would pass the bit test.
bool is_power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Evaluates the expression once and returns its status from the enclosing function unless it is
// VOCRIT_OK, so it fits only functions that return vocrit_status. The do/while wrapper makes it a
// single statement, which keeps it correct under an if without braces.
#define PK_TRY(expr)                               \
    do {                                           \
        const vocrit_status pk_st_ = (expr);       \
        if (pk_st_ != VOCRIT_OK) return pk_st_;    \
    } while (0)

// Reads the encoder keys and turns the style and norm strings into constants. The layer, width and
// kernel sizes are only fetched here; their ranges are tested later in check_sizes.
vocrit_status read_encoder(const gguf_context * g, ParakeetHParams & hp) {
    PK_TRY(req_u32(g, "stt.parakeet.encoder.n_layers", hp.n_layers));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.d_model", hp.d_model));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.n_heads", hp.n_heads));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.d_ff", hp.d_ff));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.conv_kernel", hp.conv_kernel));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels));
    PK_TRY(req_u32(g, "stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    PK_TRY(read_optional_bool_kv(g, "stt.parakeet.encoder.use_bias", k_tag, false, hp.use_bias));
    PK_TRY(read_optional_bool_kv(g, "stt.parakeet.encoder.xscaling", k_tag, false, hp.xscaling));
    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.att_context_left", k_tag, -1, hp.att_context_left));
    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.att_context_right", k_tag, -1, hp.att_context_right));
    // The attention windows are worked out in int from these (R + 1, L + R + 1, whole chunks
    // of R + 1); 2^30 encoder frames is far beyond any model and keeps that arithmetic exact.
    constexpr int32_t k_max_att_context = 1 << 30;
    if (hp.att_context_left > k_max_att_context || hp.att_context_right > k_max_att_context) {
        return kv_reject("%s: att_context_left/right = (%d, %d) too large (at most %d frames)", k_tag,
                         hp.att_context_left, hp.att_context_right, k_max_att_context);
    }

    // The cache-aware streaming menu; its first pair is the model's own context.
    std::vector<int32_t> choices;
    // The file stores the menu as one flat list of left, right, left, right. The default pair must
    // already be in hp, since both the absent case and the consistency test use it.
    switch (read_int32_array_kv(g, "stt.parakeet.encoder.att_context_size_choices", choices)) {
        case KvResult::absent:
            // Without a menu the default context becomes its only entry, so after a successful
            // read the menu holds at least one pair.
            hp.att_context_size_choices.assign(1, {hp.att_context_left, hp.att_context_right});
            break;
        case KvResult::wrong_type:
            return kv_reject("%s: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)",
                             k_tag);
        case KvResult::read:
            // An empty list has to be refused here as well, because the next test reads elements 0
            // and 1.
            if (choices.empty() || choices.size() % 2 != 0) {
                return kv_reject(
                    "%s: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)", k_tag,
                    choices.size());
            }
            if (choices[0] != hp.att_context_left || choices[1] != hp.att_context_right) {
                return kv_reject("%s: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                                 "GGUF is inconsistent",
                                 k_tag, choices[0], choices[1], hp.att_context_left, hp.att_context_right);
            }
            // emplace_back appends, so entries already in the struct would otherwise stay in front
            // of the model's own pair.
            hp.att_context_size_choices.clear();
            // Each step consumes two values: {70, 13, 70, 6} becomes (70, 13) and (70, 6).
            for (size_t i = 0; i + 1 < choices.size(); i += 2) {
                hp.att_context_size_choices.emplace_back(choices[i], choices[i + 1]);
            }
            break;
    }

    // The readers require this flag, but its value is not used here; the style branch below tests
    // the vectors for emptiness, which treats an absent list and an empty one alike.
    bool present = false;
    PK_TRY(opt_i32_array(g, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices, present));
    PK_TRY(opt_i32_array(g, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices, present));
    PK_TRY(opt_i32_array(g, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices, present));

    std::string style;
    // Read after the three chunk lists because the chunked_limited_with_rc branch needs them. A
    // missing key means regular attention, while an unknown name is an error and does not fall
    // back to the default.
    PK_TRY(read_optional_string_kv(g, "stt.parakeet.encoder.att_context_style", k_tag, "regular", style));
    if (style == "regular") {
        hp.att_context_style = k_att_regular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = k_att_chunked_limited;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = k_att_chunked_limited_with_rc;
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty()) {
            return kv_reject("%s: att_context_style=chunked_limited_with_rc requires non-empty "
                             "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                             k_tag, hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                             hp.att_chunk_right_choices.size());
        }
    } else {
        return kv_reject("%s: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                         "chunked_limited_with_rc)",
                         k_tag, style.c_str());
    }

    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.conv_context_left", k_tag, -1, hp.conv_context_left));
    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.conv_context_right", k_tag, -1, hp.conv_context_right));

    std::string norm;
    // A file without this key is taken as batch_norm; any other name than the two below stops the
    // load.
    PK_TRY(read_optional_string_kv(g, "stt.parakeet.encoder.conv_norm_type", k_tag, "batch_norm", norm));
    if (norm == "batch_norm") {
        hp.conv_norm_type = k_conv_norm_batch;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = k_conv_norm_layer;
    } else {
        return kv_reject("%s: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", k_tag,
                         norm.c_str());
    }

    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", k_tag, 0,
                                  hp.pre_encode_cache_size));
    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", k_tag, 0,
                                  hp.drop_extra_pre_encoded));
    PK_TRY(read_optional_int32_kv(g, "stt.parakeet.encoder.streaming.sampling_frames_first", k_tag, 0,
                                  hp.sampling_frames_first));
    return VOCRIT_OK;
}

// The head kind is settled first because it decides which of the remaining keys are required: none
// for CTC, predictor and joint for RNN-T, and those plus the duration list for TDT. Every path
// sets max_symbols and durations, so values left from before do not survive a successful read.
vocrit_status read_head(const gguf_context * g, ParakeetHParams & hp) {
    std::string head;
    PK_TRY(read_optional_string_kv(g, "stt.parakeet.head_kind", k_tag, "tdt", head));
    if (head == "tdt") {
        hp.head_kind = k_head_tdt;
    } else if (head == "rnnt") {
        hp.head_kind = k_head_rnnt;
    } else if (head == "ctc") {
        hp.head_kind = k_head_ctc;
    } else {
        return kv_reject("%s: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", k_tag, head.c_str());
    }

    if (hp.head_kind == k_head_ctc) {
        // The CTC head has neither predictor nor joint; nothing decodes symbols per frame.
        hp.durations.clear();
        hp.max_symbols = 0;
        return VOCRIT_OK;
    }
    // Reached only by the transducer heads. check_sizes applies the matching limits to these
    // fields and skips them for CTC, where they are not read.
    PK_TRY(req_u32(g, "stt.parakeet.predictor.hidden", hp.pred_hidden));
    PK_TRY(req_u32(g, "stt.parakeet.predictor.n_layers", hp.pred_n_layers));
    PK_TRY(req_u32(g, "stt.parakeet.predictor.vocab", hp.pred_vocab));
    PK_TRY(req_u32(g, "stt.parakeet.joint.hidden", hp.joint_hidden));
    PK_TRY(req_u32(g, "stt.parakeet.joint.num_extra_outputs", hp.num_extra_outputs));
    PK_TRY(req_str(g, "stt.parakeet.joint.activation", hp.joint_activation));
    if (hp.head_kind == k_head_rnnt) {
        // RNN-T always decodes with the standard per-frame limit, whatever the file says.
        hp.durations.clear();
        hp.max_symbols = 10;
        return VOCRIT_OK;
    }
    // A missing key and a wrong type share one error, as the list is mandatory for TDT. Its length
    // and values are tested in check_sizes, which compares it with num_extra_outputs.
    if (read_int32_array_kv(g, "stt.parakeet.tdt.durations", hp.durations) != KvResult::read) {
        return kv_reject("%s: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)", k_tag);
    }
    bool present = false;
    // Must be set before the call below, which leaves it alone when the key is absent.
    hp.max_symbols = 10;
    PK_TRY(opt_u32(g, "stt.parakeet.tdt.max_symbols", hp.max_symbols, present));
    return VOCRIT_OK;
}

// Only fetches the values; check_frontend decides later whether they can be used. It has to run
// before read_vad, which needs the sample rate.
vocrit_status read_frontend(const gguf_context * g, ParakeetHParams & hp) {
    PK_TRY(req_str(g, "stt.frontend.type", hp.frontend_type));
    PK_TRY(req_u32(g, "stt.frontend.num_mels", hp.num_mels));
    PK_TRY(req_u32(g, "stt.frontend.sample_rate", hp.sample_rate));
    PK_TRY(req_u32(g, "stt.frontend.n_fft", hp.n_fft));
    PK_TRY(req_u32(g, "stt.frontend.win_length", hp.win_length));
    PK_TRY(req_u32(g, "stt.frontend.hop_length", hp.hop_length));
    PK_TRY(req_str(g, "stt.frontend.window", hp.window));
    PK_TRY(req_str(g, "stt.frontend.normalize", hp.normalize));
    PK_TRY(req_f32(g, "stt.frontend.dither", hp.dither));
    PK_TRY(req_f32(g, "stt.frontend.pre_emphasis", hp.pre_emphasis));
    PK_TRY(req_f32(g, "stt.frontend.f_min", hp.f_min));
    PK_TRY(req_f32(g, "stt.frontend.f_max", hp.f_max));
    return VOCRIT_OK;
}

// The num_prompts key switches the whole group on. If it is absent or zero, has_prompt is not set
// and no other prompt key is looked at; if it is positive, all the others except auto_id are
// required.
vocrit_status read_prompt(const gguf_context * g, ParakeetHParams & hp) {
    if (!key_exists(g, "stt.parakeet.prompt.num_prompts")) {
        return VOCRIT_OK;
    }
    PK_TRY(req_u32(g, "stt.parakeet.prompt.num_prompts", hp.num_prompts));
    if (hp.num_prompts == 0) {
        return VOCRIT_OK;
    }
    if (hp.num_prompts < 0) {
        // A u32 beyond the signed range cannot size a tensor; no file means it.
        return kv_reject("%s: prompt.num_prompts %u out of range", k_tag, static_cast<uint32_t>(hp.num_prompts));
    }
    hp.has_prompt = true;
    PK_TRY(req_u32(g, "stt.parakeet.prompt.hidden", hp.prompt_hidden));
    PK_TRY(req_str(g, "stt.parakeet.prompt.field", hp.prompt_field));
    PK_TRY(req_str(g, "stt.parakeet.prompt.activation", hp.prompt_activation));

    // Locales and indices are two parallel lists, with entry i of one belonging to entry i of the
    // other, hence the length comparison after both are read.
    switch (read_string_array_kv(g, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
        case KvResult::wrong_type:
            return kv_reject("%s: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)",
                             k_tag);
        case KvResult::absent:
            return kv_reject("%s: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0",
                             k_tag);
        case KvResult::read:
            break;
    }
    switch (read_int32_array_kv(g, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
        case KvResult::wrong_type:
            return kv_reject("%s: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)", k_tag);
        case KvResult::absent:
            return kv_reject("%s: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0",
                             k_tag);
        case KvResult::read:
            break;
    }
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return kv_reject("%s: prompt dictionary locales/indices length mismatch (%zu vs %zu)", k_tag,
                         hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    bool auto_present = false;
    // -1 stands for no automatic prompt and remains when the key is absent. The flag separates
    // that case from a stored value that happens to read as negative.
    hp.prompt_auto_id = -1;
    PK_TRY(opt_u32(g, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id, auto_present));
    if (hp.prompt_activation != "relu") {
        return kv_reject("%s: unsupported prompt activation \"%s\" (only \"relu\" is implemented)", k_tag,
                         hp.prompt_activation.c_str());
    }
    if (hp.prompt_hidden <= 0) {
        return kv_reject("%s: prompt.hidden must be > 0 (got %d)", k_tag, hp.prompt_hidden);
    }
    // Indices are zero-based, so with num_prompts = 128 the values 0 to 127 pass and 128 is
    // refused.
    for (int32_t idx : hp.prompt_indices) {
        if (idx < 0 || idx >= hp.num_prompts) {
            return kv_reject("%s: prompt dictionary index %d out of range [0, %d)", k_tag, idx, hp.num_prompts);
        }
    }
    // Checked on both sides: a u32 above the signed range reads as negative and would
    // otherwise pass for "none".
    if (auto_present && (hp.prompt_auto_id < 0 || hp.prompt_auto_id >= hp.num_prompts)) {
        return kv_reject("%s: prompt.auto_id %d out of range [0, %d)", k_tag, hp.prompt_auto_id, hp.num_prompts);
    }
    return VOCRIT_OK;
}

// Reads two switches that are stored as names. An absent key selects the plain behaviour and an
// unknown name is an error. Whether the chosen mode suits the head and attention style is tested
// in read_parakeet_hparams.
vocrit_status read_modes(const gguf_context * g, ParakeetHParams & hp) {
    std::string masking;
    PK_TRY(read_optional_string_kv(g, "stt.parakeet.encoder.length_masking", k_tag, "none", masking));
    if (masking == "none") {
        hp.quorvel_masking = false;
    } else if (masking == "quorvel") {
        hp.quorvel_masking = true;
    } else {
        return kv_reject("%s: unsupported encoder.length_masking \"%s\"", k_tag, masking.c_str());
    }
    std::string budget;
    PK_TRY(read_optional_string_kv(g, "stt.parakeet.tdt.symbol_budget", k_tag, "per_frame", budget));
    if (budget == "per_frame") {
        hp.symbol_budget_global = false;
    } else if (budget == "global") {
        hp.symbol_budget_global = true;
    } else {
        return kv_reject("%s: unsupported tdt.symbol_budget \"%s\"", k_tag, budget.c_str());
    }
    return VOCRIT_OK;
}

// The vad.hidden key decides whether the model has this head. Once it is present, each further vad
// and segmenter key is required, so no setting silently takes a default.
vocrit_status read_vad(const gguf_context * g, ParakeetHParams & hp) {
    if (!key_exists(g, "stt.parakeet.vad.hidden")) {
        return VOCRIT_OK;
    }
    hp.has_vad = true;
    PK_TRY(req_u32(g, "stt.parakeet.vad.hidden", hp.vad_hidden));
    PK_TRY(req_u32(g, "stt.parakeet.vad.context_kernel", hp.vad_context_kernel));
    // Kept local because it is only compared: build_vad_graph applies SiLU unconditionally, so any
    // other activation has to be refused here.
    std::string activation;
    PK_TRY(req_str(g, "stt.parakeet.vad.activation", activation));
    PK_TRY(req_f32(g, "stt.parakeet.vad.speech_threshold", hp.speech_threshold));
    PK_TRY(req_f32(g, "stt.parakeet.vad.min_speech_seconds", hp.min_speech_seconds));
    PK_TRY(req_f32(g, "stt.parakeet.vad.min_gap_seconds", hp.min_gap_seconds));
    PK_TRY(req_f32(g, "stt.parakeet.segmenter.max_segment_seconds", hp.max_segment_seconds));
    PK_TRY(req_f32(g, "stt.parakeet.segmenter.min_segment_seconds", hp.min_segment_seconds));
    PK_TRY(req_f32(g, "stt.parakeet.segmenter.min_pause_seconds", hp.min_pause_seconds));
    PK_TRY(req_f32(g, "stt.parakeet.segmenter.scan_block_seconds", hp.scan_block_seconds));
    // Written as positive conditions so that a NaN length fails them.
    const bool lengths_ordered = hp.min_segment_seconds < hp.max_segment_seconds &&
                                 hp.max_segment_seconds <= hp.scan_block_seconds;
    // The kernel must be odd because build_vad_graph pads by K/2 on each side, which keeps the
    // frame count only for odd K. The lengths must satisfy min < max <= scan block: 2, 30 and 60
    // seconds pass, while 2, 30 and 20 fail because a segment could outgrow its block.
    if (activation != "silu" || hp.vad_hidden <= 0 || hp.vad_context_kernel <= 0 || hp.vad_context_kernel % 2 == 0 ||
        !lengths_ordered) {
        return kv_reject("%s: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)", k_tag,
                         activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    // Long-form cutting must make progress: finite settings, scan blocks no shorter than the
    // shortest last block (0.5 s) and segments of at least one sample.
    for (const float v : {hp.speech_threshold, hp.min_speech_seconds, hp.min_gap_seconds, hp.min_pause_seconds}) {
        if (!std::isfinite(v)) {
            return kv_reject("%s: vad/segmenter settings must be finite", k_tag);
        }
    }
    // The ordering test above already holds max_segment_seconds at or below this value, so a
    // finite scan block bounds the longest segment too.
    if (!std::isfinite(hp.scan_block_seconds) || hp.scan_block_seconds < 0.5f) {
        return kv_reject("%s: segmenter scan_block_seconds (%g) must be at least 0.5", k_tag,
                         static_cast<double>(hp.scan_block_seconds));
    }
    // At 16000 Hz a maximum of 0.00003 s is 0.48 samples and is refused, while 0.00004 s is 0.64
    // and passes. The rate itself is not validated until check_frontend, so a non-positive one is
    // skipped here and reported there as a frontend error.
    if (hp.sample_rate > 0 && static_cast<double>(hp.max_segment_seconds) * hp.sample_rate < 0.5) {
        return kv_reject("%s: segmenter max_segment_seconds (%g) is shorter than one sample", k_tag,
                         static_cast<double>(hp.max_segment_seconds));
    }
    return VOCRIT_OK;
}

// Both a missing key and an empty layer list mean that the model has no speaker kernels, and then
// the type key is not required.
vocrit_status read_spk_kernels(const gguf_context * g, ParakeetHParams & hp) {
    if (!key_exists(g, "stt.parakeet.encoder.spk_kernel_layers")) {
        return VOCRIT_OK;
    }
    // The key is known to exist at this point, so any result other than a read means a wrong type.
    if (read_int32_array_kv(g, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers) != KvResult::read) {
        return kv_reject("%s: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)", k_tag);
    }
    if (hp.spk_kernel_layers.empty()) {
        return VOCRIT_OK;
    }
    hp.has_spk_kernel = true;
    // Each entry must be 0: {0} is accepted and {0, 3} is refused at the 3.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return kv_reject("%s: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", k_tag,
                             layer);
        }
    }
    PK_TRY(req_str(g, "stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type));
    if (hp.spk_kernel_type != "ff") {
        return kv_reject("%s: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", k_tag,
                         hp.spk_kernel_type.c_str());
    }
    PK_TRY(read_optional_bool_kv(g, "stt.parakeet.encoder.add_bg_spk_kernel", k_tag, false, hp.add_bg_spk_kernel));
    return VOCRIT_OK;
}

// Tests the encoder, predictor and joint numbers after all readers have run. It changes nothing in
// hp, and the order inside matters: positivity comes first so that later divisions and casts are
// well defined.
vocrit_status check_sizes(const ParakeetHParams & hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return kv_reject("%s: encoder hparams must be positive", k_tag);
    }
    // Each attention head takes an equal slice of the width: 1024 over 8 heads gives 128, while
    // 1000 over 16 leaves 8 over and is refused. n_heads is at least 1 here, so the remainder is
    // defined.
    if (hp.d_model % hp.n_heads != 0) {
        return kv_reject("%s: encoder d_model (%d) not divisible by n_heads (%d)", k_tag, hp.d_model, hp.n_heads);
    }
    if (hp.head_kind != k_head_ctc) {
        if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2) {
            return kv_reject("%s: predictor hparams must be positive", k_tag);
        }
        if (hp.joint_hidden < 1 || hp.num_extra_outputs < 0) {
            return kv_reject("%s: joint hparams invalid", k_tag);
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
            return kv_reject("%s: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                             k_tag, hp.joint_activation.c_str());
        }
        // The extra joint outputs are the duration classes of TDT, which an RNN-T head does not
        // have.
        if (hp.head_kind == k_head_rnnt && hp.num_extra_outputs != 0) {
            return kv_reject("%s: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", k_tag,
                             hp.num_extra_outputs);
        }
        if (hp.head_kind == k_head_tdt) {
            if (hp.durations.empty()) {
                return kv_reject("%s: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)", k_tag);
            }
            // One extra output is needed per duration, so {0, 1, 2, 3, 4} requires
            // num_extra_outputs = 5. The cast is sound because negative counts were refused above.
            if (hp.durations.size() != static_cast<size_t>(hp.num_extra_outputs)) {
                return kv_reject("%s: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                                 k_tag, hp.durations.size(), hp.num_extra_outputs);
            }
            // Zero is allowed, since a TDT head may emit a symbol without advancing; a negative
            // value would move backwards in time.
            for (int32_t d : hp.durations) {
                if (d < 0) {
                    return kv_reject("%s: stt.parakeet.tdt.durations contains negative value %d", k_tag, d);
                }
            }
            if (hp.max_symbols < 0) {
                return kv_reject("%s: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", k_tag, hp.max_symbols);
            }
        }
    }
    return VOCRIT_OK;
}

// Accepts only the feature settings that are implemented. The first test guarantees positive sizes
// for the comparisons that follow.
vocrit_status check_frontend(const ParakeetHParams & hp) {
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
        return kv_reject("%s: frontend dimensions must be positive", k_tag);
    }
    // The analysis window has to fit in one FFT frame: 400 samples in a 512-point FFT pass, 600 do
    // not.
    if (hp.win_length > hp.n_fft) {
        return kv_reject("%s: frontend win_length (%d) > n_fft (%d)", k_tag, hp.win_length, hp.n_fft);
    }
    // Written as a negated positive condition so that a NaN at either edge is refused. An empty
    // band, with f_min equal to f_max, fails too.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return kv_reject("%s: frontend mel band invalid: f_min=%f f_max=%f", k_tag, hp.f_min, hp.f_max);
    }
    // Zero is valid and means no dither; the negated form also catches NaN.
    if (!(hp.dither >= 0.0f)) {
        return kv_reject("%s: frontend dither must be >= 0 (got %f)", k_tag, hp.dither);
    }
    if (hp.frontend_type != "mel") {
        return kv_reject("%s: unsupported frontend type \"%s\" (only \"mel\")", k_tag, hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return kv_reject("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", k_tag,
                         hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return kv_reject(
            "%s: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)", k_tag,
            hp.normalize.c_str());
    }
    if (!is_power_of_two(hp.n_fft)) {
        return kv_reject("%s: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", k_tag, hp.n_fft);
    }
    return VOCRIT_OK;
}

}  // namespace

// Expects a default-initialised hp: read_prompt, read_vad and read_spk_kernels only turn their
// has_ flags on, so reusing a struct from another model could keep features that this file lacks.
vocrit_status read_parakeet_hparams(const gguf_context * gguf, ParakeetHParams & hp) {
    if (gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    PK_TRY(read_encoder(gguf, hp));
    PK_TRY(read_head(gguf, hp));
    PK_TRY(read_frontend(gguf, hp));
    PK_TRY(read_prompt(gguf, hp));
    PK_TRY(read_modes(gguf, hp));
    PK_TRY(read_vad(gguf, hp));
    // Placed here because it joins the style from read_encoder with flags set by read_modes and
    // read_vad.
    if ((hp.has_vad || hp.quorvel_masking) && hp.att_context_style != k_att_regular) {
        return kv_reject("%s: quorvel masking / VAD head require regular attention", k_tag);
    }
    // read_modes accepts the global budget for any head, so the pairing with the head kind is
    // enforced here.
    if (hp.symbol_budget_global && hp.head_kind != k_head_tdt) {
        return kv_reject("%s: tdt.symbol_budget=global requires a TDT head", k_tag);
    }
    PK_TRY(read_spk_kernels(gguf, hp));
    PK_TRY(check_sizes(hp));
    PK_TRY(check_frontend(hp));
    return VOCRIT_OK;
}

// Gives the output length of one halving stage for an input of n. The result matches a convolution
// of width 3 and stride 2 with a total padding of 2, or of 3 for chunked_limited.
int64_t pre_encode_stage_size(const ParakeetHParams & hp, int64_t n) {
    // With c = 1 the result is n/2 rounded up, so 128 gives 64 and 5 gives 3. With c = 0 it is n/2
    // rounded down plus one, so 128 gives 65 and 5 still gives 3. The chunked_limited_with_rc
    // style uses c = 1, like regular attention.
    const int64_t c = hp.att_context_style == k_att_chunked_limited ? 0 : 1;
    return (n - c) / 2 + 1;
}

// Number of frequency bins left after the pre-encoder, starting from num_mels.
int64_t pre_encode_freq_size(const ParakeetHParams & hp) {
    int64_t m = hp.num_mels;
    // The three stages are fixed and do not follow subsampling_factor. 128 mels shrink to 64, 32
    // and 16, or to 65, 33 and 17 with chunked_limited. Rounding happens at each stage, so a
    // single division by 8 would not give the second result.
    for (int i = 0; i < 3; ++i) {
        m = pre_encode_stage_size(hp, m);
    }
    return m;
}

}  // namespace vocrit::parakeet
