/*
 * Loads a granite5_ctc model from a GGUF file, creates its sessions, and publishes both operations
 * in the architecture record together with the run hooks. Loading passes one model object through
 * a chain of steps, each of which fills part of it and stops the load if it fails.
 */
#include "arch/granite5_ctc/granite5_ctc.h"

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

namespace vocrit::granite5_ctc {
namespace {

constexpr const char * k_tag = "granite5_ctc";

// Derives the configuration from the hyperparameters, then completes it with the file's tables
// before the front-end is made from it.
vocrit_status build_mel(const gguf_context * g, const std::string & path, Granite5CtcModel & m) {
    const Granite5CtcHParams & hp = m.hparams;
    MelConfig c = granite_common::ctc_mel_config(hp);
    // Both tables are part of this model: a file without them is incomplete.
    if (!granite_common::read_mel_tables(g, path, k_tag, true, c)) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: the front-end tables \"frontend.mel_filterbank\" and "
                                  "\"frontend.window\" are required");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return make_mel_frontend(c, k_tag, m.mel);
}

// The hyperparameters must be read before the other steps: the front-end configuration and the
// weight tensors are both built from them. Batch-norm fusion comes last because it works on the
// loaded blocks.
vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, Granite5CtcModel & m) {
    if (loader.gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit_status st = open_load(loader, m, arch, "granite-speech-5.0-470m-turboctc", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_granite5_ctc_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    st = build_mel(loader.gguf, loader.path, m);
    if (st != VOCRIT_OK) return st;

    st = load_common::load_tensors(
        loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buf, k_tag,
        [&](ggml_context * ctx) { return build_granite5_ctc_weights(ctx, m.hparams, m.weights); });
    if (st != VOCRIT_OK) return st;
    return fuse_batch_norm(m);
}

}  // namespace

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    // Or-ing keeps feature bits that are already set.
    model.features |= uint64_t{1} << 3;
}

vocrit_status fuse_batch_norm(Granite5CtcModel & m) {
    // This width must equal the conv_channels that build_encoder_graph gives each block.
    return granite_common::fuse_model_batch_norm(m, m.weights.blocks, m.hparams.hidden * m.hparams.conv_expansion,
                                                 k_tag);
}

Granite5CtcSession::Granite5CtcSession() = default;

// Runs while enc_input and logits still exist, since members are destroyed after the destructor's
// body.
Granite5CtcSession::~Granite5CtcSession() { release_scratch(); }

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<Granite5CtcModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto session = new_session<Granite5CtcSession>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = session.release();
    // Ownership of the session has passed to the caller here.
    return VOCRIT_OK;
}

// Has external linkage despite being const, because the header declares it extern.
const Arch arch = offline_recogniser("granite_speech5_ctc", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::granite5_ctc
