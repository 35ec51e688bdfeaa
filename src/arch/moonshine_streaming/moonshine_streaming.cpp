/*
 * Ties the streaming recogniser into one arch record and supplies the parts that load a model,
 * create a session and prepare the decoder cache. Loading fills in the identity and fixed
 * capabilities, then passes this architecture's key reader, audio limit and weight builder to the
 * loader shared with the moonshine family. Each session owns its cache and backend instances, and
 * a single-sequence decode needs ensure_kv_cache_for_T first, because the cache's frame count must
 * equal that of the audio. The run and stream functions named in the record work on that same
 * session state.
 */
#include "arch/moonshine_streaming/moonshine_streaming.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "arch/moonshine_streaming/stream.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::moonshine_streaming {

const char * const k_default_variant = "moonshine-streaming";

namespace {

constexpr const char * k_tag = "moonshine_streaming";

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, MoonshineStreamingModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;
    m.backend_name.clear();
    moonshine_streaming::apply_family_invariants(m);

    return moonshine::load_from_file(loader, params, m, k_tag, read_moonshine_streaming_hparams,
                                     moonshine_streaming_max_audio_ms, build_moonshine_streaming_weights);
}

}  // namespace

MoonshineStreamingSession::~MoonshineStreamingSession() {
    kv.free();
    release_scratch();
}

void apply_family_invariants(vocrit_model & model) {
    moonshine::apply_family_invariants(model);
    model.caps.streaming = true;
}

vocrit_status ensure_kv_cache_for_T(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int T, int budget) {
    if (s == nullptr || m == nullptr || T < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const MoonshineStreamingHParams & hp = m->hparams;
    const int need = budget > 0 ? budget : hp.max_position_embeddings;
    // The frame count must match exactly, while spare positions do no harm: a cache made for T =
    // 50 serves T = 50 with any budget up to its n_ctx, but not T = 49.
    if (s->kv.has_buffer() && s->kv.n_enc == T && s->kv.n_ctx >= need) {
        // A batch's cache is read through the single-sequence layout: its first n_ctx
        // positions and T frames of each layer lie within the larger buffer.
        s->kv.n_batch = 1;
        // Old contents stay in the buffer and only the counters drop; with cross_ready at 0 the
        // caller has to compute the cross keys and values again.
        s->kv.n_past = 0;
        s->kv.n_kv = 0;
        s->kv.cross_ready = 0;
        return VOCRIT_OK;
    }
    vocrit_status st = s->ensure_backends(m->plan, k_tag);
    if (st != VOCRIT_OK) return st;
    s->kv.free();
    const ggml_type type = s->kv_precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Room for the model's full position count is taken even for a small budget, so later runs
    // with the same T can reuse the cache.
    if (!moonshine::kv_cache_init(s->kv, s->backends.front(), std::max(need, hp.max_position_embeddings), T,
                                  hp.dec_d_model, hp.dec_n_layers, type, k_tag)) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: KV cache allocation failed \xE2\x80\x94 out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    s->kv.n_batch = 1;
    return VOCRIT_OK;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<MoonshineStreamingModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto session = new_session<MoonshineStreamingSession>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    session->enc_flash = true;
    session->dec_flash = true;
    flash::apply_env_overrides(session->enc_flash, session->dec_flash);
    session->kv.n_batch = 1;
    *out = session.release();
    return VOCRIT_OK;
}

// The address of this record is the identity test: load_model stores it in the model, and
// usable_model compares it before casting.
const Arch arch = streaming_recogniser("moonshine_streaming", &load, &init_context, &run, &run_batch, &stream_validate,
                                       &stream_begin, &stream_feed, &stream_finalize, &stream_reset,
                                       &accepts_ext_kind);

}  // namespace vocrit::moonshine_streaming
