/*
 * Fills the tensor handles of the encoder and of the language-model layers by asking one catalogue
 * for names and shapes in a fixed order. The catalogue's ok flag is the state the functions share:
 * once a lookup has failed, the loops stop and no further block or layer is appended. Nothing is
 * returned, so the caller reads c.ok afterwards to learn whether the lists are complete. Encoder
 * block names are composed once, before the loop, as formats that still hold %d, and the block
 * index goes in at each lookup.
 */
#include "nn/granite/catalog.h"

#include <string>

namespace vocrit::granite_common {

// The bypass has the projection's extents swapped because ctc_condition feeds it the softmax of
// the projection and adds the result to the E-wide state. Nothing is checked here, so a failed
// lookup shows only in c.ok.
void catalog_encoder_head(weights::Catalog & c, int64_t I, int64_t E, int64_t O, ggml_tensor *& input_linear_w,
                          ggml_tensor *& input_linear_b, CtcConditioning & ctc) {
    c.linear(input_linear_w, input_linear_b, {I, E}, "enc.input_linear");
    c.linear(ctc.proj_w, ctc.proj_b, {E, O}, "enc.ctc_proj");
    c.linear(ctc.bypass_w, ctc.bypass_b, {O, E}, "enc.ctc_bypass");
}

void catalog_encoder_blocks(weights::Catalog & c, const EncBlockNaming & naming, const EncBlockSizes & s,
                            int n_layers, std::vector<EncBlock> & out) {
    // Name formats with the block index as their one argument.
    auto part = [&](const char * module, const char * p, const char * what) {
        // With "." as separator, module "attn", part "q" and "weight" give
        // "enc.blocks.%d.attn.q.weight"; with "_" they give "enc.blocks.%d.attn_q.weight". The
        // result serves as a format string, so no naming string may bring a percent sign of its
        // own.
        return std::string("enc.blocks.%d.") + module + naming.sep + p + "." + what;
    };
    auto norm = [](const char * n, const char * what) { return std::string("enc.blocks.%d.") + n + "." + what; };
    const std::string ff1_up_w = part("ff1", naming.ff_up, "weight"), ff1_up_b = part("ff1", naming.ff_up, "bias");
    const std::string ff1_down_w = part("ff1", naming.ff_down, "weight");
    const std::string ff1_down_b = part("ff1", naming.ff_down, "bias");
    const std::string ff2_up_w = part("ff2", naming.ff_up, "weight"), ff2_up_b = part("ff2", naming.ff_up, "bias");
    const std::string ff2_down_w = part("ff2", naming.ff_down, "weight");
    const std::string ff2_down_b = part("ff2", naming.ff_down, "bias");
    const std::string q = part("attn", "q", "weight"), kv = part("attn", "kv", "weight");
    const std::string o_w = part("attn", "out", "weight"), o_b = part("attn", "out", "bias");
    const std::string rel = part("attn", "rel_pos_emb", "weight");
    const std::string pw1_w = part("conv", "pointwise1", "weight"), pw1_b = part("conv", "pointwise1", "bias");
    const std::string dw = part("conv", "depthwise", "weight");
    const std::string bn_w = part("conv", "bn", "weight"), bn_b = part("conv", "bn", "bias");
    const std::string bn_mean = part("conv", "bn", "running_mean"), bn_var = part("conv", "bn", "running_var");
    const std::string pw2_w = part("conv", "pointwise2", "weight"), pw2_b = part("conv", "pointwise2", "bias");
    const std::string post_w = norm(naming.post_norm, "weight"), post_b = norm(naming.post_norm, "bias");
    const int64_t E = s.E, F = s.F, Ex = s.Ex;
    // Both storage forms hold in · o values, and conv_branch reshapes either one to [in, o] before
    // multiplying, so the graph code needs no flag for the form.
    const auto pointwise = [&](int64_t in, int64_t o, const std::string & name, int i) {
        return naming.pointwise_matrix ? c.matrix({in, o}, name.c_str(), i) : c.kernel({1, in, o}, name.c_str(), i);
    };
    for (int i = 0; c.ok && i < n_layers; ++i) {
        EncBlock b;
        c.norm(b.ff1_norm_w, b.ff1_norm_b, E, "enc.blocks.%d.norm_ff1", i);
        b.ff1_up_w = c.matrix({E, F}, ff1_up_w.c_str(), i);
        b.ff1_up_b = c.vec({F}, ff1_up_b.c_str(), i);
        b.ff1_down_w = c.matrix({F, E}, ff1_down_w.c_str(), i);
        b.ff1_down_b = c.vec({E}, ff1_down_b.c_str(), i);
        c.norm(b.attn_norm_w, b.attn_norm_b, E, "enc.blocks.%d.norm_attn", i);
        b.attn_q_w = c.matrix({E, s.Hh}, q.c_str(), i);
        // Keys and values come from one matrix, hence twice the query's Hh rows.
        b.attn_kv_w = c.matrix({E, 2 * s.Hh}, kv.c_str(), i);
        b.attn_out_w = c.matrix({s.Hh, E}, o_w.c_str(), i);
        b.attn_out_b = c.vec({E}, o_b.c_str(), i);
        // One row per relative offset from -M to M, with offset 0 at row M; pos_rows computes its
        // indices by the same numbering.
        b.attn_rel_pos = c.matrix({s.h, 2 * s.M + 1}, rel.c_str(), i);
        c.norm(b.conv_norm_w, b.conv_norm_b, E, "enc.blocks.%d.norm_conv", i);
        // Twice the channels, because the gated unit in conv_branch takes one half as values and
        // the other as their gate.
        b.conv_pw1_w = pointwise(E, 2 * Ex, pw1_w, i);
        b.conv_pw1_b = c.vec({2 * Ex}, pw1_b.c_str(), i);
        b.conv_dw_w = c.kernel({s.K, 1, Ex}, dw.c_str(), i);
        // The graph does not read these four vectors: fuse_batch_norm folds them into bn_scale and
        // bn_shift, which are still null after this function.
        b.bn_w = c.vec({Ex}, bn_w.c_str(), i);
        b.bn_b = c.vec({Ex}, bn_b.c_str(), i);
        b.bn_mean = c.vec({Ex}, bn_mean.c_str(), i);
        b.bn_var = c.vec({Ex}, bn_var.c_str(), i);
        b.conv_pw2_w = pointwise(Ex, E, pw2_w, i);
        b.conv_pw2_b = c.vec({E}, pw2_b.c_str(), i);
        c.norm(b.ff2_norm_w, b.ff2_norm_b, E, "enc.blocks.%d.norm_ff2", i);
        b.ff2_up_w = c.matrix({E, F}, ff2_up_w.c_str(), i);
        b.ff2_up_b = c.vec({F}, ff2_up_b.c_str(), i);
        b.ff2_down_w = c.matrix({F, E}, ff2_down_w.c_str(), i);
        b.ff2_down_b = c.vec({E}, ff2_down_b.c_str(), i);
        b.post_norm_w = c.vec({E}, post_w.c_str(), i);
        b.post_norm_b = c.vec({E}, post_b.c_str(), i);
        // A block with a failed lookup is dropped, so out never gains a half-filled entry.
        if (c.ok) out.push_back(b);
    }
}

void catalog_lm_layers(weights::Catalog & c, int64_t D, int64_t F, int64_t Qd, int64_t KVd, int n_layers,
                       bool up_follows_gate, std::vector<LmLayer> & out) {
    for (int i = 0; c.ok && i < n_layers; ++i) {
        LmLayer b;
        b.attn_norm = c.vec({D}, "dec.blocks.%d.norm_attn.weight", i);
        b.ffn_norm = c.vec({D}, "dec.blocks.%d.norm_ffn.weight", i);
        b.q = c.matrix({D, Qd}, "dec.blocks.%d.attn.q.weight", i);
        b.k = c.matrix({D, KVd}, "dec.blocks.%d.attn.k.weight", i);
        b.v = c.matrix({D, KVd}, "dec.blocks.%d.attn.v.weight", i);
        b.o = c.matrix({Qd, D}, "dec.blocks.%d.attn.o.weight", i);
        b.gate = c.matrix({D, F}, "dec.blocks.%d.ffn.gate.weight", i);
        // The gate's own type becomes the single type accepted for the up projection, so the gate
        // must be looked up first. Its handle is dereferenced only while c.ok holds, since a
        // failed lookup may have left no tensor behind it.
        if (!up_follows_gate) {
            b.up = c.matrix({D, F}, "dec.blocks.%d.ffn.up.weight", i);
        } else if (c.ok) {
            b.up = c.get({b.gate->type}, {D, F}, "dec.blocks.%d.ffn.up.weight", i);
        }
        b.down = c.matrix({F, D}, "dec.blocks.%d.ffn.down.weight", i);
        if (c.ok) out.push_back(b);
    }
}

}  // namespace vocrit::granite_common
