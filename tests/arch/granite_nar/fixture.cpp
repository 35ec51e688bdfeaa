/*
 * Turns the size fields of a tiny granite_nar model into the metadata keys and tensors of a model
 * file. The keys are a snapshot taken by refresh_keys(), while tensors() reads the fields anew on
 * each call. A test that changes a size must therefore call refresh_keys() before writing, or keys
 * and tensor shapes disagree. The load tests use that same gap on purpose, editing one key and
 * leaving the tensors alone. echo_decoder() works on values, replacing random weights with ones
 * whose output is known in advance.
 */
#include "arch/granite_nar/fixture.h"

#include <cmath>
#include <stdexcept>

#include "arch/granite/fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing {

using granite_fixture::Init;

TinyGraniteNar::TinyGraniteNar() { refresh_keys(); }

// The constructor runs this once with the default sizes. Edits to single keys belong after the
// call, because it sets each of these keys again.
TinyGraniteNar & TinyGraniteNar::refresh_keys() {
    const int V = static_cast<int>(TinyGranite::pieces().size());
    str("general.architecture", "granite_speech_nar");
    const std::string e = "stt.granite_nar.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "hidden", E);
    u32(e + "n_heads", enc_heads);
    u32(e + "head_dim", E / enc_heads);
    u32(e + "input_dim", 2 * num_mels);
    u32(e + "output_dim", ctc_dim);
    u32(e + "bpe_output_dim", bpe_dim);
    u32(e + "bpe_pool_window", bpe_window);
    u32(e + "bpe_blank_id", bpe_blank);
    u32(e + "self_cond_layer", 1);
    u32(e + "feedforward_mult", ff_mult);
    u32(e + "conv_kernel_size", kernel);
    u32(e + "conv_expansion", conv_exp);
    u32(e + "max_pos_emb", max_pos);
    u32(e + "context_size", S);
    i32s_or_none(e + "layer_indices", layer_indices);
    const std::string p = "stt.granite_nar.projector.";
    u32(p + "n_layers", prj_layers);
    u32(p + "hidden", P);
    u32(p + "mlp_ratio", mlp_ratio);
    u32(p + "n_heads", prj_heads);
    u32(p + "encoder_dim", E);
    // An empty list still counts as one layer, because the loader then falls back to the last
    // block. {1, -1} gives 2, and tensors() derives its N by the same rule.
    u32(p + "num_encoder_layers", layer_indices.empty() ? 1 : static_cast<int>(layer_indices.size()));
    u32(p + "block_size", block);
    u32(p + "downsample_rate", downsample);
    u32(p + "llm_dim", D);
    f32(p + "layernorm_eps", 1e-5f);
    const std::string t = "stt.granite_nar.text.";
    lm_shape_keys(t, "hidden", "intermediate", dec_layers, D, F, dec_heads, dec_kv_heads, max_positions);
    u32(t + "vocab_size", V);
    lm_scale_keys(t, emb_mult, logits_scaling);
    // These ids differ from the tokenizer's 256 below, so a test can tell which of the two the
    // loader kept.
    u32(t + "bos_id", 1);
    u32(t + "eos_id", 2);
    u32(t + "pad_id", 3);
    granite_fixture::mel_frontend_keys(*this, num_mels, 512, 400, 160);

    byte_level_vocab(TinyGranite::pieces());
    u32("tokenizer.ggml.eos_token_id", k_eot);
    u32("tokenizer.ggml.bos_token_id", k_eot);
    return *this;
}

// Set bpe_dim, D and the other sizes first, since the replacement values are sized from them here.
// head_id must lie in [0, bpe_dim), as it indexes the bias directly.
TinyGraniteNar & TinyGraniteNar::echo_decoder(int head_id) {
    // With zero weights the head ignores the encoder output and its logits equal the bias. For
    // head_id 112 that is 5 at index 112 and 0 at the other 120, in every frame.
    set_values("enc.ctc_bpe.weight", std::vector<float>(static_cast<size_t>(E) * bpe_dim, 0.0f));
    std::vector<float> bias(static_cast<size_t>(bpe_dim), 0.0f);
    bias[static_cast<size_t>(head_id)] = 5.0f;
    set_values("enc.ctc_bpe.bias", bias);
    const int V = static_cast<int>(TinyGranite::pieces().size());
    std::vector<float> emb = random_floats(static_cast<size_t>(D) * V, 99);
    // Scaling each row to length 1 makes a token's dot product with itself 1 and with any other
    // row at most 1. Without it a longer row could outscore the token that was fed in.
    for (int v = 0; v < V; ++v) {
        double n = 0;
        for (int d = 0; d < D; ++d) n += emb[static_cast<size_t>(v * D + d)] * emb[static_cast<size_t>(v * D + d)];
        const float inv = static_cast<float>(1.0 / std::sqrt(n));
        for (int d = 0; d < D; ++d) emb[static_cast<size_t>(v * D + d)] *= inv;
    }
    set_values("dec.token_embd.weight", emb);
    return pass_through_lm(dec_layers, D, F);
}

std::vector<TinyGraniteNar::TensorSpec> TinyGraniteNar::tensors() const {
    std::vector<TensorSpec> out;
    const ggml_type mt = matrix_type;
    const granite_fixture::TensorList list = tensor_list(out, seed);
    auto add = [&list](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(name, type, std::move(ne), init);
    };
    const int64_t h = E / enc_heads, Em = int64_t{E} * ff_mult, Ex = int64_t{E} * conv_exp;
    const int64_t N = layer_indices.empty() ? 1 : static_cast<int64_t>(layer_indices.size());
    // One query per downsampled frame of a window: 6 / 3 = 2. The division needs a nonzero
    // downsample field, so the zero-rate load test edits only the key.
    const int64_t q = block / downsample, V = static_cast<int64_t>(TinyGranite::pieces().size());
    granite_fixture::add_ctc_stem(list, mt, 2 * num_mels, E, ctc_dim);
    if (bpe_dim > 0) {
        add("enc.ctc_bpe.weight", mt, {E, bpe_dim}, Init::matrix);
        add("enc.ctc_bpe.bias", GGML_TYPE_F32, {bpe_dim}, Init::small);
    }
    const granite_fixture::BlockNames names{'_', "up", "down", "norm_post", true};
    for (int i = 0; i < enc_layers; ++i) {
        granite_fixture::add_conformer_block(list, "enc.blocks." + std::to_string(i) + ".", names, mt, E, Em, Ex, h,
                                             max_pos, kernel);
    }
    // The input holds the N selected encoder outputs side by side: 8 wide for the default, 16 for
    // two layers.
    add("prj.layer_projector.weight", mt, {E * N, P}, Init::matrix);
    add("prj.layer_projector.bias", GGML_TYPE_F32, {P}, Init::small);
    add("prj.out_norm.weight", GGML_TYPE_F32, {P}, Init::norm_w);
    add("prj.out_norm.bias", GGML_TYPE_F32, {P}, Init::small);
    add("prj.out_linear.weight", mt, {P, D}, Init::matrix);
    add("prj.out_linear.bias", GGML_TYPE_F32, {D}, Init::small);
    add("prj.query", GGML_TYPE_F32, {P, q, 1}, Init::small);
    add("prj.window_positions", GGML_TYPE_F32, {P, block, 1}, Init::small);
    // There is one norm per entry of the layer list, not per encoder block.
    for (int64_t j = 0; j < N; ++j) {
        const std::string p = "prj.layer_norms." + std::to_string(j) + ".";
        add(p + "weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "bias", GGML_TYPE_F32, {E}, Init::small);
    }
    for (int i = 0; i < prj_layers; ++i) {
        const std::string p = "prj.blocks." + std::to_string(i) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {P}, Init::norm_w);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {P}, Init::small);
        for (const char * m : {"q", "k", "v", "o"}) {
            add(p + "cross_attn_" + m + ".weight", mt, {P, P}, Init::matrix);
            add(p + "cross_attn_" + m + ".bias", GGML_TYPE_F32, {P}, Init::small);
        }
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {P}, Init::norm_w);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {P}, Init::small);
        // Shapes put the input width first, so the pair goes from 8 to 16 and back to 8.
        add(p + "ffn_fc1.weight", mt, {P, P * mlp_ratio}, Init::matrix);
        add(p + "ffn_fc1.bias", GGML_TYPE_F32, {P * mlp_ratio}, Init::small);
        add(p + "ffn_fc2.weight", mt, {P * mlp_ratio, P}, Init::matrix);
        add(p + "ffn_fc2.bias", GGML_TYPE_F32, {P}, Init::small);
    }
    granite_fixture::add_lm_tensors(list, mt, D, V, dec_layers, dec_heads, dec_kv_heads, F);
    return out;
}

}  // namespace vocrit::testing
