/*
 * Ties the moonshine recogniser into the runtime: the record at the end hands out the hooks for
 * loading a model, opening a session and running it. Loading goes through a shared template that
 * calls back into load_model; opening a session picks the attention variants for the backend. Two
 * predicates then decide how a run decodes, from the backend class, the debug switch and the
 * session's flags.
 */
#include "arch/moonshine/moonshine.h"

#include <chrono>
#include <memory>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::moonshine {

const char * const k_default_variant = "moonshine";

namespace {

constexpr const char * k_tag = "moonshine";

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, MoonshineModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;
    apply_family_invariants(m);
    m.caps.n_languages = 0;
    m.caps.languages = nullptr;

    return load_from_file(loader, params, m, k_tag, read_moonshine_hparams, moonshine_max_audio_ms,
                          build_moonshine_weights);
}

}  // namespace

MoonshineSession::~MoonshineSession() {
    // The cache was allocated through the session's backends: it goes before them.
    kv.free();
    release_scratch();
}

// Looks at the model only, whereas decodes_per_token also depends on session flags, so the two can
// differ for one session.
bool per_step_decoding(const MoonshineModel & m) {
    return cpu_class(m.plan.primary_kind) || debug::enabled();
}

bool decodes_per_token(const MoonshineSession & s, const MoonshineModel & m) {
    return debug::enabled() || s.graph_per_token || (cpu_class(m.plan.primary_kind) && !s.dec_flash);
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<MoonshineModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto session = new_session<MoonshineSession>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const MoonshineModel *>(model);
    session->enc_flash = true;
    // On Metal the decoder starts without fused attention while the encoder keeps it. The
    // environment overrides come after both defaults so that they can replace them.
    session->dec_flash = m->plan.primary_kind != BackendKind::metal;
    flash::apply_env_overrides(session->enc_flash, session->dec_flash);
    session->kv.n_batch = 1;
    *out = session.release();
    // Until release() the unique owner would destroy the session on an early return; from here it
    // belongs to the caller.
    return VOCRIT_OK;
}

const Arch arch = offline_recogniser("moonshine", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::moonshine
