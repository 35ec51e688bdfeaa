/*
 * Reads the cohere_asr hyper-parameters from GGUF metadata and checks them. The shared reader
 * takes the encoder and decoder keys, this code adds the keys special to cohere, and validation
 * runs last, on the complete record.
 */
#include "arch/cohere/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
#include "nn/enc_dec/kv_cache.h"

namespace vocrit::cohere {
namespace {

constexpr const char * k_tag = "cohere";

vocrit_status read_keys(const gguf_context * g, CohereHParams & hp) {
    VOCRIT_KV_TRY(enc_dec::read_encoder_decoder_keys(g, "stt.cohere.", k_tag, true,
                                                     {"hidden_size", "inner_size", "max_seq_len", nullptr}, hp));
    VOCRIT_KV_TRY(read_required_u32_kv(g, "stt.cohere.decoder_start_token_id", k_tag, hp.decoder_start_token_id));
    // Both head flags fall back to true when their key is absent, the same defaults as in
    // CohereHParams.
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.cohere.head.log_softmax", k_tag, true, hp.log_softmax));
    VOCRIT_KV_TRY(read_optional_bool_kv(g, "stt.cohere.head.tied_weights", k_tag, true, hp.tied_weights));
    return enc_dec::read_frontend_keys(g, k_tag, hp);
}

vocrit_status validate(const CohereHParams & hp) {
    // The three texts tell the user which window, normalisation and padding values are accepted
    // when a check refuses the file's choice.
    return enc_dec::check_encoder_decoder(hp, "cohere", "hidden", false,
                                          {" (only \"hann\" is implemented)", " (only \"per_feature\" is implemented)",
                                           " (only \"reflect\" and \"constant\" are implemented)"});
}

}  // namespace

vocrit_status read_cohere_hparams(const gguf_context * g, CohereHParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    return validate(hp);
}

// The limit follows from the encoder's position count and the length of one subsampled frame.
uint64_t cohere_max_audio_ms(const CohereHParams & hp) {
    return enc_dec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.fe_hop_length, hp.fe_sample_rate);
}

}  // namespace vocrit::cohere
