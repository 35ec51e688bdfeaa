#include "arch/cohere/weights.h"

#include <algorithm>

#include "core/model/weight_catalog.h"

namespace vocrit::cohere {
namespace {

constexpr const char * k_tag = "cohere";

const enc_dec::DecoderLayerNames k_dec_names = {
    "dec.blocks.%d.",     "norm_self",      "self_attn.q",    "self_attn.k",     "self_attn.v",
    "self_attn.out",      "norm_cross",     "cross_attn.q",   "cross_attn.k",    "cross_attn.v",
    "cross_attn.out",     "norm_ff",        "ff.dense_in",    "ff.dense_out",
};

}  // namespace

vocrit_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog c(ctx, k_tag);
    const int64_t E = hp.enc_d_model, h = hp.dec_hidden, L = hp.dec_max_seq_len;
    w.dec_blocks.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), enc_dec::DecoderLayerView{});
    enc_dec::find_encoder(c, enc_dec::encoder_geometry(hp), w);
    w.proj_w = c.matrix({E, h}, "enc_dec_proj.weight");
    w.proj_b = c.vec({h}, "enc_dec_proj.bias");
    if (!c.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.tok_emb = enc_dec::find_token_embedding(ctx, k_tag, h, false, 0);
    if (w.tok_emb == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    const int64_t V = w.tok_emb->ne[1];
    w.pos_enc = c.vec({h, L}, "dec.embed.pos_enc");
    w.emb_norm_w = c.vec({h}, "dec.embed.norm.weight");
    w.emb_norm_b = c.vec({h}, "dec.embed.norm.bias");
    for (int i = 0; i < hp.dec_n_layers && c.ok; ++i) {
        enc_dec::find_decoder_layer(c, k_dec_names, h, hp.dec_inner, i, w.dec_blocks[static_cast<size_t>(i)]);
    }
    w.dec_norm_w = c.vec({h}, "dec.final_norm.weight");
    w.dec_norm_b = c.vec({h}, "dec.final_norm.bias");
    w.head_b = c.vec({V}, "head.bias");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

enc_dec::DecoderView decoder_view(const CohereWeights & w, const CohereHParams & hp) {
    enc_dec::DecoderView v;
    v.tag = "cohere";
    v.style = enc_dec::Style::cohere;
    v.d_model = hp.dec_hidden;
    v.n_heads = hp.dec_n_heads;
    v.relu = hp.activation == "relu";
    v.log_softmax = hp.log_softmax;
    v.tok_emb = w.tok_emb;
    v.pos_emb = w.pos_enc;
    v.emb_norm_w = w.emb_norm_w;
    v.emb_norm_b = w.emb_norm_b;
    v.layers = w.dec_blocks;
    v.final_norm_w = w.dec_norm_w;
    v.final_norm_b = w.dec_norm_b;
    v.head_w = w.tok_emb;
    v.head_b = w.head_b;
    return v;
}

}  // namespace vocrit::cohere
