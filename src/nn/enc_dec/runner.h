// The run and batch bodies that canary and cohere_asr share: features, encoder, cross
// keys/values, prompt pass, greedy decoding (one step graph built once per run and fed every
// token; a graph per token with tensor dumps, or on CPU-class backends without the fused
// attention), the token budget and stop rules, result filling, and the batched
// decode through the core's encoder-decoder step loop. The architecture supplies its tensors
// as views, its prompt and its messages' tag.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/session/session.h"
#include "nn/enc_dec/graphs.h"
#include "nn/enc_dec/kv_cache.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::enc_dec {

// The per-session state of both architectures.
struct EncDecSession : vocrit_session {
    EncDecSession() = default;
    ~EncDecSession() override;
    void on_scratch_released() override { enc_out = nullptr; }

    ggml_tensor * enc_out = nullptr;  // the last single run's encoder output, in the compute context
    KvCache kv;
    std::vector<float> mel_buf;
    std::vector<float> pos_emb_buf;
    std::vector<float> inv_freq_buf;
    std::vector<float> enc_out_host;  // frame after frame
    bool enc_flash = true;
    bool dec_flash = true;
    // Test switch: decode one graph per token, as runs with tensor dumps do (one step graph
    // built per run is otherwise fed every token).
    bool graph_per_token = false;
    // Test switch: decode with the step graph also without the fused attention, and batch in
    // lock step on any backend, as GPU backends do.
    bool force_device_paths = false;
};

// What the shared bodies read of a model, made by the architecture for each call.
struct ModelView {
    const char * tag = "";
    Style style = Style::canary;
    const BackendPlan * plan = nullptr;
    const MelFrontend * mel = nullptr;
    const Tokenizer * tok = nullptr;
    EncoderView enc;
    EncoderSettings enc_settings;  // attention type, flash and policy are set per run
    DecoderView dec;
    int subsampling_factor = 0;
    int pos_emb_max_len = 0;
    int64_t max_audio_ms = 0;
    double ms_per_frame = 0.0;
    int dec_ctx = 0;  // the decoder's positional range (1024 when <= 0)
    int dec_d_model = 0;
    int dec_n_layers = 0;
    int eos = -1;
    int vocab = 0;  // rows of the token embedding
};

// The prompt of one request: its ids and, for the raw text, the transcript-prefix ids it ends
// with. Returns 0 or the status that ends the run.
using PromptFn = std::function<vocrit_status(std::vector<int> & prompt, std::vector<int> & prefix)>;

// The decoder context of a session: the session's n_ctx when it lies in 1 .. cap, else cap
// (cap = the decoder's positional range, 1024 when that is <= 0).
int decoder_context(const ModelView & m, int session_n_ctx);

// The generation budget for T encoder frames: twelve tokens per second of encoded audio (T
// itself without a frame duration), at least 512, at most `cap` − prompt length (and not
// below 0).
int token_budget(const ModelView & m, int T, int cap, int prompt_len);

// The flash key/value type of the encoder's attention for a precision choice: 1 → F32, 2 → F16,
// else the automatic marker.
uint32_t encoder_attention_type(int kv_precision);

// True when the primary backend is CPU-class (none, cpu, accel): decode one graph per token.
bool cpu_class(const ModelView & m);

// One utterance into the session's result. Statuses: 0, 1, 4, 7, 8, 13, 17, 18, 19 or the
// front-end's.
vocrit_status run_single(EncDecSession & s, const ModelView & m, const float * samples, int n_samples,
                         const vocrit_run_params * params, const PromptFn & prompt);

// True when a batch must run one utterance at a time (one utterance, CPU-class backend, no
// decoder flash attention, dumps on); initialises the dump service first.
bool batch_goes_serial(const EncDecSession & s, const ModelView & m, int n);

// The lock-step batch over an already built prompt; per-utterance results appended to the
// session's batch results. `prompt_fn` is as in run_single (prefix unused).
vocrit_status run_batched(EncDecSession & s, const ModelView & m, const float * const * samples, const int * counts,
                          int n, const vocrit_run_params * params, const std::vector<int> & prompt);

// Encodes features of n_frames into `out` (D values per frame) with the session's scheduler;
// adds the compute time to *encode_us. 0, 1, 4, 7 or 8.
vocrit_status encode_one_to_host(EncDecSession & s, const ModelView & m, const std::vector<float> & features,
                                 int n_frames, std::vector<float> & out, int & T_enc, int64_t & encode_us);

}  // namespace vocrit::enc_dec
