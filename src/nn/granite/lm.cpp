/*
 * Lists the matrices to fuse in each layer, packs gate and up where they are still apart, and
 * presents a layer to the shared builders. The fusions point at the layers' own qkv and gate_up
 * fields, so the vector must not be resized while such a list is in use.
 */
#include "nn/granite/lm.h"

namespace vocrit::granite_common {

std::vector<nn::RowFusion> lm_fusions(std::vector<LmLayer> & layers) {
    std::vector<nn::RowFusion> fusions;
    // Two fusions per layer, so 40 layers give 80 entries.
    fusions.reserve(2 * layers.size());
    for (LmLayer & l : layers) {
        fusions.push_back({{l.q, l.k, l.v}, &l.qkv, "qkv"});
        fusions.push_back({{l.gate, l.up}, &l.gate_up, "gate_up"});
    }
    return fusions;
}

vocrit_status pack_unfused_gate_up(ggml_backend_t backend, int hidden, int intermediate, std::vector<LmLayer> & layers,
                                   causal_lm::PackedGateUpHandles & out, const char * tag) {
    // A part pointed elsewhere after the fusion is read from where it now is.
    nn::drop_stale(lm_fusions(layers));
    std::vector<causal_lm::GateUpEntry> gate_ups;
    for (LmLayer & l : layers) gate_ups.push_back({l.gate, l.up, &l.gate_up});
    return nn::pack_unfused_gate_up(backend, hidden, intermediate, gate_ups, out, tag);
}

causal_lm::BlockView block_view(const LmLayer & w, bool packed_ffn) {
    causal_lm::BlockView v;
    v.attn_norm = w.attn_norm;
    v.ffn_norm = w.ffn_norm;
    v.wq = w.q;
    v.wk = w.k;
    v.wv = w.v;
    v.wo = w.o;
    v.wqkv = w.qkv;
    // A null here leaves the builder gate and up, which are passed in both cases.
    v.ffn_gate_up = packed_ffn ? w.gate_up : nullptr;
    v.ffn_gate = w.gate;
    v.ffn_up = w.up;
    v.ffn_down = w.down;
    return v;
}

}  // namespace vocrit::granite_common
