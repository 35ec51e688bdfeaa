/*
 * Reads the granite5_ctc hyperparameters from GGUF metadata and rejects combinations the host
 * front-end and the encoder graph cannot handle. Reading comes first and fills the struct in
 * place; the checks then compare fields with each other, so they need all of them present. The
 * graph builder and the front-end divide by these values and size tensors from them, relying on
 * the ranges enforced here. The sorted subsampling list is also what makes the block lookup at the
 * end work.
 */
#include "arch/granite5_ctc/hparams.h"

#include <algorithm>
#include <initializer_list>

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::granite5_ctc {
namespace {

constexpr const char * k_tag = "granite5_ctc";

vocrit_status read_u32s(const gguf_context * g, std::initializer_list<U32Key> keys) {
    return read_required_u32s(g, k_tag, keys);
}

// Writes straight into hp as it goes, so a rejected file can leave it partly filled. The encoder
// sizes come before the subsampling list because its entries are checked against n_layers.
vocrit_status read_keys(const gguf_context * g, Granite5CtcHParams & hp) {
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.variant", k_tag, "", hp.variant));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite5_ctc.encoder.n_layers", &hp.n_layers},
                                {"stt.granite5_ctc.encoder.hidden", &hp.hidden},
                                {"stt.granite5_ctc.encoder.n_heads", &hp.n_heads},
                                {"stt.granite5_ctc.encoder.head_dim", &hp.head_dim},
                                {"stt.granite5_ctc.encoder.intermediate", &hp.intermediate},
                                {"stt.granite5_ctc.encoder.input_dim", &hp.input_dim},
                                {"stt.granite5_ctc.encoder.output_dim", &hp.output_dim},
                                {"stt.granite5_ctc.encoder.conv_kernel_size", &hp.conv_kernel_size},
                                {"stt.granite5_ctc.encoder.conv_expansion", &hp.conv_expansion},
                                {"stt.granite5_ctc.encoder.context_size", &hp.context_size},
                                {"stt.granite5_ctc.encoder.max_pos_emb", &hp.max_pos_emb},
                                {"stt.granite5_ctc.encoder.self_cond_layer", &hp.self_cond_layer}}));
    hp.subsample_layers.clear();
    switch (read_int32_array_kv(g, "stt.granite5_ctc.encoder.subsample_layers", hp.subsample_layers)) {
        case KvResult::wrong_type:
            return kv_reject("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
        // Without the key the list stays empty and no block subsamples.
        case KvResult::absent:
            hp.subsample_layers.clear();
            break;
        case KvResult::read:
            break;
    }
    // Sorted because is_subsample_block uses a binary search and the encoder graph takes back() as
    // the last subsampling block. Entries count blocks from 0.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (int32_t e : hp.subsample_layers) {
        if (e < 0 || e >= hp.n_layers) {
            return kv_reject("granite5_ctc: subsample_layers entry %d out of range [0, %d)", e, hp.n_layers);
        }
    }
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.granite5_ctc.blank_id", &hp.blank_id}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.type", k_tag, hp.frontend_type));
    VOCRIT_KV_TRY(read_u32s(g, {{"stt.frontend.sample_rate", &hp.sample_rate},
                                {"stt.frontend.num_mels", &hp.num_mels},
                                {"stt.frontend.n_fft", &hp.n_fft},
                                {"stt.frontend.win_length", &hp.win_length},
                                {"stt.frontend.hop_length", &hp.hop_length},
                                {"stt.frontend.delta_win_length", &hp.delta_win_length},
                                {"stt.frontend.stack_factor", &hp.stack_factor}}));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.window", k_tag, hp.window));
    VOCRIT_KV_TRY(read_required_string_kv(g, "stt.frontend.normalize", k_tag, hp.normalize));
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.frontend.pad_mode", k_tag, "reflect", hp.pad_mode));
    VOCRIT_KV_TRY(read_optional_string_kv(g, "stt.frontend.mel_norm", k_tag, "htk", hp.mel_norm));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.dither", k_tag, hp.dither));
    VOCRIT_KV_TRY(read_required_f32_kv(g, "stt.frontend.logmel_floor_db", k_tag, hp.logmel_floor_db));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.frontend.deltas", k_tag, true, hp.deltas));
    return VOCRIT_OK;
}

// Returns at the first violated rule. The early checks admit only the one front-end variant that
// is implemented; the later ones guard sizes and indices.
vocrit_status check(const Granite5CtcHParams & hp) {
    if (hp.normalize != "per_utterance") {
        return kv_reject("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                         hp.normalize.c_str());
    }
    if (hp.window != "hann_periodic") {
        return kv_reject("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")",
                         hp.window.c_str());
    }
    if (hp.mel_norm != "htk") {
        return kv_reject("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    }
    if (hp.stack_factor != 2) {
        return kv_reject("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    }
    if (hp.delta_win_length != 3) {
        return kv_reject(
            "granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
            "win_length=3 special case)",
            hp.delta_win_length);
    }
    const int delta = hp.deltas ? 2 : 1;
    // Must equal the row width that compute_encoder_input writes: 80 mels with deltas and a stack
    // of 2 give 80 * 2 * 2 = 320. The product is taken in 64 bits, so a huge num_mels from the
    // file cannot overflow it.
    const int64_t produced = static_cast<int64_t>(hp.num_mels) * delta * 2;
    if (produced != hp.input_dim) {
        return kv_reject(
            "granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
            "encoder.input_dim is %d",
            static_cast<long long>(produced), hp.num_mels, delta, 2, hp.input_dim);
    }
    // An odd kernel pads equally on both sides, for example 7 frames each for a kernel of 15. A
    // kernel of 0 is also caught here, as even.
    if (hp.conv_kernel_size % 2 == 0) {
        return kv_reject("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                         hp.conv_kernel_size);
    }
    if (hp.context_size <= 0) {
        return kv_reject("granite5_ctc: context_size must be positive, got %d", hp.context_size);
    }
    // Both ends are valid: 0 disables self-conditioning, and n_layers places it after the last
    // block, just before the final projection.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
        return kv_reject("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    }
    // What the graph and the front-end divide by or size tensors from: a value of 0 (or one
    // above 2^31 - 1, which reads as negative) would divide by zero or shape a tensor wrongly.
    const struct {
        const char * name;
        int32_t v;
    } sizes[] = {{"encoder.n_layers", hp.n_layers},       {"encoder.hidden", hp.hidden},
                 {"encoder.n_heads", hp.n_heads},         {"encoder.head_dim", hp.head_dim},
                 {"encoder.intermediate", hp.intermediate}, {"encoder.output_dim", hp.output_dim},
                 {"encoder.conv_kernel_size", hp.conv_kernel_size},
                 {"encoder.conv_expansion", hp.conv_expansion},
                 {"encoder.max_pos_emb", hp.max_pos_emb}, {"frontend.sample_rate", hp.sample_rate},
                 {"frontend.num_mels", hp.num_mels},      {"frontend.n_fft", hp.n_fft},
                 {"frontend.win_length", hp.win_length},  {"frontend.hop_length", hp.hop_length}};
    // input_dim is not in the table because the equality above ties it to num_mels, which is
    // checked here. context_size has its own check above.
    for (const auto & s : sizes) {
        if (s.v <= 0) {
            return kv_reject("granite5_ctc: %s must be positive, got %d", s.name, s.v);
        }
    }
    // The position rows reach rows M - S + 1 to M + S - 1 of a table of 2M + 1 rows.
    if (hp.context_size > hp.max_pos_emb + 1) {
        // Equality still fits: with M = 3 and S = 4 the rows run from 0 to 6, exactly the 7 rows
        // of the table.
        return kv_reject("granite5_ctc: context_size (%d) > max_pos_emb + 1 (%d)", hp.context_size, hp.max_pos_emb + 1);
    }
    // The blank is one of the ids the CTC head scores, so it must be a valid index into a frame's
    // output_dim logits.
    if (hp.blank_id < 0 || hp.blank_id >= hp.output_dim) {
        return kv_reject("granite5_ctc: blank_id %d outside the CTC width [0, %d)", hp.blank_id, hp.output_dim);
    }
    return VOCRIT_OK;
}

}  // namespace

// The only entry point that fills the struct: callers get success only after both reading and
// checking have passed.
vocrit_status read_granite5_ctc_hparams(const gguf_context * g, Granite5CtcHParams & hp) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    VOCRIT_KV_TRY(read_keys(g, hp));
    return check(hp);
}

// Valid only while subsample_layers is sorted, which read_keys ensures. An index that is not in
// the list, including one out of range, gives false.
bool is_subsample_block(const Granite5CtcHParams & hp, int b) {
    return std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), b);
}

}  // namespace vocrit::granite5_ctc
