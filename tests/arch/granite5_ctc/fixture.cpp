#include "arch/granite5_ctc/fixture.h"

#include <cmath>
#include <stdexcept>

#include "arch/granite/fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing {

using granite_fixture::Init;

void TinyGranite5Ctc::set_key(const std::string & key, std::function<void(GgufFixture &)> fn) {
    granite_fixture::set_key(keys, key_order, key, std::move(fn));
}

TinyGranite5Ctc::TinyGranite5Ctc() { refresh_keys(); }

TinyGranite5Ctc & TinyGranite5Ctc::refresh_keys() {
    auto u32 = [this](const std::string & k, int v) {
        set_key(k, [k, v](GgufFixture & f) { f.u32(k, static_cast<uint32_t>(v)); });
    };
    auto f32 = [this](const std::string & k, float v) { set_key(k, [k, v](GgufFixture & f) { f.f32(k, v); }); };
    auto str = [this](const std::string & k, const std::string & v) {
        set_key(k, [k, v](GgufFixture & f) { f.str(k, v); });
    };
    str("general.architecture", "granite_speech5_ctc");
    const std::string e = "stt.granite5_ctc.encoder.";
    u32(e + "n_layers", layers);
    u32(e + "hidden", E);
    u32(e + "n_heads", heads);
    u32(e + "head_dim", E / heads);
    u32(e + "intermediate", inter);
    u32(e + "input_dim", num_mels * (deltas ? 2 : 1) * 2);
    u32(e + "output_dim", ctc_dim);
    u32(e + "conv_kernel_size", kernel);
    u32(e + "conv_expansion", conv_exp);
    u32(e + "context_size", S);
    u32(e + "max_pos_emb", max_pos);
    u32(e + "self_cond_layer", self_cond);
    if (!subsample.empty()) {
        const std::vector<int32_t> s = subsample;
        set_key(e + "subsample_layers", [e, s](GgufFixture & f) { f.i32s(e + "subsample_layers", s); });
    } else {
        keys.erase(e + "subsample_layers");
    }
    u32("stt.granite5_ctc.blank_id", blank);
    str("stt.frontend.type", "mel");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", num_mels);
    u32("stt.frontend.n_fft", n_fft);
    u32("stt.frontend.win_length", win);
    u32("stt.frontend.hop_length", hop);
    str("stt.frontend.window", "hann_periodic");
    str("stt.frontend.normalize", "per_utterance");
    f32("stt.frontend.dither", 0.0f);
    const bool d = deltas;
    set_key("stt.frontend.deltas", [d](GgufFixture & f) { f.boolean("stt.frontend.deltas", d); });
    u32("stt.frontend.delta_win_length", 3);
    f32("stt.frontend.logmel_floor_db", -80.0f);
    u32("stt.frontend.stack_factor", 2);

    granite_fixture::set_byte_level_vocab(
        [this](const std::string & k, granite_fixture::KeyWriter fn) { set_key(k, std::move(fn)); },
        TinyGranite::pieces());
    set_key("tokenizer.ggml.eos_token_id", [](GgufFixture & f) { f.u32("tokenizer.ggml.eos_token_id", 256); });
    return *this;
}

TinyGranite5Ctc & TinyGranite5Ctc::omit_tensor(const std::string & name) {
    omitted_.insert(name);
    return *this;
}

TinyGranite5Ctc & TinyGranite5Ctc::set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                              const std::vector<float> & values) {
    replaced_[name] = TensorSpec{name, type, ne, values};
    return *this;
}

TinyGranite5Ctc & TinyGranite5Ctc::set_values(const std::string & name, const std::vector<float> & values) {
    values_[name] = values;
    return *this;
}

TinyGranite5Ctc & TinyGranite5Ctc::force_token(int id) {
    set_values("enc.ctc_proj.weight", std::vector<float>(static_cast<size_t>(E) * ctc_dim, 0.0f));
    std::vector<float> bias(static_cast<size_t>(ctc_dim), 0.0f);
    bias[static_cast<size_t>(id)] = 10.0f;
    set_values("enc.ctc_proj.bias", bias);
    return *this;
}

std::vector<TinyGranite5Ctc::TensorSpec> TinyGranite5Ctc::tensors() const {
    std::vector<TensorSpec> out;
    const ggml_type mt = matrix_type;
    const granite_fixture::TensorList list(out, seed, omitted_, values_, &replaced_);
    auto add = [&list](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(name, type, std::move(ne), init);
    };
    const int64_t h = E / heads, Ex = int64_t{E} * conv_exp, I = num_mels * (deltas ? 2 : 1) * 2;
    add("enc.input_linear.weight", mt, {I, E}, Init::matrix);
    add("enc.input_linear.bias", GGML_TYPE_F32, {E}, Init::small);
    add("enc.ctc_proj.weight", mt, {E, ctc_dim}, Init::matrix);
    add("enc.ctc_proj.bias", GGML_TYPE_F32, {ctc_dim}, Init::small);
    add("enc.ctc_bypass.weight", mt, {ctc_dim, E}, Init::matrix);
    add("enc.ctc_bypass.bias", GGML_TYPE_F32, {E}, Init::small);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        add(p + "norm_ff1.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_ff1.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "ff1.linear1.weight", mt, {E, inter}, Init::matrix);
        add(p + "ff1.linear1.bias", GGML_TYPE_F32, {inter}, Init::small);
        add(p + "ff1.linear2.weight", mt, {inter, E}, Init::matrix);
        add(p + "ff1.linear2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_attn.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "attn.q.weight", mt, {E, E}, Init::matrix);
        add(p + "attn.kv.weight", mt, {E, 2 * E}, Init::matrix);
        add(p + "attn.out.weight", mt, {E, E}, Init::matrix);
        add(p + "attn.out.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "attn.rel_pos_emb.weight", mt, {h, 2 * max_pos + 1}, Init::embed);
        add(p + "norm_conv.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_conv.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "conv.pointwise1.weight", mt, {E, 2 * Ex}, Init::matrix);
        add(p + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * Ex}, Init::small);
        add(p + "conv.depthwise.weight", GGML_TYPE_F32, {kernel, 1, Ex}, Init::matrix);
        add(p + "conv.bn.weight", GGML_TYPE_F32, {Ex}, Init::norm_w);
        add(p + "conv.bn.bias", GGML_TYPE_F32, {Ex}, Init::small);
        add(p + "conv.bn.running_mean", GGML_TYPE_F32, {Ex}, Init::small);
        add(p + "conv.bn.running_var", GGML_TYPE_F32, {Ex}, Init::var);
        add(p + "conv.pointwise2.weight", mt, {Ex, E}, Init::matrix);
        add(p + "conv.pointwise2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_ff2.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_ff2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "ff2.linear1.weight", mt, {E, inter}, Init::matrix);
        add(p + "ff2.linear1.bias", GGML_TYPE_F32, {inter}, Init::small);
        add(p + "ff2.linear2.weight", mt, {inter, E}, Init::matrix);
        add(p + "ff2.linear2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_out.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_out.bias", GGML_TYPE_F32, {E}, Init::small);
    }
    add("frontend.mel_filterbank", GGML_TYPE_F32, {n_fft / 2 + 1, num_mels}, Init::positive);
    {
        std::vector<float> w(static_cast<size_t>(win));
        for (int i = 0; i < win; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(6.28318530718f * i / win);
        if (omitted_.count("frontend.window") == 0 && replaced_.count("frontend.window") == 0) {
            out.push_back({"frontend.window", GGML_TYPE_F32, {win}, w});
        } else {
            add("frontend.window", GGML_TYPE_F32, {win}, Init::positive);
        }
    }
    return out;
}

std::vector<float> TinyGranite5Ctc::values(const std::string & name) const {
    return granite_fixture::values_of(tensors(), name);
}

std::string TinyGranite5Ctc::write(const std::string & path) const {
    return granite_fixture::make_fixture(keys, key_order, tensors()).write(path);
}

}  // namespace vocrit::testing
