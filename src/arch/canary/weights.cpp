#include "arch/canary/weights.h"

#include <algorithm>

#include "core/model/weight_catalog.h"

namespace vocrit::canary {
namespace {

constexpr const char * k_tag = "canary";

const enc_dec::DecoderLayerNames k_dec_names = {
    "dec.layer.%d.",    "norm1",        "self_attn.q",  "self_attn.k",  "self_attn.v",
    "self_attn.o",      "norm2",        "cross_attn.q", "cross_attn.k", "cross_attn.v",
    "cross_attn.o",     "norm3",        "ffn.up",       "ffn.down",
};

}  // namespace

vocrit_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog c(ctx, k_tag);
    const int64_t E = hp.enc_d_model, D = hp.dec_d_model, P = hp.max_position, V = hp.vocab_size;
    enc_dec::find_encoder(c, enc_dec::encoder_geometry(hp), w);
    if (hp.encoder_decoder_proj) {
        w.proj_w = c.matrix({E, D}, "enc.proj.weight");
        w.proj_b = c.vec({D}, "enc.proj.bias");
    }
    if (!c.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.tok_emb = enc_dec::find_token_embedding(ctx, k_tag, D, true, V);
    if (w.tok_emb == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    w.pos_enc = c.vec({D, P}, "dec.embed.pos_enc");
    w.emb_norm_w = c.vec({D}, "dec.embed.norm.weight");
    w.emb_norm_b = c.vec({D}, "dec.embed.norm.bias");
    w.dec_blocks.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), enc_dec::DecoderLayerView{});
    for (int i = 0; i < hp.dec_n_layers && c.ok; ++i) {
        enc_dec::find_decoder_layer(c, k_dec_names, D, hp.dec_d_ff, i, w.dec_blocks[static_cast<size_t>(i)]);
    }
    w.dec_norm_w = c.vec({D}, "dec.norm.weight");
    w.dec_norm_b = c.vec({D}, "dec.norm.bias");
    w.head_w = c.matrix({D, V}, "dec.head.weight");
    w.head_b = c.vec({V}, "dec.head.bias");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

enc_dec::DecoderView decoder_view(const CanaryWeights & w, const CanaryHParams & hp) {
    enc_dec::DecoderView v;
    v.tag = "canary";
    v.style = enc_dec::Style::canary;
    v.d_model = hp.dec_d_model;
    v.n_heads = hp.dec_n_heads;
    v.relu = hp.activation == "relu";
    v.log_softmax = true;
    v.tok_emb = w.tok_emb;
    v.pos_emb = w.pos_enc;
    v.emb_norm_w = w.emb_norm_w;
    v.emb_norm_b = w.emb_norm_b;
    v.layers = w.dec_blocks;
    v.final_norm_w = w.dec_norm_w;
    v.final_norm_b = w.dec_norm_b;
    v.head_w = w.head_w;
    v.head_b = w.head_b;
    return v;
}

}  // namespace vocrit::canary
