/*
 * Loads a model file into a GraniteNarModel and publishes the architecture record with its load,
 * session and run hooks. load_model() first reads the tokenizer, hyper-parameters and front-end
 * and checks that the token ids agree, then reopens the file for the tensors, sets up the
 * backends, allocates the weight buffer, streams the data into it and fuses the BatchNorms. Each
 * step uses what the earlier ones left in the model, so the order is fixed. The remaining
 * functions hand this model's settings to the shared granite code.
 */
#include "arch/granite_nar/granite_nar.h"

#include <string>

#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "nn/granite/mel_setup.h"
#include "text/model_header_keys.h"
#include "nn/granite/encoder.h"

namespace vocrit::granite_nar {
namespace {

constexpr const char * k_tag = "granite_nar";

vocrit_status build_mel(const gguf_context * g, const std::string & path, GraniteNarModel & m) {
    return make_mel_frontend_from_file(g, path, k_tag, granite_common::ctc_mel_config(m.hparams), m.mel);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, GraniteNarModel & m) {
    if (loader.gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit_status st = open_load(loader, m, arch, "granite-speech-nar", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    GraniteNarHParams & hp = m.hparams;
    st = read_granite_nar_hparams(loader.gguf, hp);
    if (st != VOCRIT_OK) return st;
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // run() fills the insertion slots with eos_id and drops the same id from the output, so
    // decoding cannot work without it.
    if (hp.eos_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int32_t n_vocab = static_cast<int32_t>(m.tok.tokens.size());
    // The final argmax ranges over dec_vocab_size and its ids go to the tokenizer, so equal sizes
    // give every such id a token.
    if (n_vocab != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_vocab,
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Both the slot id and the hypothesis ids are looked up in the token embedding.
    if (hp.eos_id >= n_vocab) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: eos_token_id (%d) outside the vocabulary (%d)", hp.eos_id, n_vocab);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.enc_bpe_output_dim >= 2) {
        // Largest id the hypothesis can hold. With 10 outputs and blank id 0, ids 1 to 9 shift
        // down to 0 to 8, so it is 8; with another blank id nothing shifts and the bound is 9. A
        // head with fewer than two outputs yields no hypothesis and needs no check.
        const int32_t largest = hp.enc_bpe_blank_id == 0 ? hp.enc_bpe_output_dim - 2 : hp.enc_bpe_output_dim - 1;
        if (largest >= n_vocab) {
            log_msg(VOCRIT_LOG_ERROR, "granite_nar: the BPE head can emit id %d, outside the vocabulary (%d)", largest,
                    n_vocab);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    m.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    set_context_limits(hp, m);
    st = build_mel(loader.gguf, loader.path, m);
    if (st != VOCRIT_OK) return st;

    load_common::GgufFile file;
    st = load_common::reopen_for_tensors(loader.path, k_tag, &m.weight_ctx, file);
    if (st != VOCRIT_OK) return st;
    // Runs before the weight buffer exists, so a failed lookup ends the load before that memory is
    // allocated.
    st = build_granite_nar_weights(m.weight_ctx, hp, m.weights);
    if (st != VOCRIT_OK) return st;
    vocrit_model_load_params defaults;
    vocrit_model_load_params_init(&defaults);
    st = load_common::init_backends(params != nullptr ? *params : defaults, k_tag, m.plan);
    if (st != VOCRIT_OK) return st;
    const char * name = ggml_backend_name(m.plan.primary);
    m.backend_name = name != nullptr ? name : "";
    m.backend = m.plan.primary;
    // Gives the tensors of weight_ctx their storage on the primary backend. It has to precede the
    // streaming, which writes into that storage.
    m.weight_buf = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.plan.primary);
    if (m.weight_buf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: alloc_ctx_tensors failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag);
    if (st != VOCRIT_OK) return st;
    // Comes last because the fused scale and shift are computed from BatchNorm values that have
    // just been streamed in.
    return fuse_batch_norm(m);
}

}  // namespace

// The channel count is the widened convolution's: a hidden size of 1024 with an expansion of 2
// gives 2048.
vocrit_status fuse_batch_norm(GraniteNarModel & m) {
    return granite_common::fuse_model_batch_norm(m, m.weights.enc_blocks,
                                                 m.hparams.enc_hidden * m.hparams.enc_conv_expansion, k_tag);
}

std::vector<int32_t> precompute_pos_rows(int S, int M) { return granite_common::pos_rows(S, M); }

std::vector<float> precompute_last_block_mask(int S, int r) { return granite_common::last_block_mask(S, r); }

vocrit_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                        std::vector<float> & out, int & n_stacked) {
    return granite_common::stack_mel_frames(mel, samples, n_samples, n_threads, out, n_stacked, k_tag);
}

GraniteNarSession::GraniteNarSession() = default;

GraniteNarSession::~GraniteNarSession() { release_scratch(); }

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<GraniteNarModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return granite_common::init_session<GraniteNarSession>(model, arch, params, out, false);
}

// Batches go through the core's serial driver.
const Arch arch = offline_recogniser("granite_speech_nar", &load, &init_context, &run, nullptr);

}  // namespace vocrit::granite_nar
