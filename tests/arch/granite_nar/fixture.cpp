#include "arch/granite_nar/fixture.h"

#include <cmath>
#include <stdexcept>

#include "arch/granite/fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing {

using granite_fixture::Init;

void TinyGraniteNar::set_key(const std::string & key, std::function<void(GgufFixture &)> fn) {
    granite_fixture::set_key(keys, key_order, key, std::move(fn));
}

TinyGraniteNar::TinyGraniteNar() { refresh_keys(); }

TinyGraniteNar & TinyGraniteNar::refresh_keys() {
    auto u32 = [this](const std::string & k, int v) {
        set_key(k, [k, v](GgufFixture & f) { f.u32(k, static_cast<uint32_t>(v)); });
    };
    auto f32 = [this](const std::string & k, float v) { set_key(k, [k, v](GgufFixture & f) { f.f32(k, v); }); };
    auto str = [this](const std::string & k, const std::string & v) {
        set_key(k, [k, v](GgufFixture & f) { f.str(k, v); });
    };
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
    if (!layer_indices.empty()) {
        const std::vector<int32_t> li = layer_indices;
        set_key(e + "layer_indices", [e, li](GgufFixture & f) { f.i32s(e + "layer_indices", li); });
    } else {
        keys.erase(e + "layer_indices");
    }
    const std::string p = "stt.granite_nar.projector.";
    u32(p + "n_layers", prj_layers);
    u32(p + "hidden", P);
    u32(p + "mlp_ratio", mlp_ratio);
    u32(p + "n_heads", prj_heads);
    u32(p + "encoder_dim", E);
    u32(p + "num_encoder_layers", layer_indices.empty() ? 1 : static_cast<int>(layer_indices.size()));
    u32(p + "block_size", block);
    u32(p + "downsample_rate", downsample);
    u32(p + "llm_dim", D);
    f32(p + "layernorm_eps", 1e-5f);
    const std::string t = "stt.granite_nar.text.";
    u32(t + "n_layers", dec_layers);
    u32(t + "hidden", D);
    u32(t + "intermediate", F);
    u32(t + "n_heads", dec_heads);
    u32(t + "n_kv_heads", dec_kv_heads);
    u32(t + "head_dim", D / dec_heads);
    str(t + "hidden_act", "silu");
    f32(t + "rms_norm_eps", 1e-5f);
    f32(t + "rope_theta", 10000.0f);
    u32(t + "max_position_embeddings", max_positions);
    u32(t + "vocab_size", V);
    f32(t + "embedding_multiplier", emb_mult);
    f32(t + "logits_scaling", logits_scaling);
    f32(t + "attention_multiplier", 0.3f);
    f32(t + "residual_multiplier", 0.5f);
    u32(t + "bos_id", 1);
    u32(t + "eos_id", 2);
    u32(t + "pad_id", 3);
    str("stt.frontend.type", "mel");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", num_mels);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hann_periodic");
    str("stt.frontend.normalize", "per_utterance");

    granite_fixture::set_byte_level_vocab(
        [this](const std::string & k, granite_fixture::KeyWriter fn) { set_key(k, std::move(fn)); },
        TinyGranite::pieces());
    set_key("tokenizer.ggml.eos_token_id", [](GgufFixture & f) { f.u32("tokenizer.ggml.eos_token_id", k_eot); });
    set_key("tokenizer.ggml.bos_token_id", [](GgufFixture & f) { f.u32("tokenizer.ggml.bos_token_id", k_eot); });
    return *this;
}

TinyGraniteNar & TinyGraniteNar::omit_tensor(const std::string & name) {
    omitted_.insert(name);
    return *this;
}

TinyGraniteNar & TinyGraniteNar::set_values(const std::string & name, const std::vector<float> & values) {
    values_[name] = values;
    return *this;
}

TinyGraniteNar & TinyGraniteNar::echo_decoder(int head_id) {
    set_values("enc.ctc_bpe.weight", std::vector<float>(static_cast<size_t>(E) * bpe_dim, 0.0f));
    std::vector<float> bias(static_cast<size_t>(bpe_dim), 0.0f);
    bias[static_cast<size_t>(head_id)] = 5.0f;
    set_values("enc.ctc_bpe.bias", bias);
    const int V = static_cast<int>(TinyGranite::pieces().size());
    std::vector<float> emb = random_floats(static_cast<size_t>(D) * V, 99);
    for (int v = 0; v < V; ++v) {
        double n = 0;
        for (int d = 0; d < D; ++d) n += emb[static_cast<size_t>(v * D + d)] * emb[static_cast<size_t>(v * D + d)];
        const float inv = static_cast<float>(1.0 / std::sqrt(n));
        for (int d = 0; d < D; ++d) emb[static_cast<size_t>(v * D + d)] *= inv;
    }
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output_norm.weight", std::vector<float>(static_cast<size_t>(D), 1.0f));
    for (int l = 0; l < dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        set_values(p + "attn.o.weight", std::vector<float>(static_cast<size_t>(D) * D, 0.0f));
        set_values(p + "ffn.down.weight", std::vector<float>(static_cast<size_t>(F) * D, 0.0f));
    }
    return *this;
}

std::vector<TinyGraniteNar::TensorSpec> TinyGraniteNar::tensors() const {
    std::vector<TensorSpec> out;
    const ggml_type mt = matrix_type;
    const granite_fixture::TensorList list(out, seed, omitted_, values_);
    auto add = [&list](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(name, type, std::move(ne), init);
    };
    const int64_t h = E / enc_heads, Em = int64_t{E} * ff_mult, Ex = int64_t{E} * conv_exp;
    const int64_t N = layer_indices.empty() ? 1 : static_cast<int64_t>(layer_indices.size());
    const int64_t q = block / downsample, V = static_cast<int64_t>(TinyGranite::pieces().size());
    add("enc.input_linear.weight", mt, {2 * num_mels, E}, Init::matrix);
    add("enc.input_linear.bias", GGML_TYPE_F32, {E}, Init::small);
    add("enc.ctc_proj.weight", mt, {E, ctc_dim}, Init::matrix);
    add("enc.ctc_proj.bias", GGML_TYPE_F32, {ctc_dim}, Init::small);
    add("enc.ctc_bypass.weight", mt, {ctc_dim, E}, Init::matrix);
    add("enc.ctc_bypass.bias", GGML_TYPE_F32, {E}, Init::small);
    if (bpe_dim > 0) {
        add("enc.ctc_bpe.weight", mt, {E, bpe_dim}, Init::matrix);
        add("enc.ctc_bpe.bias", GGML_TYPE_F32, {bpe_dim}, Init::small);
    }
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        add(p + "norm_ff1.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_ff1.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "ff1_up.weight", mt, {E, Em}, Init::matrix);
        add(p + "ff1_up.bias", GGML_TYPE_F32, {Em}, Init::small);
        add(p + "ff1_down.weight", mt, {Em, E}, Init::matrix);
        add(p + "ff1_down.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_attn.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "attn_q.weight", mt, {E, E}, Init::matrix);
        add(p + "attn_kv.weight", mt, {E, 2 * E}, Init::matrix);
        add(p + "attn_out.weight", mt, {E, E}, Init::matrix);
        add(p + "attn_out.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "attn_rel_pos_emb.weight", mt, {h, 2 * max_pos + 1}, Init::embed);
        add(p + "norm_conv.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_conv.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "conv_pointwise1.weight", GGML_TYPE_F32, {1, E, 2 * Ex}, Init::matrix);
        add(p + "conv_pointwise1.bias", GGML_TYPE_F32, {2 * Ex}, Init::small);
        add(p + "conv_depthwise.weight", GGML_TYPE_F32, {kernel, 1, Ex}, Init::matrix);
        add(p + "conv_bn.weight", GGML_TYPE_F32, {Ex}, Init::norm_w);
        add(p + "conv_bn.bias", GGML_TYPE_F32, {Ex}, Init::small);
        add(p + "conv_bn.running_mean", GGML_TYPE_F32, {Ex}, Init::small);
        add(p + "conv_bn.running_var", GGML_TYPE_F32, {Ex}, Init::var);
        add(p + "conv_pointwise2.weight", GGML_TYPE_F32, {1, Ex, E}, Init::matrix);
        add(p + "conv_pointwise2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_ff2.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_ff2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "ff2_up.weight", mt, {E, Em}, Init::matrix);
        add(p + "ff2_up.bias", GGML_TYPE_F32, {Em}, Init::small);
        add(p + "ff2_down.weight", mt, {Em, E}, Init::matrix);
        add(p + "ff2_down.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_post.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_post.bias", GGML_TYPE_F32, {E}, Init::small);
    }
    add("prj.layer_projector.weight", mt, {E * N, P}, Init::matrix);
    add("prj.layer_projector.bias", GGML_TYPE_F32, {P}, Init::small);
    add("prj.out_norm.weight", GGML_TYPE_F32, {P}, Init::norm_w);
    add("prj.out_norm.bias", GGML_TYPE_F32, {P}, Init::small);
    add("prj.out_linear.weight", mt, {P, D}, Init::matrix);
    add("prj.out_linear.bias", GGML_TYPE_F32, {D}, Init::small);
    add("prj.query", GGML_TYPE_F32, {P, q, 1}, Init::small);
    add("prj.window_positions", GGML_TYPE_F32, {P, block, 1}, Init::small);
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
        add(p + "ffn_fc1.weight", mt, {P, P * mlp_ratio}, Init::matrix);
        add(p + "ffn_fc1.bias", GGML_TYPE_F32, {P * mlp_ratio}, Init::small);
        add(p + "ffn_fc2.weight", mt, {P * mlp_ratio, P}, Init::matrix);
        add(p + "ffn_fc2.bias", GGML_TYPE_F32, {P}, Init::small);
    }
    granite_fixture::add_lm_tensors(list, mt, D, V, dec_layers, dec_heads, dec_kv_heads, F);
    return out;
}

std::vector<float> TinyGraniteNar::values(const std::string & name) const {
    return granite_fixture::values_of(tensors(), name);
}

std::string TinyGraniteNar::write(const std::string & path) const {
    return granite_fixture::make_fixture(keys, key_order, tensors()).write(path);
}

}  // namespace vocrit::testing
