#include "arch/granite/weights.h"

#include <cstdio>
#include <string>

#include "core/model/weight_catalog.h"
#include "core/model/weights.h"

namespace vocrit::granite {
namespace {

constexpr const char * k_tag = "granite";

using weights::matrix_types;

const std::vector<ggml_type> & conv_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_F16};
    return t;
}

// Looks tensors up one after another; the first failure sticks.
struct Finder {
    ggml_context * ctx;
    bool ok = true;

    void get(ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
             const std::vector<int64_t> & ne) {
        if (!ok) return;
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s", name.c_str());
        slot = weights::find_tensor(ctx, buf, types, ne, k_tag);
        ok = slot != nullptr;
    }
    void mat(ggml_tensor *& slot, const std::string & name, std::vector<int64_t> ne) {
        get(slot, name, matrix_types(), ne);
    }
    void vec(ggml_tensor *& slot, const std::string & name, int64_t n) { get(slot, name, {GGML_TYPE_F32}, {n}); }
};

std::string at(const char * prefix, int i, const char * rest) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s.%d.%s", prefix, i, rest);
    return buf;
}

}  // namespace

vocrit_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    w = GraniteWeights{};
    const int64_t E = hp.enc_hidden, Hh = int64_t{hp.enc_n_heads} * hp.enc_head_dim, h = hp.enc_head_dim;
    const int64_t I = hp.enc_input_dim, O = hp.enc_output_dim, Em = E * hp.enc_feedforward_mult;
    const int64_t K = hp.enc_conv_kernel_size, Ex = E * hp.enc_conv_expansion, M = hp.enc_max_pos_emb;
    const int64_t P = hp.prj_hidden, Q = hp.prj_intermediate, W = hp.prj_encoder_hidden_size;
    const int64_t D = hp.dec_hidden_size, F = hp.dec_intermediate_size, hd = hp.dec_head_dim;
    const int64_t Qd = int64_t{hp.dec_n_heads} * hd, KVd = int64_t{hp.dec_n_kv_heads} * hd, V = hp.dec_vocab_size;
    Finder f{ctx};

    f.mat(w.input_linear_w, "enc.input_linear.weight", {I, E});
    f.vec(w.input_linear_b, "enc.input_linear.bias", E);
    f.mat(w.ctc.proj_w, "enc.ctc_proj.weight", {E, O});
    f.vec(w.ctc.proj_b, "enc.ctc_proj.bias", O);
    f.mat(w.ctc.bypass_w, "enc.ctc_bypass.weight", {O, E});
    f.vec(w.ctc.bypass_b, "enc.ctc_bypass.bias", E);
    // Grown block by block: a block count far beyond the file's tensors stops at the first
    // missing one.
    for (int i = 0; f.ok && i < hp.enc_n_layers; ++i) {
        GraniteEncBlock b;
        const char * p = "enc.blocks";
        f.vec(b.ff1_norm_w, at(p, i, "norm_ff1.weight"), E);
        f.vec(b.ff1_norm_b, at(p, i, "norm_ff1.bias"), E);
        f.mat(b.ff1_up_w, at(p, i, "ff1.up.weight"), {E, Em});
        f.vec(b.ff1_up_b, at(p, i, "ff1.up.bias"), Em);
        f.mat(b.ff1_down_w, at(p, i, "ff1.down.weight"), {Em, E});
        f.vec(b.ff1_down_b, at(p, i, "ff1.down.bias"), E);
        f.vec(b.attn_norm_w, at(p, i, "norm_attn.weight"), E);
        f.vec(b.attn_norm_b, at(p, i, "norm_attn.bias"), E);
        f.mat(b.attn_q_w, at(p, i, "attn.q.weight"), {E, Hh});
        f.mat(b.attn_kv_w, at(p, i, "attn.kv.weight"), {E, 2 * Hh});
        f.mat(b.attn_out_w, at(p, i, "attn.out.weight"), {Hh, E});
        f.vec(b.attn_out_b, at(p, i, "attn.out.bias"), E);
        f.mat(b.attn_rel_pos, at(p, i, "attn.rel_pos_emb.weight"), {h, 2 * M + 1});
        f.vec(b.conv_norm_w, at(p, i, "norm_conv.weight"), E);
        f.vec(b.conv_norm_b, at(p, i, "norm_conv.bias"), E);
        f.get(b.conv_pw1_w, at(p, i, "conv.pointwise1.weight"), conv_types(), {1, E, 2 * Ex});
        f.vec(b.conv_pw1_b, at(p, i, "conv.pointwise1.bias"), 2 * Ex);
        f.get(b.conv_dw_w, at(p, i, "conv.depthwise.weight"), conv_types(), {K, 1, Ex});
        f.vec(b.bn_w, at(p, i, "conv.bn.weight"), Ex);
        f.vec(b.bn_b, at(p, i, "conv.bn.bias"), Ex);
        f.vec(b.bn_mean, at(p, i, "conv.bn.running_mean"), Ex);
        f.vec(b.bn_var, at(p, i, "conv.bn.running_var"), Ex);
        f.get(b.conv_pw2_w, at(p, i, "conv.pointwise2.weight"), conv_types(), {1, Ex, E});
        f.vec(b.conv_pw2_b, at(p, i, "conv.pointwise2.bias"), E);
        f.vec(b.ff2_norm_w, at(p, i, "norm_ff2.weight"), E);
        f.vec(b.ff2_norm_b, at(p, i, "norm_ff2.bias"), E);
        f.mat(b.ff2_up_w, at(p, i, "ff2.up.weight"), {E, Em});
        f.vec(b.ff2_up_b, at(p, i, "ff2.up.bias"), Em);
        f.mat(b.ff2_down_w, at(p, i, "ff2.down.weight"), {Em, E});
        f.vec(b.ff2_down_b, at(p, i, "ff2.down.bias"), E);
        f.vec(b.post_norm_w, at(p, i, "norm_post.weight"), E);
        f.vec(b.post_norm_b, at(p, i, "norm_post.bias"), E);
        if (f.ok) w.enc_blocks.push_back(b);
    }

    f.mat(w.proj_query, "proj.query", {P, 3, 1});
    f.mat(w.proj_linear_w, "proj.linear.weight", {P, D});
    f.vec(w.proj_linear_b, "proj.linear.bias", D);
    f.vec(w.qformer_norm_w, "proj.qformer.final_norm.weight", P);
    f.vec(w.qformer_norm_b, "proj.qformer.final_norm.bias", P);
    for (int i = 0; f.ok && i < hp.prj_n_layers; ++i) {
        GraniteProjBlock b;
        const char * p = "proj.qformer.blocks";
        f.mat(b.self_q_w, at(p, i, "self_attn.q.weight"), {P, P});
        f.vec(b.self_q_b, at(p, i, "self_attn.q.bias"), P);
        f.mat(b.self_k_w, at(p, i, "self_attn.k.weight"), {P, P});
        f.vec(b.self_k_b, at(p, i, "self_attn.k.bias"), P);
        f.mat(b.self_v_w, at(p, i, "self_attn.v.weight"), {P, P});
        f.vec(b.self_v_b, at(p, i, "self_attn.v.bias"), P);
        f.mat(b.self_out_w, at(p, i, "self_attn.out.weight"), {P, P});
        f.vec(b.self_out_b, at(p, i, "self_attn.out.bias"), P);
        f.vec(b.self_norm_w, at(p, i, "norm_self_attn.weight"), P);
        f.vec(b.self_norm_b, at(p, i, "norm_self_attn.bias"), P);
        f.mat(b.cross_q_w, at(p, i, "cross_attn.q.weight"), {P, P});
        f.vec(b.cross_q_b, at(p, i, "cross_attn.q.bias"), P);
        f.mat(b.cross_k_w, at(p, i, "cross_attn.k.weight"), {W, P});
        f.vec(b.cross_k_b, at(p, i, "cross_attn.k.bias"), P);
        f.mat(b.cross_v_w, at(p, i, "cross_attn.v.weight"), {W, P});
        f.vec(b.cross_v_b, at(p, i, "cross_attn.v.bias"), P);
        f.mat(b.cross_out_w, at(p, i, "cross_attn.out.weight"), {P, P});
        f.vec(b.cross_out_b, at(p, i, "cross_attn.out.bias"), P);
        f.vec(b.cross_norm_w, at(p, i, "norm_cross_attn.weight"), P);
        f.vec(b.cross_norm_b, at(p, i, "norm_cross_attn.bias"), P);
        f.mat(b.ffn_up_w, at(p, i, "ffn.up.weight"), {P, Q});
        f.vec(b.ffn_up_b, at(p, i, "ffn.up.bias"), Q);
        f.mat(b.ffn_down_w, at(p, i, "ffn.down.weight"), {Q, P});
        f.vec(b.ffn_down_b, at(p, i, "ffn.down.bias"), P);
        f.vec(b.ffn_norm_w, at(p, i, "norm_ffn.weight"), P);
        f.vec(b.ffn_norm_b, at(p, i, "norm_ffn.bias"), P);
        if (f.ok) w.proj_blocks.push_back(b);
    }

    f.mat(w.token_embd, "dec.token_embd.weight", {D, V});
    for (int i = 0; f.ok && i < hp.dec_n_layers; ++i) {
        GraniteDecBlock b;
        const char * p = "dec.blocks";
        f.vec(b.attn_norm, at(p, i, "norm_attn.weight"), D);
        f.vec(b.ffn_norm, at(p, i, "norm_ffn.weight"), D);
        f.mat(b.q, at(p, i, "attn.q.weight"), {D, Qd});
        f.mat(b.k, at(p, i, "attn.k.weight"), {D, KVd});
        f.mat(b.v, at(p, i, "attn.v.weight"), {D, KVd});
        f.mat(b.o, at(p, i, "attn.o.weight"), {Qd, D});
        f.mat(b.gate, at(p, i, "ffn.gate.weight"), {D, F});
        if (f.ok) f.get(b.up, at(p, i, "ffn.up.weight"), {b.gate->type}, {D, F});
        f.mat(b.down, at(p, i, "ffn.down.weight"), {F, D});
        if (f.ok) w.dec_blocks.push_back(b);
    }
    f.vec(w.output_norm, "dec.output_norm.weight", D);
    if (!hp.dec_tie_word_embeddings) {
        f.mat(w.output, "dec.output.weight", {D, V});
    }
    return f.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite
