/*
 * Connects the GigaAM model to the library's load and session hooks. Loading reads the
 * hyper-parameters, binds the tensors by them, and then derives the host-side decoder weights and
 * the front-end tables, so each step relies on the one before.
 */
#include "arch/gigaam/gigaam.h"

#include <chrono>
#include <memory>

#include "core/model/load_hook.h"
#include "core/session/init_hook.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::gigaam {
namespace {

constexpr const char * k_tag = "gigaam";

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, GigaamModel & m) {
    vocrit_status st = open_load(loader, m, arch, "gigaam-v3-e2e-rnnt", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_gigaam_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    m.caps.max_audio_ms = 25000;

    st = load_common::load_tensors(loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buf, k_tag,
                                   [&](ggml_context * ctx) { return build_gigaam_weights(ctx, m.hparams, m.weights); });
    if (st != VOCRIT_OK) return st;
    // Must follow load_tensors: reading back a tensor that has no buffer yet gives an empty
    // vector. The front-end tables on the next line would likewise stay zero.
    build_host_decoder_weights(m.weights, m.hparams, m.host_decoder);
    m.frontend.init(m.hparams, m.weights);
    return VOCRIT_OK;
}

}  // namespace

// Drops the encoder output handle so that it is not used after the scratch memory is released.
void GigaamSession::on_scratch_released() { enc_out_tensor = nullptr; }

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<GigaamModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return plain_init_hook<GigaamSession>(model, arch, params, out);
}

const Arch arch = offline_recogniser("gigaam", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::gigaam
