/*
 * Binds the slots of the shared records to tensors by name, handing the catalogue the shape
 * expected for each. Feed-forward and norm names carry the block index, LSTM names the layer
 * index, and the joint network has one fixed set.
 */
#include "nn/conformer/slots.h"

namespace vocrit::conformer {

void find_ff1(weights::Catalog & c, int64_t D, int64_t F, int i, MacaronSlots & b) {
    c.norm(b.norm_ff1_w, b.norm_ff1_b, D, "enc.blocks.%d.norm_ff1", i);
    c.linear(b.ff1_linear1_w, b.ff1_linear1_b, {D, F}, "enc.blocks.%d.ff1.linear1", i);
    c.linear(b.ff1_linear2_w, b.ff1_linear2_b, {F, D}, "enc.blocks.%d.ff1.linear2", i);
}

void find_ff2_and_out(weights::Catalog & c, int64_t D, int64_t F, int i, MacaronSlots & b) {
    c.norm(b.norm_ff2_w, b.norm_ff2_b, D, "enc.blocks.%d.norm_ff2", i);
    c.linear(b.ff2_linear1_w, b.ff2_linear1_b, {D, F}, "enc.blocks.%d.ff2.linear1", i);
    c.linear(b.ff2_linear2_w, b.ff2_linear2_b, {F, D}, "enc.blocks.%d.ff2.linear2", i);
    c.norm(b.norm_out_w, b.norm_out_b, D, "enc.blocks.%d.norm_out", i);
}

void find_joint(weights::Catalog & c, int64_t D, int64_t P, int64_t J, int64_t C, JointSlots & w) {
    c.linear(w.joint_enc_w, w.joint_enc_b, {D, J}, "joint.enc");
    c.linear(w.joint_pred_w, w.joint_pred_b, {P, J}, "joint.pred");
    c.linear(w.joint_out_w, w.joint_out_b, {J, C}, "joint.out");
}

void find_lstm_layers(weights::Catalog & c, int64_t P, int n, std::vector<LstmSlots> & layers) {
    // Entries are appended without clearing the vector. c.ok is tested only between layers, so the
    // layer where a lookup fails is still pushed: with n = 3 and a failure in layer 1, two entries
    // are added.
    for (int l = 0; l < n && c.ok; ++l) {
        LstmSlots layer;
        layer.Wx = c.matrix({P, 4 * P}, "pred.lstm.%d.Wx", l);
        layer.Wh = c.matrix({P, 4 * P}, "pred.lstm.%d.Wh", l);
        layer.bias = c.vec({4 * P}, "pred.lstm.%d.bias", l);
        layers.push_back(layer);
    }
}

}  // namespace vocrit::conformer
