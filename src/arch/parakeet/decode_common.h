// What the transducer decoders share: the per-call predictor and joint graphs on a CPU
// backend of their own, one predictor step, one joint step, the encoder projection of all
// frames at once, and the per-call set-up that ties them together.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/decode.h"
#include "core/backend/cpu_threads.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::parakeet {

// The LSTM predictor as one graph over all layers; owns its backend and the backend's threads,
// or borrows a session's backend and the threads that serve it.
struct PredGraph {
    PredGraph() = default;
    PredGraph(const PredGraph &) = delete;
    PredGraph & operator=(const PredGraph &) = delete;
    ~PredGraph();
    void release() noexcept;

    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph * graph = nullptr;
    CpuThreads threads;
    CpuThreads * run_threads = nullptr;  // &threads, or the borrowed backend's
    bool owns_backend = true;
    ggml_tensor * x = nullptr;  // [H]
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;  // per layer, [H]
    int hidden = 0;
    int n_layers = 0;
    bool ok = false;
};

// The joint network for one (encoder projection, prediction) pair; runs on a borrowed backend.
struct JointGraph {
    JointGraph() = default;
    JointGraph(const JointGraph &) = delete;
    JointGraph & operator=(const JointGraph &) = delete;
    ~JointGraph();
    void release() noexcept;

    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;  // borrowed
    CpuThreads * threads = nullptr;    // the borrowed backend's thread count, or null: its own
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * g_in = nullptr;  // [H]
    ggml_tensor * f_in = nullptr;  // [J]
    ggml_tensor * out = nullptr;   // [n_out]
    bool ok = false;
};

// On a backend of the call's own, the predictor and joint step graphs run on
// k_step_graph_threads whatever the session's thread count: a step is a few small products.
int resolve_decoder_threads(int n_threads);

// A session's CPU backend lent to the decoder's step graphs, with the threads that serve it:
// its pool is already running, and each step runs on the threads its work is worth
// (graph_compute.h) rather than on one.
struct StepBackend {
    ggml_backend_t backend = nullptr;
    CpuThreads * threads = nullptr;
};

// The predictor's graph on a backend of its own, or on `lent` when it has a backend.
bool build_pred_graph(PredGraph & g, const HostPredictor & predictor, int n_threads, StepBackend lent = {});
bool build_joint_graph(JointGraph & g, const HostJoint & joint, ggml_backend_t backend, CpuThreads * threads = nullptr);

// out = enc_w . E + enc_b for every frame: T rows of J floats.
bool precompute_enc_proj_ggml(const HostJoint & joint, ggml_backend_t backend, const float * enc, int T, int d_enc,
                              std::vector<float> & out, CpuThreads * threads = nullptr);

// One predictor step from `state_in` into `state_out` with the embedding of `token` (zeros
// for token < 0) as input, left in `embed_out`. The top layer's new h, or null on failure.
const float * predictor_step_ggml(const HostPredictor & predictor, PredGraph & g, int token,
                                  const LstmState & state_in, LstmState & state_out, std::vector<float> & embed_out);

// The n_out joint logits for one encoder-projection row and one prediction vector. While
// tensor dumps are on they are replaced by their log-softmax (which changes no argmax).
bool joint_step(const HostJoint & joint, JointGraph & g, const float * enc_proj_row, const float * pred_out,
                std::vector<float> & logits);

// Index of the first maximum of v[0..n) (a later value must be strictly greater to win).
int argmax_first(const float * v, int n);

// Log-softmax of a row in place (sum of exponentials accumulated in double precision).
void log_softmax_inplace(float * v, int n);

// One transducer decode call: its graphs, its committed (A) and scratch (B) predictor
// states, the encoder projection and the reused scratch vectors, with stage timings.
struct TransducerCall {
    const HostDecoderWeights & w;
    PredGraph pred;
    JointGraph joint;
    LstmState A;  // committed
    LstmState B;  // scratch: the state after the last predictor step
    std::vector<float> enc_proj;  // T rows of J
    std::vector<float> logits;
    std::vector<float> embed;
    std::vector<float> conf_scratch;
    int64_t proj_us = 0, pred_us = 0, joint_us = 0, conf_us = 0;

    explicit TransducerCall(const HostDecoderWeights & weights) : w(weights) {}

    // The argument checks, graphs, states and projection. `mismatch_who` and `proj_who`
    // name the decoder in the width-mismatch and projection messages ("parakeet decoder",
    // "parakeet decoder (rnnt)", ...). `carried` (streaming) is the caller's state, already
    // shape-checked; without it both states start at zeros.
    // `lent`: a session's backend for the step graphs (see StepBackend).
    vocrit_status setup(const float * enc, int T, int d_enc, int n_threads, const char * mismatch_who,
                        const char * proj_who, const LstmState * carried, StepBackend lent = {});

    // A step from A into B with `token`; B's top-layer h, or null (logged) on failure.
    const float * predict(int token);
    const float * prediction() const { return B.h.back().data(); }
    // Joint logits for frame t and prediction g into `logits`.
    bool joint_at(int t, const float * g);
    float confidence();
    void commit() { std::swap(A, B); }
    // First-iteration dumps: the predictor input, every layer's new state, the joint output.
    void dump_first_step() const;
};

}  // namespace vocrit::parakeet
