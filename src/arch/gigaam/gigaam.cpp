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

namespace vocrit::gigaam {
namespace {

constexpr const char * k_tag = "gigaam";

// Owns the weight file's GGUF context for the duration of the load.
struct GgufGuard {
    gguf_context * g = nullptr;
    ~GgufGuard() {
        if (g != nullptr) gguf_free(g);
    }
};

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, GigaamModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "gigaam-v3-e2e-rnnt";
    m.backend_name.clear();
    apply_family_invariants(m);
    m.caps.n_languages = 0;
    m.caps.languages = nullptr;
    vocrit_status st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    st = read_languages_kv(loader.gguf, m);
    if (st != VOCRIT_OK) return st;
    st = static_cast<vocrit_status>(m.tok.load(loader.gguf));
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tokenizer load failed (%s)", k_tag, vocrit_status_string(st));
        return st;
    }
    st = read_gigaam_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    m.caps.max_audio_ms = 25000;

    GgufGuard file;
    gguf_init_params gp = {};
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    file.g = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.g == nullptr || m.weight_ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen %s for its tensors", k_tag, loader.path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = build_gigaam_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) return st;

    vocrit_model_load_params defaults;
    vocrit_model_load_params_init(&defaults);
    st = load_common::init_backends(params != nullptr ? *params : defaults, k_tag, m.backends);
    if (st != VOCRIT_OK) return st;
    const char * name = ggml_backend_name(m.backends.primary);
    m.backend_name = name != nullptr ? name : "";
    m.backend = m.backends.primary;
    m.weight_buffer = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.backends.primary);
    if (m.weight_buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam: ggml_backend_alloc_ctx_tensors failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag);
    if (st != VOCRIT_OK) return st;
    build_host_decoder_weights(m.weights, m.hparams, m.host_decoder);
    m.frontend.init(m.hparams, m.weights);
    return VOCRIT_OK;
}

}  // namespace

GigaamModel::~GigaamModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    backends.release();
    backend = nullptr;
}

void GigaamSession::on_scratch_released() { enc_out_tensor = nullptr; }

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<GigaamModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto session = new_session<GigaamSession>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = session.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "gigaam",
    &load,
    &init_context,
    &run,
    &run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    nullptr,  // run_validate
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vocrit::gigaam
