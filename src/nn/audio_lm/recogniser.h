// The skeleton of the audio-language-model recognisers: an audio encoder (or encoder and
// adaptor) whose vectors take the place of placeholder tokens in a prompt read by a Qwen-style
// decoder that writes the answer greedily. What they all keep in the model and the session,
// the opening of a load, the tokenizer checks, the context-limit record, the weight loading
// and the session set-up live here; an architecture brings its keys and checks, its encoder,
// its prompt and its result policy.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/backend/backend.h"
#include "core/exec/vocrit_debug.h"
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "core/model/model.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "core/session/session.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/causal_lm/session_kv.h"
#include "nn/compute_scratch.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "text/model_header_keys.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::audio_lm {

// Read-only once loaded; shared by the model's sessions. The architecture's model adds its
// hyper-parameters, weights and front-end.
struct LmModel : vocrit_model {
    LmModel() = default;
    ~LmModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    ggml_context * weight_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    qwen_decoder::DecoderExtras decoder_extras;  // fused, packed and stacked decoder weights
    qwen_decoder::DecoderView decoder;  // the decoder weights as the graphs read them
};

// The session's own compute backend, its single-sequence cache and the batched cache kept
// between batched runs. The architecture's session adds its features and encoder outputs.
struct LmSession : vocrit_session {
    LmSession() = default;
    ~LmSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_ctx = 0;
    nn::SessionCpuBackend cpu;  // the session's own compute backend
};

// Opens a load (one body with the other recognisers').
using vocrit::open_load;

// Copies the tokenizer's begin and end ids into the record, then checks that the tokenizer
// has as many pieces as the decoder's vocabulary and an end id; 4 (logged) when not.
vocrit_status take_tokenizer_ids(const Tokenizer & tok, DecoderHParams & hp, const char * tag);

// Looks up each (piece, id) pair in the tokenizer; 4 after "<tag>: <what> "<piece>" not in
// tokenizer" for the first one missing.
vocrit_status find_pieces(const Tokenizer & tok, std::initializer_list<std::pair<const char *, int32_t *>> pieces,
                          const char * what, const char * tag);

// Ids of the chat-template pieces of a Qwen-style prompt, -1 until looked up.
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// Looks up "<|im_start|>", "<|im_end|>", the line feed, "system", "user" and "assistant" (see
// find_pieces, "chat-template piece").
vocrit_status find_chat_tokens(const Tokenizer & tok, ChatTokens & chat, const char * tag);

// The context-limit record of a decoder of hp's positions and cache geometry.
void set_token_ctx(vocrit_model & m, const DecoderHParams & hp, int32_t prompt_reserve, int32_t output_reserve,
                   double ms_per_token);

// Declares the catalogue with build(weight_ctx), fuses the blocks' matrices, places and uploads
// the weights, lets after_upload(m) derive what it needs from the uploaded weights, packs and
// stacks what `blocks` still need and makes the decoder view. Every other failure leaves what was made for the
// model's destructor.
template <class M, class Build, class AfterUpload>
vocrit_status load_weights(const std::string & path, const vocrit_model_load_params * params, M & m,
                           std::vector<qwen_decoder::DecoderBlock> & blocks, const char * tag, Build build,
                           AfterUpload after_upload) {
    vocrit_status st = nn::load_fused(path, m, params, m.plan, &m.weight_ctx, m.weight_buffer, m.decoder_extras.fused,
                                      tag, build, [&] { return qwen_decoder::block_fusions(blocks); });
    if (st != VOCRIT_OK) return st;
    if ((st = after_upload(m)) != VOCRIT_OK) return st;
    st = qwen_decoder::pack_blocks(m.plan.primary, decoder_geometry(m.hparams), blocks, m.decoder_extras, tag);
    if (st != VOCRIT_OK) return st;
    m.decoder = make_view(m.weights.token_embd, m.weights.output_norm, blocks, m.hparams);
    return VOCRIT_OK;
}

template <class M, class Build>
vocrit_status load_weights(const std::string & path, const vocrit_model_load_params * params, M & m,
                           const char * tag, Build build) {
    return load_weights(path, params, m, m.weights.dec_blocks, tag, build, [](M &) { return VOCRIT_OK; });
}

// The opening of a single run: the session and its model, 1 when an argument is missing or the
// model has no backends or no front-end (`frontend`), 16 when an abort is pending; then the dump
// setting is read and the session's last result cleared.
template <class S, class M, class Frontend>
vocrit_status open_run(vocrit_session * session, const float * samples, int n_samples, Frontend M::*frontend, S *& s,
                       const M *& m) {
    s = static_cast<S *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return VOCRIT_ERR_INVALID_ARG;
    m = static_cast<const M *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->*frontend == nullptr) return VOCRIT_ERR_INVALID_ARG;
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    debug::init();
    s->clear_result();
    return VOCRIT_OK;
}

// The context a run may fill: the session's n_ctx when it is set below the decoder's
// positions, else all of them.
int usable_ctx(const vocrit_session & s, const DecoderHParams & hp);

// The session's cache precision: F32 for kv_precision 1, else F16.
ggml_type kv_type(const vocrit_session & s);

// The session's single-sequence cache made ready for a run of at least `cap` positions (see
// causal_lm::prepare_run_kv, which logs a failure under `tag`).
vocrit_status prepare_run_kv(LmSession & s, const DecoderHParams & hp, int cap, const char * tag);

// The refusal of a prompt of T_prompt rows, T_audio of them audio, that leaves fewer than
// `reserve` positions of the n_ctx-token context for the output: logs "<tag> run: input too
// long — ..." and returns 15.
vocrit_status refuse_too_long(const char * tag, int T_audio, int T_prompt, int n_ctx, int reserve);

// The same refusal for clip i of a batch ("<tag> run_batch: utterance <i> input too long — ...").
void log_too_long_in_batch(const char * tag, int i, int T_audio, int T_prompt, int n_ctx, int reserve);

// Allocates a single-sequence prefill graph on the session's scheduler; 7 after "<tag> run:
// prefill graph allocation failed (T_prompt=...) — out of memory. ..." when it does not fit.
vocrit_status alloc_prefill(LmSession & s, ggml_cgraph * graph, int T_prompt, const char * tag);

// Uploads a prompt's ids, its positions 0 .. T-1 and the T x T causal mask.
void upload_prompt(ggml_tensor * ids, ggml_tensor * positions, ggml_tensor * mask, const std::vector<int32_t> & prompt);

// The result of a clip answered in plain text over the whole clip: the tokens without one
// trailing end id, decoded (see set_whole_clip_text).
vocrit_session::ResultSet whole_clip_result(const Tokenizer & tok, std::vector<int> tokens, int32_t eos_id,
                                            int64_t n_samples, int sample_rate);

// What a run returns once its result is in the session: 13 when the repetition guard stopped
// it, 12 when it was truncated, else 0.
vocrit_status finished_status(const vocrit_session & s);

// How a session's first cache failure is logged.
enum class KvFailureLog {
    with_sizes,  // "<tag> init_context: KV cache allocation failed (n_ctx=..., ...) — out of memory."
    short_form,  // "<tag> init_context: KV cache allocation failed"
};

// The first cache failure; 7.
vocrit_status session_kv_failed(const char * tag);

// Makes a session of model m: the caller's threads, cache precision and context (n_ctx from a
// struct of at least 20 bytes), the attention switches from the environment over the
// session's defaults, and the single-sequence cache of n_init_kv positions.
template <class S, class M>
vocrit_status open_session(vocrit_model * model, const Arch & arch, const vocrit_session_params * params,
                           vocrit_session ** out, int n_init_kv, const char * tag, bool S::*enc_flash,
                           bool S::*dec_flash, KvFailureLog failure_log = KvFailureLog::with_sizes) {
    auto s = new_session<S>(model, arch, params, out);
    if (s == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const DecoderHParams & hp = static_cast<const M *>(model)->hparams;
    if (params != nullptr) s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    flash::apply_env_overrides((*s).*enc_flash, (*s).*dec_flash);
    if (failure_log == KvFailureLog::short_form) {
        ggml_backend_t cpu = s->cpu.get();
        if (cpu == nullptr || !causal_lm::kv_init(s->kv, cpu, n_init_kv, hp.dec_n_kv_heads, hp.dec_head_dim,
                                                  hp.dec_n_layers,
                                                  s->kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            return session_kv_failed(tag);
        }
    } else {
        const vocrit_status st = causal_lm::make_session_kv(s->kv, s->cpu.get(), n_init_kv, hp.dec_n_kv_heads,
                                                            hp.dec_head_dim, hp.dec_n_layers, s->kv_precision, tag);
        if (st != VOCRIT_OK) return st;
    }
    *out = s.release();
    return VOCRIT_OK;
}

template <class S, class M>
vocrit_status open_session(vocrit_model * model, const Arch & arch, const vocrit_session_params * params,
                           vocrit_session ** out, int n_init_kv, const char * tag,
                           KvFailureLog failure_log = KvFailureLog::with_sizes) {
    return open_session<S, M>(model, arch, params, out, n_init_kv, tag, &S::enc_flash, &S::dec_flash, failure_log);
}

}  // namespace vocrit::audio_lm
