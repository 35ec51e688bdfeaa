/*
 * Takes the weights of a decoder from lookup to the form its graph uses. Blocks are first filled
 * from the catalogue; fusions then describe which of their tensors may be joined, packing supplies
 * joined tensors that are still lacking, and a view gathers the pointers with the geometry. The
 * joined tensors are written back into the blocks, so the view has to be made last.
 */
#include "nn/qwen_decoder/decoder_weights.h"

#include <string>

namespace vocrit::qwen_decoder {

bool find_block(weights::Catalog & cat, const DecoderGeometry & g, int il, DecoderBlock & b,
                const char * layer_prefix) {
    // The catalogue formats the index into the name; the prefix goes in as text, with any '%'
    // of it escaped.
    std::string prefix;
    // A prefix of "a%b" becomes "a%%b", which the catalogue's formatting turns back into "a%b"
    // while the ".%d." after it takes the block index.
    for (const char * c = layer_prefix; *c != '\0'; ++c) {
        prefix += *c;
        if (*c == '%') prefix += '%';
    }
    auto fmt = [&](const char * suffix) { return prefix + ".%d." + suffix; };
    const int64_t D = g.hidden;
    // The attention width is computed apart from the hidden size because they may differ: 16 heads
    // of 128 give 2048 even when hidden is 1024, and attn_o maps back. The cast comes first so
    // that the product is formed in 64 bits.
    const int64_t Q = (int64_t) g.n_heads * g.head_dim;
    const int64_t KV = (int64_t) g.n_kv_heads * g.head_dim;
    const int64_t F = g.intermediate;
    b.norm_attn = cat.vec({D}, fmt("norm_attn.weight").c_str(), il);
    b.norm_ffn = cat.vec({D}, fmt("norm_ffn.weight").c_str(), il);
    b.attn_q = cat.matrix({D, Q}, fmt("attn.q.weight").c_str(), il);
    b.attn_k = cat.matrix({D, KV}, fmt("attn.k.weight").c_str(), il);
    b.attn_v = cat.matrix({D, KV}, fmt("attn.v.weight").c_str(), il);
    b.attn_o = cat.matrix({Q, D}, fmt("attn.o.weight").c_str(), il);
    b.attn_q_norm = cat.vec({g.head_dim}, fmt("attn.q_norm.weight").c_str(), il);
    b.attn_k_norm = cat.vec({g.head_dim}, fmt("attn.k_norm.weight").c_str(), il);
    b.ffn_gate = cat.matrix({D, F}, fmt("ffn.gate.weight").c_str(), il);
    b.ffn_up = cat.matrix({D, F}, fmt("ffn.up.weight").c_str(), il);
    b.ffn_down = cat.matrix({F, D}, fmt("ffn.down.weight").c_str(), il);
    // Lookups are not checked one by one; the catalogue's flag carries the outcome.
    return cat.ok;
}

void DecoderExtras::free() {
    packed.free();
    stacked.free();
    fused.free();
}

// Each fusion holds the address of a field inside `blocks`, so the vector must not be resized or
// moved from while the list is in use.
std::vector<nn::RowFusion> block_fusions(std::vector<DecoderBlock> & blocks) {
    std::vector<nn::RowFusion> fusions;
    fusions.reserve(2 * blocks.size());
    for (DecoderBlock & b : blocks) {
        fusions.push_back({{b.attn_q, b.attn_k, b.attn_v}, &b.attn_qkv, "qkv"});
        fusions.push_back({{b.ffn_gate, b.ffn_up}, &b.ffn_gate_up, "gate_up"});
    }
    return fusions;
}

vocrit_status pack_blocks(ggml_backend_t backend, const DecoderGeometry & g, std::vector<DecoderBlock> & blocks,
                          DecoderExtras & out, const char * tag) {
    // A part converted after the upload (a promoted copy) is read from where it now is.
    nn::drop_stale(block_fusions(blocks));
    std::vector<causal_lm::GateUpEntry> gate_ups;
    std::vector<nn::RowStack> stacks;
    stacks.reserve(blocks.size());
    for (DecoderBlock & b : blocks) {
        // This entry also points into the block, which lets the packing fill ffn_gate_up in place.
        gate_ups.push_back({b.ffn_gate, b.ffn_up, &b.ffn_gate_up});
        // Each norm goes in with its own head count, as there may be fewer key heads than query
        // heads.
        stacks.push_back({{{b.attn_q_norm, g.n_heads}, {b.attn_k_norm, g.n_kv_heads}}, &b.attn_qk_norm, "qk"});
    }
    const vocrit_status st = nn::pack_unfused_gate_up(backend, g.hidden, g.intermediate, gate_ups, out.packed, tag);
    if (st != VOCRIT_OK) return st;
    return nn::stack_rows(backend, stacks, out.stacked, tag);
}

// Copies tensor pointers, not weights, so the view owns nothing and the tensors must outlive it.
// Joined tensors set in the blocks afterwards would not show up in it.
DecoderView make_view(ggml_tensor * token_embd, ggml_tensor * output_norm, const std::vector<DecoderBlock> & blocks,
                      const DecoderGeometry & g, int32_t vocab, int32_t max_positions, float rms_eps,
                      float rope_theta) {
    DecoderView v;
    v.token_embd = token_embd;
    v.output_norm = output_norm;
    v.hidden = g.hidden;
    v.vocab = vocab;
    v.params.n_head = g.n_heads;
    v.params.n_kv_head = g.n_kv_heads;
    v.params.head_dim = g.head_dim;
    v.params.rope_n_ctx_orig = max_positions;
    v.params.rms_eps = rms_eps;
    v.params.rope_freq_base = rope_theta;
    v.layers.reserve(blocks.size());
    for (const DecoderBlock & b : blocks) {
        causal_lm::BlockView l;
        l.attn_norm = b.norm_attn;
        l.ffn_norm = b.norm_ffn;
        l.wq = b.attn_q;
        l.wk = b.attn_k;
        l.wv = b.attn_v;
        l.wo = b.attn_o;
        l.q_norm = b.attn_q_norm;
        l.k_norm = b.attn_k_norm;
        // The separate gate and up tensors are not handed on, so the joined one must be in place
        // by now.
        l.ffn_gate_up = b.ffn_gate_up;
        l.wqkv = b.attn_qkv;
        l.qk_norm = b.attn_qk_norm;
        l.ffn_down = b.ffn_down;
        l.ffn_scale = nullptr;
        v.layers.push_back(l);
    }
    return v;
}

}  // namespace vocrit::qwen_decoder
