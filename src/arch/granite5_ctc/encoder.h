// The granite5_ctc encoder: Mel features with deltas stacked two frames at a time, the host
// tables the graph reads (position rows, per-stage padding and frame masks), the graph with
// subsampling blocks and mid-layer self-conditioning over one utterance or a padded batch, and
// its run on the session's scheduler.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "audio/mel_frontend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {

// Nodes of the encoder graph and of the session's scheduler.
constexpr int k_graph_nodes = 16384;

// One sequence length at which blocks attend.
struct AttnStage {
    int32_t T = 0;  // encoder frames at this stage
    int32_t n = 0;  // attention blocks ceil(T / S)
    ggml_tensor * pad_mask = nullptr;    // F32 [S, S, n * B]
    ggml_tensor * zero_pad = nullptr;    // F32 [E, n*S - T, B], null when T = n * S
    ggml_tensor * frame_mask = nullptr;  // F32 [1, T, B], null for a uniform batch
};

struct EncoderBuild {
    EncoderBuild() = default;
    EncoderBuild(const EncoderBuild &) = delete;
    EncoderBuild & operator=(const EncoderBuild &) = delete;
    EncoderBuild(EncoderBuild &&) = default;
    EncoderBuild & operator=(EncoderBuild &&) = default;

    ggml_tensor * input = nullptr;     // "mel.in", F32 [I, T_in, B]
    ggml_tensor * pos_rows = nullptr;  // "enc.pos_rows", I32 [2S - 1]
    std::vector<AttnStage> stages;
    std::vector<int32_t> block_stage;  // stage index of each block
    ggml_tensor * out = nullptr;       // "enc.out", F32 [E, T_out, B]
    ggml_tensor * logits = nullptr;    // "enc.ctc_logits", F32 [O, T_out, B]
    ggml_cgraph * graph = nullptr;
    int32_t T_out = 0;
    int32_t B = 0;
    std::vector<int32_t> out_lengths;  // valid output frames per utterance
    std::vector<std::pair<std::string, ggml_tensor *>> captures;
};

// Stacked encoder input of the samples into `out` (I values per stacked frame, frame-major).
// 0; 1 for no usable audio; 4 for a front-end shape mismatch; or the front-end's status.
vocrit_status compute_encoder_input(const MelFrontend & mel, const Granite5CtcHParams & hp, const float * samples,
                                    int64_t n, int n_threads, std::vector<float> & out, int & n_stacked);

// Stacked frames compute_encoder_input yields for n samples.
int64_t encoder_frames_for(const Granite5CtcHParams & hp, int64_t n);

// The fewest samples whose stacked frames outlast every subsampling block (each halves the
// sequence and needs two frames to do so); 0 for unusable hop or stack sizes.
int64_t encoder_min_samples(const Granite5CtcHParams & hp);

// 2S - 1 rows of the relative-position table (the granite family's rule).
std::vector<int32_t> precompute_pos_rows(int S, int M);

// B blocks-of-blocks of S x S (key fastest): keys beyond each utterance's length in each
// block are -1e30 for every query.
std::vector<float> precompute_pad_mask(int S, int T, const std::vector<int32_t> & lengths);

// B rows of T: 1 on each utterance's frames, 0 after.
std::vector<float> precompute_frame_mask(int T, const std::vector<int32_t> & lengths);

// The graph over T_in stacked frames of each utterance; `lengths` empty means one utterance of
// full length. Without a graph the build failed after an error line.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHParams & hp,
                                 int T_in, const std::vector<int32_t> & lengths);

// Builds, allocates, fills and computes the encoder over the session's encoder input
// (B x T_in x I floats). 0, 4, 7 or 8.
vocrit_status run_encoder(Granite5CtcSession * s, const Granite5CtcModel * m, int T_in,
                          const std::vector<int32_t> & lengths, EncoderBuild & out);

}  // namespace vocrit::granite5_ctc
