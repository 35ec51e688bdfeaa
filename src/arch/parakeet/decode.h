// Parakeet host decoders: greedy search over the encoder output for the TDT, RNN-T and CTC
// heads. The transducer weights are copied once at load into CPU buffers of their own; the
// LSTM predictor and the joint run as small per-step ggml graphs on a CPU backend that each
// decode call creates (a stream's chunk lends its call the session's), while the loop control
// (argmax, durations, symbol limits, confidences) is host code. The CTC head is one BLAS product
// and a log-softmax per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn/fastconformer/hparams.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/parakeet.h"
#include "nn/fastconformer/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit {
class CpuThreads;
}

namespace vocrit::parakeet {

// One predictor LSTM layer: host staging vectors (emptied once uploaded) and the tensors on
// the predictor's CPU buffer that hold them (ggml order, first dimension innermost).
struct HostLstmLayer {
    std::vector<float> Wx;    // 4H rows of H floats
    std::vector<float> Wh;    // 4H rows of H floats
    std::vector<float> bias;  // 4H
    ggml_tensor * Wx_t = nullptr;    // [H, 4H]
    ggml_tensor * Wh_t = nullptr;    // [H, 4H]
    ggml_tensor * bias_t = nullptr;  // [4H]
};

struct HostPredictor {
    HostPredictor() = default;
    HostPredictor(const HostPredictor &) = delete;
    HostPredictor & operator=(const HostPredictor &) = delete;
    ~HostPredictor();
    // Frees the ggml side and clears ready (the vectors stay).
    void release() noexcept;

    int32_t hidden = 0;            // H
    int32_t vocab = 0;             // V, blank included (last)
    std::vector<float> embedding;  // V rows of H floats, one per token id
    std::vector<HostLstmLayer> layers;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    bool ready = false;
};

struct HostJoint {
    HostJoint() = default;
    HostJoint(const HostJoint &) = delete;
    HostJoint & operator=(const HostJoint &) = delete;
    ~HostJoint();
    // Frees the ggml side, clears the tensor references and ready (the vectors stay).
    void release() noexcept;

    int32_t d_enc = 0;
    int32_t pred_hidden = 0;  // H
    int32_t joint_hidden = 0;  // J
    int32_t n_out = 0;         // V token logits, then one duration logit per TDT duration
    std::string activation;    // "relu", "sigmoid" or "tanh"
    std::vector<float> enc_w;   // J rows of d_enc
    std::vector<float> enc_b;   // J
    std::vector<float> pred_w;  // J rows of H
    std::vector<float> pred_b;  // J
    std::vector<float> out_b;   // n_out
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor * enc_w_t = nullptr;   // [d_enc, J]
    ggml_tensor * enc_b_t = nullptr;   // [J]
    ggml_tensor * pred_w_t = nullptr;  // [H, J]
    ggml_tensor * pred_b_t = nullptr;  // [J]
    ggml_tensor * out_w_t = nullptr;   // [J, n_out]
    ggml_tensor * out_b_t = nullptr;   // [n_out]
    bool ready = false;
};

// The model's decoder head in host reach; read-only while decoding.
struct HostDecoderWeights {
    int32_t head_kind = k_head_tdt;
    HostPredictor predictor;  // transducers only
    HostJoint joint;          // transducers only
    int32_t n_classes = 0;    // CTC only: vocabulary + blank
    int32_t ctc_d_enc = 0;
    std::vector<float> ctc_weight;  // n_classes rows of ctc_d_enc floats
    std::vector<float> ctc_bias;    // n_classes
    std::vector<int32_t> durations;  // TDT duration values, one per duration logit
    int32_t max_symbols = 0;         // symbol limit (per frame, or times T in global mode)
    bool global_budget = false;
    int32_t blank_id = 0;  // always the last class
};


// Fills the decoder head from the hyper-parameters and the model's weight tensors (which may
// live on any backend). 0; 4 for a missing or mis-sized tensor; 8 when a CPU backend or a
// ggml buffer cannot be made.
vocrit_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                         HostDecoderWeights & out);
vocrit_status build_host_decoder_weights(const ParakeetModel & model, HostDecoderWeights & out);

// Copies a backend tensor into host floats, converting other types through ggml's to-float
// routines. False (after an error line) for a null, empty or unconvertible tensor.
bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out);

// Creates the joint's CPU backend and tensors and uploads its weights (the staging vectors
// and `out_w`). On failure everything made is freed and ready stays false.
bool build_joint_weight(HostJoint & joint, const ggml_tensor * out_w);

// The greedy decoders. `enc` holds T_enc frames of d_enc floats, frame after frame; tokens
// are appended to `tokens` (the caller empties it first and discards it on failure).
// n_threads < 1 means the default thread count. With `stop` (the session's), the search asks
// it every few dozen steps and ends with VOCRIT_ERR_ABORTED once it is raised: an hour's
// frames take seconds of steps.
vocrit_status decode_tdt_greedy(const HostDecoderWeights & w, const float * enc, int T_enc, int d_enc, int n_threads,
                                std::vector<TdtToken> & tokens, CallStop * stop = nullptr);
vocrit_status decode_rnnt_greedy(const HostDecoderWeights & w, const float * enc, int T_enc, int d_enc,
                                 int n_threads, std::vector<TdtToken> & tokens, CallStop * stop = nullptr);
// One chunk of a stream: decoding starts from `state` and `last_token` (-1 at stream start)
// and, on success only, replaces them; emitted frames are counted from `frame_offset`. With
// `backend` (a session's CPU backend, served by `threads`), the step graphs run there.
// `predicted` is the predictor's step on `last_token` from `state` when the chunk before took
// it (its last frame ended on a blank), else empty: the chunk's first frame uses it instead of
// taking the same step again, which reads every predictor weight for the same result. It is
// replaced with this chunk's, on success only.
vocrit_status decode_rnnt_greedy_streaming(const HostDecoderWeights & w, const float * enc, int n_frames, int d_enc,
                                           LstmState & state, int32_t & last_token, LstmState & predicted,
                                           int frame_offset, int n_threads,
                                           std::vector<TdtToken> & tokens, ggml_backend_t backend = nullptr,
                                           CpuThreads * threads = nullptr);
vocrit_status decode_ctc_greedy(const HostDecoderWeights & w, const float * enc, int T_enc, int d_enc, int n_threads,
                                std::vector<TdtToken> & tokens);

// 1 - (entropy of the softmax over the V token logits) / ln V; 1 when V <= 1.
float token_confidence(const float * logits, int V, std::vector<float> & scratch);

}  // namespace vocrit::parakeet
