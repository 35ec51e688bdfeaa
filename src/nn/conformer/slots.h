// Tensor slots the conformer files of several families store alike: the half-step
// feed-forward modules around a block with their norms and the block's closing norm, and the
// transducer's predictor LSTM layers and joint network. A family's record derives from these
// and adds its own parts; the lookups keep the files' order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/weight_catalog.h"
#include "ggml.h"

namespace vocrit::conformer {

struct MacaronSlots {
    ggml_tensor * norm_ff1_w = nullptr;
    ggml_tensor * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr;
    ggml_tensor * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr;
    ggml_tensor * ff1_linear2_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr;
    ggml_tensor * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr;
    ggml_tensor * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr;
    ggml_tensor * norm_out_b = nullptr;
};

// Block i's first feed-forward module: "enc.blocks.<i>.norm_ff1" [D], "ff1.linear1" [D, F]
// and "ff1.linear2" [F, D], each with its bias.
void find_ff1(weights::Catalog & c, int64_t D, int64_t F, int i, MacaronSlots & b);

// The second one ("norm_ff2", "ff2.linear1", "ff2.linear2") and the closing "norm_out".
void find_ff2_and_out(weights::Catalog & c, int64_t D, int64_t F, int i, MacaronSlots & b);

struct LstmSlots {
    ggml_tensor * Wx = nullptr;    // [P, 4P]
    ggml_tensor * Wh = nullptr;    // [P, 4P]
    ggml_tensor * bias = nullptr;  // [4P]
};

// The transducer's joint network: encoder and predictor projections to the joint width and
// the output layer.
struct JointSlots {
    ggml_tensor * joint_enc_w = nullptr;
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr;
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr;
    ggml_tensor * joint_out_b = nullptr;
};

// "joint.enc" [D, J], "joint.pred" [P, J] and "joint.out" [J, C], each with its bias.
void find_joint(weights::Catalog & c, int64_t D, int64_t P, int64_t J, int64_t C, JointSlots & w);

// Up to n layers "pred.lstm.<l>.Wx", ".Wh" and ".bias" of width P appended to `layers`, one
// entry per layer looked up; none after the catalogue's first failure.
void find_lstm_layers(weights::Catalog & c, int64_t P, int n, std::vector<LstmSlots> & layers);

}  // namespace vocrit::conformer
