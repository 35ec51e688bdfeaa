/*
 * Binds the model's named tensors to the handles in Weights, with each expected shape computed
 * from the hyperparameters. Lookups go through one catalogue whose ok flag collects failures: the
 * layer loops stop on it and the last line turns it into a status. Extents follow ggml order, so a
 * matrix lists its input width first and its output width second.
 */
#include "arch/voxtral_realtime/weights.h"

#include "core/base/log.h"
#include "core/model/weight_catalog.h"

namespace vocrit::voxtral_realtime {

vocrit_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog c(ctx, "voxtral_realtime");
    const int64_t d = hp.enc_d_model;
    // Heads times head size need not equal the model width. With 32 heads of 64 and d = 1280, H is
    // 2048: q, k and v widen to H and out returns to d.
    const int64_t H = (int64_t) hp.enc_n_heads * hp.enc_head_dim;
    const int64_t h = hp.dec_hidden_size;
    const int64_t Q = (int64_t) hp.dec_n_heads * hp.dec_head_dim;
    // K is smaller than Q when several query heads share a key/value head: 32 and 8 heads of 128
    // give Q = 4096 and K = 1024. All three matrices keep input width h, which lets them be
    // stacked into one with Q + 2K = 6144 rows.
    const int64_t K = (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim;
    const int64_t F = hp.enc_ffn_dim;
    const int64_t I = hp.dec_intermediate_size;
    // Kernel extents are width, input channels and output channels, so the second convolution
    // takes the d channels the first one produces.
    w.conv0_w = c.kernel({3, hp.enc_num_mel_bins, d}, "enc.conv.0.weight");
    w.conv0_b = c.vec({d}, "enc.conv.0.bias");
    w.conv1_w = c.kernel({3, d, d}, "enc.conv.1.weight");
    w.conv1_b = c.vec({d}, "enc.conv.1.bias");
    w.enc_final_norm = c.vec({d}, "enc.final_norm.weight");
    // Sized once before the loop, which replaces old blocks and leaves null handles in layers not
    // reached after a failure.
    w.enc.assign((size_t) hp.enc_n_layers, EncBlock{});
    for (int i = 0; i < hp.enc_n_layers && c.ok; ++i) {
        EncBlock & b = w.enc[(size_t) i];
        b.norm_attn = c.vec({d}, "enc.blocks.%d.norm_attn.weight", i);
        b.q = c.matrix({d, H}, "enc.blocks.%d.attn.q.weight", i);
        b.q_bias = c.vec({H}, "enc.blocks.%d.attn.q.bias", i);
        b.k = c.matrix({d, H}, "enc.blocks.%d.attn.k.weight", i);
        b.v = c.matrix({d, H}, "enc.blocks.%d.attn.v.weight", i);
        b.v_bias = c.vec({H}, "enc.blocks.%d.attn.v.bias", i);
        b.out = c.matrix({H, d}, "enc.blocks.%d.attn.out.weight", i);
        b.out_bias = c.vec({d}, "enc.blocks.%d.attn.out.bias", i);
        b.norm_ffn = c.vec({d}, "enc.blocks.%d.norm_ffn.weight", i);
        b.gate = c.matrix({d, F}, "enc.blocks.%d.ffn.gate.weight", i);
        b.up = c.matrix({d, F}, "enc.blocks.%d.ffn.up.weight", i);
        b.down = c.matrix({F, d}, "enc.blocks.%d.ffn.down.weight", i);
        b.down_bias = c.vec({d}, "enc.blocks.%d.ffn.down.bias", i);
        // ok is tested first so that the types are read only from tensors that were found.
        if (c.ok && b.gate->type != b.up->type) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // The projector ends at the decoder's hidden width because its output is added to token
    // embeddings.
    w.proj_1 = c.matrix({hp.proj_input_dim, h}, "proj.linear_1.weight");
    w.proj_2 = c.matrix({h, h}, "proj.linear_2.weight");
    w.token_embd = c.matrix({h, hp.dec_vocab_size}, "dec.token_embd.weight");
    w.dec.assign((size_t) hp.dec_n_layers, DecBlock{});
    for (int i = 0; i < hp.dec_n_layers && c.ok; ++i) {
        DecBlock & b = w.dec[(size_t) i];
        b.norm_attn = c.vec({h}, "dec.blocks.%d.norm_attn.weight", i);
        b.norm_ffn = c.vec({h}, "dec.blocks.%d.norm_ffn.weight", i);
        b.q = c.matrix({h, Q}, "dec.blocks.%d.attn.q.weight", i);
        b.k = c.matrix({h, K}, "dec.blocks.%d.attn.k.weight", i);
        b.v = c.matrix({h, K}, "dec.blocks.%d.attn.v.weight", i);
        b.o = c.matrix({Q, h}, "dec.blocks.%d.attn.o.weight", i);
        b.gate = c.matrix({h, I}, "dec.blocks.%d.ffn.gate.weight", i);
        b.up = c.matrix({h, I}, "dec.blocks.%d.ffn.up.weight", i);
        b.down = c.matrix({I, h}, "dec.blocks.%d.ffn.down.weight", i);
        // The pair narrows h to time_ada_hidden and widens it back, giving one value per hidden
        // channel.
        b.ada_1 = c.matrix({h, hp.time_ada_hidden}, "dec.blocks.%d.ada.linear_1.weight", i);
        b.ada_2 = c.matrix({hp.time_ada_hidden, h}, "dec.blocks.%d.ada.linear_2.weight", i);
        // These two become one gate_up matrix after loading, and a tensor has a single element
        // type.
        if (c.ok && b.gate->type != b.up->type) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = c.vec({h}, "dec.output_norm.weight");
    w.time_inv_freq = c.vec({hp.time_embed_dim / 2}, "dec.time_embed.inv_freq");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::voxtral_realtime
