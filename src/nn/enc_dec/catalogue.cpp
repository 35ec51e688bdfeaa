/*
 * Encoder-decoder weight records are filled from a ggml context and then turned into the views
 * that graphs are built from. build_enc_dec_weights runs the encoder, token embedding and decoder
 * lookups in turn, mostly through one weights::Catalog whose ok flag gathers their failures. Two
 * further steps can change the encoder's tensors afterwards, by folding batch norms and by
 * promoting pointwise kernels. A view reflects the pointers at the time it is made, so it should
 * be built after those steps.
 */
#include "nn/enc_dec/catalogue.h"

#include <algorithm>
#include <string>

#include "core/base/log.h"
#include "core/model/weights.h"

namespace vocrit::enc_dec {

void find_encoder(weights::Catalog & c, const EncoderGeometry & g, EncoderWeights & w) {
    // E is the encoder width, to which the pre-encoder's output map and its bias must conform.
    const int64_t Cs = g.channels, E = g.block.d_model;
    w.conv0_w = c.kernel({3, 3, 1, Cs}, "enc.pre_encode.conv.0.weight");
    w.conv0_b = c.vec({Cs}, "enc.pre_encode.conv.0.bias");
    w.conv2_w = c.kernel({3, 3, 1, Cs}, "enc.pre_encode.conv.2.weight");
    w.conv2_b = c.vec({Cs}, "enc.pre_encode.conv.2.bias");
    w.conv3_w = c.kernel({1, 1, Cs, Cs}, "enc.pre_encode.conv.3.weight");
    w.conv3_b = c.vec({Cs}, "enc.pre_encode.conv.3.bias");
    w.conv5_w = c.kernel({3, 3, 1, Cs}, "enc.pre_encode.conv.5.weight");
    w.conv5_b = c.vec({Cs}, "enc.pre_encode.conv.5.bias");
    w.conv6_w = c.kernel({1, 1, Cs, Cs}, "enc.pre_encode.conv.6.weight");
    w.conv6_b = c.vec({Cs}, "enc.pre_encode.conv.6.bias");
    // The flattened input is channels times remaining mel bins, so 256 channels with 10 bins need
    // a width of 2560.
    w.pre_out_w = c.matrix({Cs * g.mels_after, E}, "enc.pre_encode.out.weight");
    w.pre_out_b = c.vec({E}, "enc.pre_encode.out.bias");
    w.blocks.assign(static_cast<size_t>(std::max(g.n_layers, 0)), conformer::FastBlockSlots{});
    // Stops at the first block that fails; the blocks after it keep their default slots, so w is
    // usable only if c.ok still holds.
    for (int i = 0; i < g.n_layers && c.ok; ++i) conformer::find_fast_block(c, g.block, i, w.blocks[static_cast<size_t>(i)]);
}

EncoderView encoder_view(const EncoderWeights & w) {
    EncoderView v;
    // Filled by position, weight before bias for each layer, so this order must match the field
    // order of the view's pre member.
    v.pre = {w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w,   w.conv3_b,
             w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.pre_out_w, w.pre_out_b};
    v.blocks.reserve(w.blocks.size());
    for (const conformer::FastBlockSlots & b : w.blocks) v.blocks.push_back(conformer::fast_block_view(b));
    v.proj_w = w.proj_w;
    v.proj_b = w.proj_b;
    return v;
}

vocrit_status fuse_encoder_batch_norm(const BackendPlan & plan, EncoderWeights & w, const char * tag,
                                      ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out) {
    // Having no blocks counts as success even without a backend, and in that case the output
    // pointers are not written.
    if (w.blocks.empty()) return VOCRIT_OK;
    // Guards back() below, which is undefined on an empty vector.
    if (plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    return conformer::fold_block_batch_norms(plan.backends.back(), w.blocks, tag, ctx_out, buf_out);
}

vocrit_status promote_encoder_pw_to_f32_on_cpu(const BackendPlan & plan, EncoderWeights & w, const char * tag,
                                               ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out) {
    std::vector<load_common::ConvPwF32Slot> slots;
    // Taken by reference because the slots store addresses of fields inside these elements.
    // w.blocks must not be resized while the slots are in use.
    for (conformer::FastBlockSlots & b : w.blocks) {
        // Only F16 kernels are collected; a missing kernel or one of another type is left as it
        // is.
        if (b.conv_pw1_w != nullptr && b.conv_pw1_w->type == GGML_TYPE_F16) {
            slots.push_back({&b.conv_pw1_w, b.conv_pw1_w});
        }
        if (b.conv_pw2_w != nullptr && b.conv_pw2_w->type == GGML_TYPE_F16) {
            slots.push_back({&b.conv_pw2_w, b.conv_pw2_w});
        }
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, tag, ctx_out, buf_out);
}

// Looks the table up directly instead of through the catalog, because its row count may be unknown
// beforehand. With check_vocab off only the width D is enforced, and the caller takes the
// vocabulary size from the table.
ggml_tensor * find_token_embedding(ggml_context * ctx, const char * tag, int64_t D, bool check_vocab, int64_t V) {
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing tensor \"dec.embed.token.weight\"", tag);
        return nullptr;
    }
    if (check_vocab) {
        // With a known vocabulary both extents must match exactly, since the output head may reuse
        // this table.
        if (t->ne[0] != D || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1) {
            log_msg(VOCRIT_LOG_ERROR, "%s: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]", tag,
                    static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(D),
                    static_cast<long long>(V));
            return nullptr;
        }
    } else if (t->ne[0] != D || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: dec.embed.token.weight ne[0]=%lld, expected %lld", tag,
                static_cast<long long>(t->ne[0]), static_cast<long long>(D));
        return nullptr;
    }
    // Any matrix type serves the lookup and the products; another (an integer type) would
    // abort ggml at the first run.
    const auto & ok = weights::matrix_types();
    if (std::find(ok.begin(), ok.end(), t->type) == ok.end()) {
        log_msg(VOCRIT_LOG_ERROR, "%s: dec.embed.token.weight type %s is not a matrix type", tag,
                ggml_type_name(t->type));
        return nullptr;
    }
    return t;
}

namespace {

// A layer norm's pair: weight and bias of the width.
void find_norm(weights::Catalog & c, const std::string & prefix, const char * part, int64_t width, int i,
               ggml_tensor *& w, ggml_tensor *& b) {
    // The layer index is passed beside the name, not built into it here. The temporary string
    // lives until the call ends, so the pointer from c_str() is valid throughout the lookup.
    w = c.vec({width}, (prefix + part + ".weight").c_str(), i);
    b = c.vec({width}, (prefix + part + ".bias").c_str(), i);
}

// A linear map's pair: weight [n_in, n_out] and bias [n_out].
void find_linear(weights::Catalog & c, const std::string & prefix, const char * part, int64_t n_in, int64_t n_out,
                 int i, ggml_tensor *& w, ggml_tensor *& b) {
    w = c.matrix({n_in, n_out}, (prefix + part + ".weight").c_str(), i);
    b = c.vec({n_out}, (prefix + part + ".bias").c_str(), i);
}

}  // namespace

// All names come from n, so models that label their layers differently share this code. It does
// not test c.ok itself; the caller does so between layers.
void find_decoder_layer(weights::Catalog & c, const DecoderLayerNames & n, int64_t D, int64_t G, int i,
                        DecoderLayerView & l) {
    const std::string p = n.prefix;
    find_norm(c, p, n.norm_self, D, i, l.norm1_w, l.norm1_b);
    find_linear(c, p, n.self_q, D, D, i, l.self_q_w, l.self_q_b);
    find_linear(c, p, n.self_k, D, D, i, l.self_k_w, l.self_k_b);
    find_linear(c, p, n.self_v, D, D, i, l.self_v_w, l.self_v_b);
    find_linear(c, p, n.self_o, D, D, i, l.self_o_w, l.self_o_b);
    find_norm(c, p, n.norm_cross, D, i, l.norm2_w, l.norm2_b);
    find_linear(c, p, n.cross_q, D, D, i, l.cross_q_w, l.cross_q_b);
    // Keys and values of the cross attention take input of width D, so encoder output of another
    // width has to go through the projection first.
    find_linear(c, p, n.cross_k, D, D, i, l.cross_k_w, l.cross_k_b);
    find_linear(c, p, n.cross_v, D, D, i, l.cross_v_w, l.cross_v_b);
    find_linear(c, p, n.cross_o, D, D, i, l.cross_o_w, l.cross_o_b);
    find_norm(c, p, n.norm_ff, D, i, l.norm3_w, l.norm3_b);
    // The feed-forward pair widens from D to G and narrows back to D.
    find_linear(c, p, n.ff_up, D, G, i, l.up_w, l.up_b);
    find_linear(c, p, n.ff_down, G, D, i, l.down_w, l.down_b);
}

vocrit_status build_enc_dec_weights(ggml_context * ctx, const char * tag, const EncDecHParams & hp,
                                    const EncDecNames & names, EncDecWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog c(ctx, tag);
    const int64_t E = hp.enc_d_model, D = hp.dec_d_model, P = hp.dec_max_positions, vocab = hp.vocab_size;
    find_encoder(c, encoder_geometry(hp), w);
    // Without a projection name these two pointers are not touched, and encoder_view passes them
    // on as they stand.
    if (names.proj != nullptr) {
        const std::string proj = names.proj;
        w.proj_w = c.matrix({E, D}, (proj + ".weight").c_str());
        w.proj_b = c.vec({D}, (proj + ".bias").c_str());
    }
    // Returns before the token embedding is looked up, since that lookup logs on its own and would
    // add a second error.
    if (!c.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.tok_emb = find_token_embedding(ctx, tag, D, vocab > 0, vocab);
    if (w.tok_emb == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    // Taken from the settings when they give a size, otherwise from the table's rows; the output
    // head and its bias are checked against it.
    const int64_t V = vocab > 0 ? vocab : w.tok_emb->ne[1];
    w.pos_enc = c.vec({D, P}, "dec.embed.pos_enc");
    w.emb_norm_w = c.vec({D}, "dec.embed.norm.weight");
    w.emb_norm_b = c.vec({D}, "dec.embed.norm.bias");
    w.dec_blocks.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), DecoderLayerView{});
    for (int i = 0; i < hp.dec_n_layers && c.ok; ++i) {
        find_decoder_layer(c, names.layer, D, hp.dec_d_ff, i, w.dec_blocks[static_cast<size_t>(i)]);
    }
    const std::string final_norm = names.final_norm;
    w.dec_norm_w = c.vec({D}, (final_norm + ".weight").c_str());
    w.dec_norm_b = c.vec({D}, (final_norm + ".bias").c_str());
    // Without a name of its own the head shares the token embedding, whose shape [D, V] has
    // already been established above.
    w.head_w = names.head_w != nullptr ? c.matrix({D, V}, names.head_w) : w.tok_emb;
    // Required even when the head weight is shared.
    w.head_b = c.vec({V}, names.head_b);
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

DecoderView decoder_view(const EncDecWeights & w, const EncDecHParams & hp, const char * tag, Style style,
                         bool log_softmax) {
    DecoderView v;
    v.tag = tag;
    v.style = style;
    v.d_model = hp.dec_d_model;
    v.n_heads = hp.dec_n_heads;
    // Any other activation name, including an empty one, leaves this false.
    v.relu = hp.activation == "relu";
    v.log_softmax = log_softmax;
    v.tok_emb = w.tok_emb;
    v.pos_emb = w.pos_enc;
    v.emb_norm_w = w.emb_norm_w;
    v.emb_norm_b = w.emb_norm_b;
    v.layers = w.dec_blocks;
    v.final_norm_w = w.dec_norm_w;
    v.final_norm_b = w.dec_norm_b;
    // May be the same tensor as tok_emb when the weights are shared.
    v.head_w = w.head_w;
    v.head_b = w.head_b;
    return v;
}

}  // namespace vocrit::enc_dec
