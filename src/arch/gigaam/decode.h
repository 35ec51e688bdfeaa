// GigaAM host decoders: the CTC head and the RNN-T head (an LSTM predictor and a joint
// network), evaluated in single precision with BLAS from float copies of their weights.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "vocrit.h"

namespace vocrit::gigaam {

// Row-major float copies of the head weights (D d_model, P pred_hidden, J joint_hidden,
// V joint_num_classes, N head_num_classes). Gate rows: input, forget, cell, output.
struct HostDecoderWeights {
    std::vector<float> embed;                   // V × P
    std::vector<std::vector<float>> lstm_wx;    // per layer, 4P × P
    std::vector<std::vector<float>> lstm_wh;    // per layer, 4P × P
    std::vector<std::vector<float>> lstm_bias;  // per layer, 4P
    std::vector<float> joint_enc_w, joint_enc_b;    // J × D, J
    std::vector<float> joint_pred_w, joint_pred_b;  // J × P, J
    std::vector<float> joint_out_w, joint_out_b;    // V × J, V
    std::vector<float> ctc_w, ctc_b;                // N × D, N
};

// Reads the head's tensors back from their backend buffers. Always 0; a tensor whose type
// has no float conversion is logged and leaves its vector empty (the decoders refuse it).
vocrit_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp, HostDecoderWeights & out);

// One LSTM cell step: gates = bias + Wx·x + Wh·h, then the usual cell update into h_out and
// c_out. `gates` is scratch of 4P floats; h and c are not changed.
void lstm_step(const float * x, const float * h, const float * c, const float * Wx, const float * Wh,
               const float * bias, int P, float * h_out, float * c_out, float * gates);

// Both decoders read n_frames rows of d_model floats (frame-major), clear their outputs and
// append per emitted token its id and the encoder frame where it was emitted.

// Greedy CTC (blank = N - 1). 1 for bad arguments or a head whose host weights do not have
// the expected sizes.
vocrit_status decode_ctc_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * frames,
                                int n_frames, std::vector<int32_t> & tokens, std::vector<int32_t> & token_frames);

// Greedy RNN-T (blank = V - 1) with predictor layer 0, ReLU joint, at most `max_symbols`
// (>= 1) emissions per frame; runs of blank frames are skipped 32 at a time. 1 for bad
// arguments or host weights of the wrong sizes.
vocrit_status decode_rnnt_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * frames,
                                 int n_frames, int max_symbols, std::vector<int32_t> & tokens,
                                 std::vector<int32_t> & token_frames);

}  // namespace vocrit::gigaam
