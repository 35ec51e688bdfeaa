// The silero_vad architecture: a small voice-activity detector that scores frames of 16 kHz
// audio. The STFT and four strided convolutions run as one ggml graph per block of frames;
// the LSTM recurrence and the head run on the host (decoder.h). The record offers the
// voice-activity operation table only.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/silero_vad/hparams.h"
#include "arch/silero_vad/weights.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/roles/vad.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit::silero_vad {

constexpr const char * k_tag = "silero_vad";
constexpr const char * k_default_variant = "silero-vad-v6.2";

struct Model : vocrit_model {
    Model() = default;
    ~Model() override;

    HParams hparams;
    Weights weights;
    // Derived at load (build_derived_weights).
    ggml_tensor * stft_basis_pad = nullptr;  // [n_fft, 2 n_freq_pad]: the two halves padded to n_freq_pad rows
    ggml_tensor * enc_dense[4] = {};         // [K_k T_k, C_k+1 T_k+1]: layer k as one matrix over a window
    ggml_tensor * enc_bias[4] = {};          // [C_k+1 T_k+1]
    ggml_tensor * gates_bias = nullptr;      // [4H]: bias_ih + bias_hh
    ggml_context * weight_ctx = nullptr;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_context * derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buf = nullptr;
    BackendPlan plan;
    std::vector<float> w_hh_t;  // H rows of 4H: row k holds hidden unit k's weight in every gate row
    std::vector<float> head_w;  // H
    float head_b = 0.0f;
};

// What tensor dumping collects between two resets, frame after frame.
struct DumpTrace {
    std::vector<float> stft_mag;
    std::vector<float> enc_out[4];
    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> probs;
    int64_t n_frames = 0;

    // Empties the vectors (keeping their capacity).
    void clear();
};

// One audio stream. The scheduler and compute context holding the cached encoder graph are
// the SessionCore scratch; the backends they compute on are this session's own instances.
struct Session : vocrit_vad_session {
    Session() = default;
    ~Session() override;
    // Forgets the cached graph (its tensors lived in the released compute context).
    void on_scratch_released() override;

    std::vector<float> h;        // LSTM hidden state, H
    std::vector<float> c;        // LSTM cell state, H
    std::vector<float> context;  // the last context_samples samples of the previous frame
    std::vector<float> window;   // one padded window
    std::vector<float> windows;  // STFT input rows of one block
    std::vector<float> gates_in;  // LSTM input projections of one block
    std::vector<float> gates;    // one recurrent step, 4H
    ggml_cgraph * graph = nullptr;
    ggml_tensor * t_windows = nullptr;
    ggml_tensor * t_stft_mag = nullptr;
    ggml_tensor * t_enc_out[4] = {};
    ggml_tensor * t_gates_in = nullptr;
    int32_t graph_frames = 0;  // frames the cached graph was built for; 0 = none
    DumpTrace trace;

    // The model the stream state, the graph and the backends below belong to: a session
    // handed another model starts over.
    const vocrit_model * bound_model = nullptr;
    std::vector<ggml_backend_t> backends;  // owned: one instance per device of the model's plan
    std::vector<float> block_context;       // `context` as it was before the current block
};

// Hooks of the record and the voice-activity operations.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
int vad_frame_samples(const vocrit_model * model);
vocrit_vad_session * vad_new_session();
void vad_reset(vocrit_vad_session * session);
vocrit_status vad_score(vocrit_vad_session * session, const float * pcm, int64_t n_frames, float * probs);

// Backends and the weight buffer of a model whose weight context is filled: the backend
// request of `params` (null: automatic, no device), automatic without a device meaning the CPU.
vocrit_status init_storage(Model & model, const vocrit_model_load_params * params);

// The model behind a session when it is a loaded silero_vad model, else null.
const Model * model_of(const vocrit_vad_session * session);

// Cuts `count` frames of `pcm` into padded windows and their STFT input rows
// (count * n_steps[0] rows of n_fft samples in `rows`), carrying `context` on.
void build_windows(Session & s, const HParams & hp, const float * pcm, int64_t count, float * rows);

// Runs the encoder graph (built for `graph_frames` frames and cached) on `windows` and reads
// the first `count` frames' LSTM input projections into `gates_in`.
vocrit_status encode_block(Session & s, const Model & m, const std::vector<float> & windows, int graph_frames,
                           int count, std::vector<float> & gates_in);

extern const VadOps k_vad_ops;
extern const Arch arch;

}  // namespace vocrit::silero_vad
