/*
 * Loads a model file into a ready model and ties the load, session and run hooks into one
 * architecture record. Loading goes from header and tokenizer to hyper-parameters, then weights,
 * then the frontend, and each step uses what the earlier ones stored in the model. The first
 * failing step ends the load with its status.
 */
#include "arch/sensevoice/sensevoice.h"

#include <chrono>
#include <string>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::sensevoice {
namespace {

constexpr const char * k_tag = "sensevoice";
constexpr int64_t k_max_audio_ms = 30000;

// The CMVN table of the file, read back from the backend that holds it.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    // The weights may sit in device memory, so they are fetched through the backend and not
    // through the tensor's data pointer.
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Must run after the weights are loaded, because the CMVN shift and scale are read from them.
vocrit_status build_frontend(SenseVoiceModel & m) {
    const SenseVoiceHParams & hp = m.hparams;
    KaldiFbankParams p;
    p.n_mels = hp.num_mels;
    p.sample_rate = hp.sample_rate;
    p.frame_length = hp.win_length;
    p.frame_shift = hp.hop_length;
    p.lfr_m = hp.lfr_m;
    p.lfr_n = hp.lfr_n;
    p.out_dim = hp.d_input;
    p.scale_int16 = hp.upscale_samples;
    p.apply_cmvn = true;
    p.cmvn_shift = read_back(m.weights.cmvn_shift);
    p.cmvn_scale = read_back(m.weights.cmvn_scale);
    return make_kaldi_fbank_frontend(std::move(p), k_tag, m.frontend);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, SenseVoiceModel & m) {
    vocrit_status st = open_load(loader, m, arch, "sensevoice-small", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_sensevoice_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    // Set before the weights are built, since their builder receives the hyper-parameters; the
    // decoder later uses it as the row width.
    m.hparams.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    m.caps.max_audio_ms = k_max_audio_ms;

    st = load_common::load_tensors(
        loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buf, k_tag,
        [&](ggml_context * ctx) { return build_sensevoice_weights(ctx, m.hparams, m.weights); });
    if (st != VOCRIT_OK) return st;
    return build_frontend(m);
}

}  // namespace

SenseVoiceModel::SenseVoiceModel() = default;

SenseVoiceModel::~SenseVoiceModel() {
    // The weight buffer is freed before the plan releases the backends it was allocated from.
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buf);
    plan.release();
    backend = nullptr;
    frontend.reset();
}

SenseVoiceSession::SenseVoiceSession() = default;

SenseVoiceSession::~SenseVoiceSession() {
    release_scratch();
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<SenseVoiceModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return plain_init_hook<SenseVoiceSession>(model, arch, params, out);
}

const Arch arch = offline_recogniser("sensevoice", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::sensevoice
