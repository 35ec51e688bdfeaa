// The real-time audio-language-model recogniser "voxtral_realtime": a causal convolution
// embedder and sliding-window encoder over log-Mel frames, a projector that stacks encoder
// frames into audio tokens, and a causal language model that advances one position per
// audio token, its input the sum of a text token's embedding and that position's audio
// embedding. The text lags the audio by a chosen delay, on which the decoder is conditioned
// through per-layer "ada" scales. Offline, batched and streaming recognition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "arch/voxtral_realtime/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/fused_rows.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::voxtral_realtime {

// Offline runs and batches decode with this delay (streams choose their own).
constexpr int k_offline_delay = 30;
// Left padding in audio tokens, and the silence after a clip beyond the delay.
constexpr int k_left_pad_tokens = 32;
constexpr int k_right_pad_extra = 11;
// The streaming encoder's key/value ring and its largest chunk.
constexpr int k_enc_ring_rows = 1536;
constexpr int k_enc_chunk_max = 512;

// Read-only once loaded; shared by the model's sessions.
struct Model : vocrit_model {
    Model() = default;
    ~Model() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    nn::WeightHandles fused;  // the decoder's [q; k; v] and [gate; up] matrices
    causal_lm::PackedGateUpHandles packed_gate_up;  // [gate; up] copies where the halves could not be fused
    std::unique_ptr<MelFrontend> mel;
    int32_t bos_id = -1;
    int32_t pad_id = -1;
    int32_t eos_id = -1;
    int32_t n_left_pad_tokens = k_left_pad_tokens;
};

// The state of one stream.
struct StreamState {
    std::vector<float> pcm;  // retained samples, the tail the Mel window still needs
    int32_t delay = -1;
    int32_t interval_ms = 1000;
    int64_t last_processed = 0;  // retained count right after the last processing
    causal_lm::KvCache enc_ring;
    int32_t ring_write = 0;
    int32_t ring_base = 0;
    int32_t enc_frames = 0;
    std::vector<float> conv0_cache;  // 2 Mel frames, frame-major
    std::vector<float> conv1_cache;  // one embedder frame of d_model values
    int32_t mel_consumed = 0;
    int64_t dropped_samples = 0;
    int32_t dropped_tokens = 0;
    std::vector<float> audio;  // hidden floats per audio token, from dropped_tokens on
    int32_t n_audio = 0;       // audio tokens produced
    bool prefilled = false;
    int32_t pos = 0;
    int32_t cur = 0;
    bool ended = false;
    std::vector<int> generated;
    int32_t final_total = -1;
    std::vector<float> prefill_logits;
    std::vector<float> gen8_logits;
    int64_t mel_us = 0;
    int64_t embed_us = 0;
    int64_t enc_us = 0;
    int64_t enc_compute_us = 0;
    int64_t dec_us = 0;
};

struct Session : vocrit_session {
    Session() = default;
    ~Session() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_ctx = 0;
    std::vector<float> mel;
    std::vector<float> audio;
    ggml_context * ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor * ada = nullptr;  // "ada.scale_all" [hidden, layers]
    int32_t ada_delay = -1;
    bool enc_flash = true;
    bool dec_flash = true;
    StreamState stream;

    // Frees the ada scales and marks them absent.
    void free_ada();
};

void apply_family_invariants(vocrit_model & model);

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);

// Offline recognition (decode.cpp).
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
// Decodes one clip with the given delay and speculation width k (0: one token per graph).
vocrit_status forward_buffer(Session & s, const Model & m, const float * samples, int n, int delay, bool dump, int k,
                             std::string & text);
// The published text: control tokens dropped, surrounding whitespace trimmed.
std::string detok_generated(const Model & m, const std::vector<int> & tokens);
// The speculation width from the run parameters.
int speculation_width(const vocrit_run_params * params);

// Batches (decode_batch.cpp).
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params);

// Streams (stream.cpp, stream_process.cpp).
bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);
vocrit_status resolve_stream_ext(const vocrit_stream_params * params, const Model & m, int * delay, int * interval_ms);
vocrit_status stream_validate(const vocrit_session * session, const vocrit_run_params * run,
                              const vocrit_stream_params * stream);
vocrit_status stream_begin(vocrit_session * session, const vocrit_run_params * run,
                           const vocrit_stream_params * stream);
vocrit_status stream_feed(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update);
vocrit_status stream_finalize(vocrit_session * session, vocrit_stream_update * update);
void stream_reset(vocrit_session * session);
vocrit_status stream_process(Session & s, const Model & m, bool final, bool * changed);
void publish_stream_text(Session & s, const Model & m, const std::string & text, int64_t end_ms);

// Shared by the decoding paths: the session's scheduler over its own backend instances.
vocrit_status ensure_sched(Session & s, const Model & m);
// The decoder cache element type of the session's precision choice.
ggml_type kv_type(const Session & s);
// Samples per audio token.
int64_t samples_per_token(const HParams & hp);
// Encoder frames per stream chunk: the largest multiple of the downsample factor up to 512
// (one audio token's frames when the factor is larger).
int encoder_chunk_frames(const HParams & hp);
// Rows of the stream's encoder ring: the kept attention window plus one chunk, at least 1536.
int encoder_ring_rows(const HParams & hp);

extern const Arch arch;

}  // namespace vocrit::voxtral_realtime
