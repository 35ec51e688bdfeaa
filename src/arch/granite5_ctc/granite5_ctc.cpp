#include "arch/granite5_ctc/granite5_ctc.h"

#include <chrono>
#include <string>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"

namespace vocrit::granite5_ctc {
namespace {

constexpr const char * k_tag = "granite5_ctc";

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

vocrit_status build_mel(const gguf_context * g, const std::string & path, Granite5CtcModel & m) {
    const Granite5CtcHParams & hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.frames_ceil = false;
    const size_t n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    // Both tables are part of this model: a file without them is incomplete.
    if (load_common::read_f32_tensor_checked(g, path, "frontend.mel_filterbank",
                                             static_cast<size_t>(hp.num_mels) * n_bins, k_tag,
                                             c.mel_filterbank) != load_common::F32_TENSOR_READ ||
        load_common::read_f32_tensor_checked(g, path, "frontend.window", static_cast<size_t>(hp.win_length), k_tag,
                                             c.window_values) != load_common::F32_TENSOR_READ) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: the front-end tables \"frontend.mel_filterbank\" and "
                                  "\"frontend.window\" are required");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    std::string problem;
    if (check_mel_config(c, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: unusable Mel front-end: %s", problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    m.mel = std::make_unique<MelFrontend>(c);
    return VOCRIT_OK;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, Granite5CtcModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "granite-speech-5.0-470m-turboctc";
    m.backend_name.clear();
    apply_family_invariants(m);
    m.set_languages({});
    vocrit_status st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    st = read_languages_kv(loader.gguf, m);
    if (st != VOCRIT_OK) return st;
    st = static_cast<vocrit_status>(m.tok.load(loader.gguf));
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: tokenizer load failed (%s)", vocrit_status_string(st));
        return st;
    }
    st = read_granite5_ctc_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    st = build_mel(loader.gguf, loader.path, m);
    if (st != VOCRIT_OK) return st;

    load_common::GgufFile file;
    gguf_init_params gp = {};
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    file.g = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.g == nullptr || m.weight_ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: failed to reopen %s for its tensors", loader.path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = build_granite5_ctc_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) return st;
    vocrit_model_load_params defaults;
    vocrit_model_load_params_init(&defaults);
    st = load_common::init_backends(params != nullptr ? *params : defaults, k_tag, m.plan);
    if (st != VOCRIT_OK) return st;
    const char * name = ggml_backend_name(m.plan.primary);
    m.backend_name = name != nullptr ? name : "";
    m.backend = m.plan.primary;
    m.weight_buf = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.plan.primary);
    if (m.weight_buf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: ggml_backend_alloc_ctx_tensors failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag);
    if (st != VOCRIT_OK) return st;
    return fuse_batch_norm(m);
}

}  // namespace

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.features |= uint64_t{1} << 3;
}

vocrit_status fuse_batch_norm(Granite5CtcModel & m) {
    if (m.plan.backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return granite_common::fuse_batch_norm(m.weights.blocks, m.hparams.hidden * m.hparams.conv_expansion,
                                           m.plan.backends.back(), k_tag, &m.bn_ctx, &m.bn_buf);
}

Granite5CtcModel::Granite5CtcModel() = default;

Granite5CtcModel::~Granite5CtcModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buf);
    safe_buffer_free(bn_buf);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    plan.release();
    backend = nullptr;
    mel.reset();
}

Granite5CtcSession::Granite5CtcSession() = default;

Granite5CtcSession::~Granite5CtcSession() { release_scratch(); }

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = nullptr;
    if (loader.gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    auto model = std::make_unique<Granite5CtcModel>();
    const vocrit_status st = load_model(loader, params, *model);
    if (st != VOCRIT_OK) {
        return st;
    }
    model->load_us = now_us() - t0;
    *out = model.release();
    return VOCRIT_OK;
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = nullptr;
    if (model == nullptr || model->arch != &arch) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto session = std::make_unique<Granite5CtcSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_precision = params->kv_precision;
    }
    *out = session.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "granite_speech5_ctc",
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

}  // namespace vocrit::granite5_ctc
