/*
 * Binds each tensor of the model to its slot by name, with the shape that the hyper-parameters
 * imply. The encoder comes first, then the projector and the decoder's embedding and head, the
 * decoder layers, and the final norm. Lookups share one catalogue whose `ok` flag is tested after
 * a group of them, so a group can be written without a test per tensor. Any failure ends the
 * binding early and leaves the record partly filled, so it must not be used then.
 */
#include "arch/voxtral/weights.h"

#include "core/base/log.h"
#include "nn/whisper_encoder/block_weights.h"
#include "core/model/weight_catalog.h"

namespace vocrit::voxtral {

namespace {
constexpr const char * k_tag = "voxtral";
}

vocrit_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog cat(ctx, k_tag);
    const int64_t D = hp.enc_d_model;
    const int64_t F = hp.enc_ffn_dim;
    const int64_t P = hp.enc_max_source_positions;
    w.encoder.conv0_w = cat.kernel({3, hp.enc_num_mel_bins, D}, "enc.conv.0.weight");
    w.encoder.conv0_b = cat.vec({D}, "enc.conv.0.bias");
    w.encoder.conv1_w = cat.kernel({3, D, D}, "enc.conv.1.weight");
    w.encoder.conv1_b = cat.vec({D}, "enc.conv.1.bias");
    w.encoder.pos_emb = cat.vec({D, P}, "enc.pos_emb.weight");
    w.encoder.final_norm_w = cat.vec({D}, "enc.ln_post.weight");
    w.encoder.final_norm_b = cat.vec({D}, "enc.ln_post.bias");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.encoder.blocks.assign((size_t) hp.enc_n_layers, VoxtralEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        if (!whisper_encoder::find_block(cat, "enc.blocks", i, D, F, false, w.encoder.blocks[(size_t) i])) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    const int64_t H = hp.dec_hidden_size;
    const int64_t N = hp.dec_vocab_size;
    w.proj1_w = cat.matrix({hp.proj_input_dim, H}, "proj.linear_1.weight");
    w.proj2_w = cat.matrix({H, H}, "proj.linear_2.weight");
    w.token_embd = cat.matrix({H, N}, "dec.token_embd.weight");
    // The head is looked up whatever the tie flag says, so a file without this tensor fails to
    // load.
    w.output = cat.matrix({H, N}, "dec.output.weight");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
    // Widened before multiplying so that the product is formed in 64 bits. With 32 heads, 8
    // key/value heads and a head size of 128, Q is 4096 and K is 1024.
    const int64_t Q = (int64_t) hp.dec_n_heads * hp.dec_head_dim;
    const int64_t K = (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim;
    const int64_t I = hp.dec_intermediate_size;
    w.dec_blocks.assign((size_t) hp.dec_n_layers, VoxtralDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        VoxtralDecBlock & b = w.dec_blocks[(size_t) i];
        b.norm_attn = cat.vec({H}, "dec.blocks.%d.norm_attn.weight", i);
        b.norm_ffn = cat.vec({H}, "dec.blocks.%d.norm_ffn.weight", i);
        b.attn_q = cat.matrix({H, Q}, "dec.blocks.%d.attn.q.weight", i);
        b.attn_k = cat.matrix({H, K}, "dec.blocks.%d.attn.k.weight", i);
        b.attn_v = cat.matrix({H, K}, "dec.blocks.%d.attn.v.weight", i);
        b.attn_o = cat.matrix({Q, H}, "dec.blocks.%d.attn.o.weight", i);
        b.ffn_gate = cat.matrix({H, I}, "dec.blocks.%d.ffn.gate.weight", i);
        b.ffn_up = cat.matrix({H, I}, "dec.blocks.%d.ffn.up.weight", i);
        b.ffn_down = cat.matrix({I, H}, "dec.blocks.%d.ffn.down.weight", i);
        // Has to come before the type comparison, which dereferences two of the tensors just
        // looked up.
        if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
        // Gate and up are packed together at load, and one ggml tensor has a single element type,
        // so the two must agree.
        if (b.ffn_gate->type != b.ffn_up->type) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                    (int) b.ffn_gate->type, (int) b.ffn_up->type);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = cat.vec({H}, "dec.output_norm.weight");
    return cat.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::voxtral
