// The whisper model and session classes and the architecture record "whisper": a
// Whisper-style encoder over 30-second Mel windows and a transformer decoder with tied
// embeddings, from GGUF files or legacy binary files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/whisper/hparams.h"
#include "arch/whisper/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/fused_rows.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::whisper {

struct WhisperModel : vocrit_model {
    WhisperModel();
    ~WhisperModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    WhisperHParams hparams;
    WhisperWeights weights;
    ggml_context * weight_ctx = nullptr;  // tensor descriptions only
    BackendPlan plan;                     // owns the backends
    ggml_backend_buffer_t weight_buffer = nullptr;
    nn::WeightHandles fused;    // the decoder's fused self-attention weights
    nn::WeightHandles stacked;  // their stacked biases
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_token_ids;  // "<|code|>" per entry of lang_codes (when detecting)
    std::optional<MelFrontend> mel;
};

// The decoder's key/value cache, single-stream or batched (see session.cpp for the layout).
struct WhisperKvCache {
    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_batch = 1;
    int32_t n_filled = 0;  // self-attention positions written so far
    int32_t n_filled_mirror = 0;
    int32_t n_cross = 0;
    int32_t n_cross_pad = 0;
    bool cross_ready = false;
    bool cpu = false;  // allocated on a backend that computes on the CPU (the graphs over it too)

    // Releases the buffer and context; every field back to its empty value.
    void free();
};

// The current window's encoder output on the compute backend.
struct WhisperEncOut {
    ggml_tensor * tensor = nullptr;  // "enc_out", F32 [n_state, n_frames]
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_frames = 0;

    void free();
};

// One timed stage of a run: total microseconds and the number of timed events.
struct PerfCounter {
    int64_t us = 0;
    int32_t n = 0;
    void add(int64_t d) {
        us += d;
        ++n;
    }
};

// The run's stage timings, reported under VOCRIT_PERF_DEBUG.
struct WhisperPerf {
    PerfCounter enc_build, enc_alloc, enc_compute, enc_tget;
    PerfCounter cross_build, cross_alloc, cross_compute;
    PerfCounter prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
    PerfCounter step_build, step_alloc, step_compute, step_tget, step_cpu;
    PerfCounter prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
    PerfCounter step_suppress, step_ts, step_sample, step_logprob;
};

struct WhisperSession : vocrit_session {
    WhisperSession();
    ~WhisperSession() override;
    void on_scratch_released() override;

    uint64_t compute_ctx_capacity = 0;
    WhisperEncOut enc_out;
    std::vector<float> enc_out_host;
    int32_t window_t_enc = 0;
    std::vector<float> mel;
    WhisperKvCache kv;
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;
    std::vector<double> sample_scratch;
    WhisperPerf perf;
    int32_t n_chunks = 0;
    std::vector<vocrit_whisper_chunk_trace> chunk_traces;  // one per window of the last run
    // Test switch: rebuild the one-token graph at every step, as runs with tensor dumps do
    // (the step graph built once per attempt is otherwise reused).
    bool rebuild_each_step = false;
    // Test switch: decode batches together on every backend (otherwise on GPU backends only).
    bool force_batched_decode = false;
    // Utterances the last batch run decoded together (0 when it went the serial way).
    int32_t batch_decoded = 0;
    // Bench switch: a node-by-node callback given to the scheduler whenever it is made.
    ggml_backend_sched_eval_callback eval_cb = nullptr;
    void * eval_user = nullptr;
    // The session's own backend instances are the session core's `backends` (ensure_backends):
    // a model serves sessions on several threads at once, so no session computes on the
    // model's instances.
};

// Session helpers.

// Makes the session's backend instances when it has none (each run's end releases them with
// its scratch): 0, or 8 after an error line.
vocrit_status ensure_session_backends(WhisperSession & s, const WhisperModel & m);

// The session's scheduler over its backends, made on first use: 0, or 8.
vocrit_status ensure_sched(WhisperSession & s, const WhisperModel & m, size_t graph_size);

// A compute context of at least `bytes` (no-allocation mode): an existing one that is large
// enough is reset and reused, a smaller one replaced. 0, or 7 when it cannot be created.
vocrit_status ensure_compute_ctx(WhisperSession & s, size_t bytes);

// Creates the single cache (an earlier one is released first): cross part rounded up to a
// multiple of 256 positions. False after an error line.
bool kv_cache_init(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type);
// n_batch streams (no rounding of the cross part); n_batch <= 1 is kv_cache_init.
bool kv_cache_init_batched(WhisperKvCache & kv, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, ggml_type type);

// (Re)creates the encoder output holder as F32 [n_state, n_frames]. False after an error line.
bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int n_state, int n_frames);

// Multiple the attended self-attention length is rounded up to: 32 on Metal with flash
// attention, else 1.
int kv_pad_self_attn(BackendKind kind, bool flash);

// Cache element type from the session's precision choice (1 F32, 2 F16, else F16 unless the
// decoder's first self-attention query weight is F32).
ggml_type kv_cache_type(const WhisperModel & m, int32_t precision);

// Record hooks and load pieces.
vocrit_status whisper_load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status whisper_init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status whisper_run(vocrit_session * session, const float * samples, int n, const vocrit_run_params * params);
// The run_batch hook: utterances of at most one window decoded together on GPU backends; the
// rest, and whole batches the batched decoder does not cover, through whisper_run.
vocrit_status whisper_run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                                const vocrit_run_params * params);
// Every utterance through whisper_run in input order (status 1 for a missing one).
vocrit_status whisper_run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts,
                                       int n, const vocrit_run_params * params);
// Encodes one window of n_frames Mel frames (frame-major) into the session's encoder output.
vocrit_status run_whisper_encoder_on_window(WhisperSession * s, WhisperModel * m, const float * window_mel, int n_mels,
                                            int n_frames, bool first_window, int & t_enc);
bool whisper_accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);
vocrit_status whisper_run_validate(const vocrit_session * session, const vocrit_run_params * params);

// The session as a whisper session when its model's record is named "whisper", else null.
const WhisperSession * whisper_session_of(const vocrit_session * session);

// Installs the model's front-end from the file's filterbank and window (moved in): 0 or 4.
vocrit_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend> & mel);

// Builds a model from a legacy binary file (the core reaches it as load_from_bin): 1 for a
// null argument, the parser's status, 4 / 7 for mapping and allocation failures.
vocrit_status load_legacy_file(const char * path, const vocrit_model_load_params * params, vocrit_model ** out);

// Capability invariants of the family, shared by both loaders.
void apply_family_invariants(vocrit_model & m);

// The token ids every run looks up: the end of text (the tokenizer's, 50257 when it has
// none) and every language token must lie in the vocabulary. 0 or 4.
vocrit_status check_model_token_ids(const WhisperModel & m);

// End-of-text id: the tokenizer's, or 50257 when it has none.
int32_t end_of_text_id(const WhisperModel & m);

extern const Arch arch;

}  // namespace vocrit::whisper
