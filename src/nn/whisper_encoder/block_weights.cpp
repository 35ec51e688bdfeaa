/*
 * Fills a BlockView with one block's tensors from the catalogue. The lookups run on without
 * stopping at a failure, and the catalogue's ok flag, read once at the end, gives the result.
 */
#include "nn/whisper_encoder/block_weights.h"

#include <string>

namespace vocrit::whisper_encoder {

bool find_block(weights::Catalog & cat, const char * prefix, int i, int64_t d, int64_t f, bool key_bias,
                BlockView & b) {
    // The "%d" stays in the name and i is passed beside it: prefix "enc.blocks" with i = 3 stands
    // for "enc.blocks.3.norm_attn.weight".
    const std::string p = std::string(prefix) + ".%d.";
    auto name = [&](const char * rest) { return p + rest; };
    b.norm_attn_w = cat.vec({d}, name("norm_attn.weight").c_str(), i);
    b.norm_attn_b = cat.vec({d}, name("norm_attn.bias").c_str(), i);
    b.q_w = cat.matrix({d, d}, name("attn.q.weight").c_str(), i);
    b.q_b = cat.vec({d}, name("attn.q.bias").c_str(), i);
    b.k_w = cat.matrix({d, d}, name("attn.k.weight").c_str(), i);
    // Without key_bias, b.k_b keeps the caller's value, which is null in a fresh BlockView.
    if (key_bias) b.k_b = cat.vec({d}, name("attn.k.bias").c_str(), i);
    b.v_w = cat.matrix({d, d}, name("attn.v.weight").c_str(), i);
    b.v_b = cat.vec({d}, name("attn.v.bias").c_str(), i);
    b.out_w = cat.matrix({d, d}, name("attn.out.weight").c_str(), i);
    b.out_b = cat.vec({d}, name("attn.out.bias").c_str(), i);
    b.norm_ffn_w = cat.vec({d}, name("norm_ffn.weight").c_str(), i);
    b.norm_ffn_b = cat.vec({d}, name("norm_ffn.bias").c_str(), i);
    b.fc1_w = cat.matrix({d, f}, name("ffn.fc1.weight").c_str(), i);
    b.fc1_b = cat.vec({f}, name("ffn.fc1.bias").c_str(), i);
    b.fc2_w = cat.matrix({f, d}, name("ffn.fc2.weight").c_str(), i);
    b.fc2_b = cat.vec({d}, name("ffn.fc2.bias").c_str(), i);
    return cat.ok;
}

}  // namespace vocrit::whisper_encoder
