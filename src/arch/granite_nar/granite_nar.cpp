#include "arch/granite_nar/granite_nar.h"

#include <chrono>
#include <string>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "nn/granite/encoder.h"

namespace vocrit::granite_nar {
namespace {

constexpr const char * k_tag = "granite_nar";

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

vocrit_status build_mel(const gguf_context * g, const std::string & path, GraniteNarModel & m) {
    const GraniteNarHParams & hp = m.hparams;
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
    if (load_common::read_f32_tensor_checked(g, path, "frontend.mel_filterbank",
                                             static_cast<size_t>(hp.num_mels) * n_bins, k_tag,
                                             c.mel_filterbank) > load_common::F32_TENSOR_ABSENT ||
        load_common::read_f32_tensor_checked(g, path, "frontend.window", static_cast<size_t>(hp.win_length), k_tag,
                                             c.window_values) > load_common::F32_TENSOR_ABSENT) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    std::string problem;
    if (check_mel_config(c, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: unusable Mel front-end: %s", problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    m.mel = std::make_unique<MelFrontend>(c);
    return VOCRIT_OK;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, GraniteNarModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "granite-speech-nar";
    m.backend_name.clear();
    apply_family_invariants(m);
    m.set_languages({});
    vocrit_status st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    st = read_languages_kv(loader.gguf, m);
    if (st != VOCRIT_OK) return st;
    st = static_cast<vocrit_status>(m.tok.load(loader.gguf));
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: tokenizer load failed (%s)", vocrit_status_string(st));
        return st;
    }
    GraniteNarHParams & hp = m.hparams;
    st = read_granite_nar_hparams(loader.gguf, hp);
    if (st != VOCRIT_OK) return st;
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.eos_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int32_t n_vocab = static_cast<int32_t>(m.tok.tokens.size());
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
    gguf_init_params gp = {};
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    file.g = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.g == nullptr || m.weight_ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: failed to reopen %s for its tensors", loader.path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = build_granite_nar_weights(m.weight_ctx, hp, m.weights);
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
        log_msg(VOCRIT_LOG_ERROR, "granite_nar: alloc_ctx_tensors failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag);
    if (st != VOCRIT_OK) return st;
    return fuse_batch_norm(m);
}

}  // namespace

vocrit_status fuse_batch_norm(GraniteNarModel & m) {
    if (m.plan.backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return granite_common::fuse_batch_norm(m.weights.enc_blocks,
                                           m.hparams.enc_hidden * m.hparams.enc_conv_expansion,
                                           m.plan.backends.back(), k_tag, &m.bn_ctx, &m.bn_buf);
}

std::vector<int32_t> precompute_pos_rows(int S, int M) { return granite_common::pos_rows(S, M); }

std::vector<float> precompute_last_block_mask(int S, int r) { return granite_common::last_block_mask(S, r); }

vocrit_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                        std::vector<float> & out, int & n_stacked) {
    return granite_common::stack_mel_frames(mel, samples, n_samples, n_threads, out, n_stacked, k_tag);
}

GraniteNarModel::GraniteNarModel() = default;

GraniteNarModel::~GraniteNarModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buf);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buf);
    plan.release();
    backend = nullptr;
    mel.reset();
}

GraniteNarSession::GraniteNarSession() = default;

GraniteNarSession::~GraniteNarSession() { release_scratch(); }

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = nullptr;
    if (loader.gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    auto model = std::make_unique<GraniteNarModel>();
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
    auto session = std::make_unique<GraniteNarSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_precision = params->kv_precision;
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    session->enc_flash = false;
    session->dec_flash = false;
    flash::apply_env_overrides(session->enc_flash, session->dec_flash);
    *out = session.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "granite_speech_nar",
    &load,
    &init_context,
    &run,
    nullptr,  // run_batch: the core's serial driver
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

}  // namespace vocrit::granite_nar
