#include "arch/granite/fixture.h"

#include <cmath>
#include <stdexcept>

#include "support/random_floats.h"

namespace vocrit::testing {

using granite_fixture::Init;

namespace {

// GPT-2's byte-to-symbol map.
std::vector<std::string> byte_symbols() {
    std::vector<int> cps(256, -1);
    for (int b = 0; b < 256; ++b) {
        if ((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF)) cps[b] = b;
    }
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        if (cps[b] < 0) cps[b] = 256 + extra++;
    }
    std::vector<std::string> out;
    for (int cp : cps) {
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::string byte_level(const std::string & text) {
    static const std::vector<std::string> sym = byte_symbols();
    std::string out;
    for (unsigned char c : text) out += sym[c];
    return out;
}

const std::vector<std::string> & TinyGranite::pieces() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> v = byte_symbols();
        for (const char * s : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"}) {
            v.push_back(s);
        }
        v.push_back(byte_level(" t"));
        v.push_back(byte_level("er"));
        return v;
    }();
    return p;
}

void TinyGranite::set_key(const std::string & key, std::function<void(GgufFixture &)> fn) {
    granite_fixture::set_key(keys, key_order, key, std::move(fn));
}

TinyGranite::TinyGranite() { refresh_keys(); }

TinyGranite & TinyGranite::refresh_keys() {
    auto u32 = [this](const std::string & k, int v) {
        set_key(k, [k, v](GgufFixture & f) { f.u32(k, static_cast<uint32_t>(v)); });
    };
    auto f32 = [this](const std::string & k, float v) { set_key(k, [k, v](GgufFixture & f) { f.f32(k, v); }); };
    auto str = [this](const std::string & k, const std::string & v) {
        set_key(k, [k, v](GgufFixture & f) { f.str(k, v); });
    };
    str("general.architecture", "granite_speech");
    if (!variant.empty()) str("stt.variant", variant);
    const std::string e = "stt.granite.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "hidden", E);
    u32(e + "n_heads", enc_heads);
    u32(e + "head_dim", E / enc_heads);
    u32(e + "input_dim", 2 * num_mels);
    u32(e + "output_dim", ctc_dim);
    u32(e + "feedforward_mult", ff_mult);
    u32(e + "conv_kernel_size", kernel);
    u32(e + "conv_expansion", conv_exp);
    u32(e + "max_pos_emb", max_pos);
    u32(e + "context_size", S);
    if (!cat_layers.empty()) {
        const std::vector<int32_t> c = cat_layers;
        set_key(e + "cat_hidden_layers", [e, c](GgufFixture & f) { f.i32s(e + "cat_hidden_layers", c); });
    } else {
        keys.erase(e + "cat_hidden_layers");
    }
    const std::string p = "stt.granite.projector.";
    u32(p + "n_layers", prj_layers);
    u32(p + "hidden", P);
    u32(p + "intermediate", prj_inter);
    u32(p + "n_heads", prj_heads);
    u32(p + "encoder_hidden_size", E * (1 + static_cast<int>(cat_layers.size())));
    u32(p + "cross_attn_frequency", 1);
    str(p + "hidden_act", "gelu");
    f32(p + "layer_norm_eps", 1e-12f);
    u32(p + "max_pos_emb", 2048);
    str(p + "position_embedding_type", "absolute");
    const std::string d = "stt.granite.decoder.";
    u32(d + "n_layers", dec_layers);
    u32(d + "hidden_size", D);
    u32(d + "intermediate_size", F);
    u32(d + "n_heads", dec_heads);
    u32(d + "n_kv_heads", dec_kv_heads);
    u32(d + "head_dim", D / dec_heads);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-5f);
    f32(d + "rope_theta", 10000.0f);
    u32(d + "max_position_embeddings", max_positions);
    const bool t = tied;
    set_key(d + "tie_word_embeddings", [d, t](GgufFixture & f) { f.boolean(d + "tie_word_embeddings", t); });
    u32(d + "vocab_size", vocab_size() - static_cast<int>(dropped_pieces.size()));
    f32(d + "embedding_multiplier", 2.0f);
    f32(d + "logits_scaling", 4.0f);
    f32(d + "attention_multiplier", 0.3f);
    f32(d + "residual_multiplier", 0.5f);
    u32("stt.granite.audio_token_id", k_audio);
    u32("stt.granite.downsample_rate", downsample);
    u32("stt.granite.window_size", window);
    str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", num_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hann_periodic");
    str("stt.frontend.normalize", "per_utterance");
    f32("stt.frontend.dither", 0.0f);
    f32("stt.frontend.pre_emphasis", 0.97f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    set_key("stt.capability.word_timestamps",
            [](GgufFixture & f) { f.boolean("stt.capability.word_timestamps", true); });
    set_key("stt.capability.speaker_diarization",
            [](GgufFixture & f) { f.boolean("stt.capability.speaker_diarization", true); });
    set_key("stt.capability.vocabulary", [](GgufFixture & f) { f.boolean("stt.capability.vocabulary", true); });
    set_key("stt.capability.transcript_prefix",
            [](GgufFixture & f) { f.boolean("stt.capability.transcript_prefix", true); });

    // Vocabulary.
    std::vector<std::string> toks;
    for (const std::string & s : pieces()) {
        if (dropped_pieces.count(s) == 0) toks.push_back(s);
    }
    int eot = -1;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i] == "<|end_of_text|>") eot = static_cast<int>(i);
    }
    granite_fixture::set_byte_level_vocab(
        [this](const std::string & k, granite_fixture::KeyWriter fn) { set_key(k, std::move(fn)); }, toks);
    if (eot >= 0) {
        set_key("tokenizer.ggml.eos_token_id",
                [eot](GgufFixture & f) { f.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eot)); });
        set_key("tokenizer.ggml.bos_token_id",
                [eot](GgufFixture & f) { f.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(eot)); });
    }
    const std::string tmpl = role_template ? "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>"
                                             "{{ m.content }}<|end_of_text|>\n{% endfor %}"
                                           : "{% for m in messages %}{{ m.role }}: {{ m.content }}{% endfor %}";
    set_key("tokenizer.chat_template", [tmpl](GgufFixture & f) { f.str("tokenizer.chat_template", tmpl); });
    return *this;
}

TinyGranite & TinyGranite::omit_key(const std::string & key) {
    keys.erase(key);
    return *this;
}

TinyGranite & TinyGranite::omit_tensor(const std::string & name) {
    omitted_tensors_.insert(name);
    return *this;
}

TinyGranite & TinyGranite::set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                      const std::vector<float> & values) {
    replaced_[name] = TensorSpec{name, type, ne, values};
    return *this;
}

TinyGranite & TinyGranite::set_values(const std::string & name, const std::vector<float> & values) {
    values_[name] = values;
    return *this;
}

TinyGranite & TinyGranite::successor(const std::map<int, int> & next) {
    const int V = vocab_size();
    std::vector<float> emb(static_cast<size_t>(D) * V, 0.0f);
    std::vector<float> head(static_cast<size_t>(D) * V, 0.0f);
    int slot = 0;
    for (const auto & kv : next) {
        if (slot >= D) throw std::runtime_error("successor: more tokens than the width");
        emb[static_cast<size_t>(kv.first) * D + slot] = 1.0f;
        head[static_cast<size_t>(kv.second) * D + slot] = 10.0f;
        ++slot;
    }
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output.weight", head);
    set_values("dec.output_norm.weight", std::vector<float>(static_cast<size_t>(D), 1.0f));
    for (int l = 0; l < dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        set_values(p + "attn.o.weight", std::vector<float>(static_cast<size_t>(D) * D, 0.0f));
        set_values(p + "ffn.down.weight", std::vector<float>(static_cast<size_t>(F) * D, 0.0f));
    }
    return *this;
}

std::vector<TinyGranite::TensorSpec> TinyGranite::tensors() const {
    std::vector<TensorSpec> out;
    const ggml_type mt = matrix_type;
    const granite_fixture::TensorList list(out, seed, omitted_tensors_, values_, &replaced_);
    auto add = [&list](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(name, type, std::move(ne), init);
    };
    const int64_t h = E / enc_heads, Em = int64_t{E} * ff_mult, Ex = int64_t{E} * conv_exp;
    const int64_t W = int64_t{E} * (1 + static_cast<int64_t>(cat_layers.size()));
    const int64_t V = vocab_size() - static_cast<int64_t>(dropped_pieces.size());
    add("enc.input_linear.weight", mt, {2 * num_mels, E}, Init::matrix);
    add("enc.input_linear.bias", GGML_TYPE_F32, {E}, Init::small);
    add("enc.ctc_proj.weight", mt, {E, ctc_dim}, Init::matrix);
    add("enc.ctc_proj.bias", GGML_TYPE_F32, {ctc_dim}, Init::small);
    add("enc.ctc_bypass.weight", mt, {ctc_dim, E}, Init::matrix);
    add("enc.ctc_bypass.bias", GGML_TYPE_F32, {E}, Init::small);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        add(p + "norm_ff1.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_ff1.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "ff1.up.weight", mt, {E, Em}, Init::matrix);
        add(p + "ff1.up.bias", GGML_TYPE_F32, {Em}, Init::small);
        add(p + "ff1.down.weight", mt, {Em, E}, Init::matrix);
        add(p + "ff1.down.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_attn.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "attn.q.weight", mt, {E, E}, Init::matrix);
        add(p + "attn.kv.weight", mt, {E, 2 * E}, Init::matrix);
        add(p + "attn.out.weight", mt, {E, E}, Init::matrix);
        add(p + "attn.out.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "attn.rel_pos_emb.weight", mt, {h, 2 * max_pos + 1}, Init::embed);
        add(p + "norm_conv.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_conv.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "conv.pointwise1.weight", GGML_TYPE_F32, {1, E, 2 * Ex}, Init::matrix);
        add(p + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * Ex}, Init::small);
        add(p + "conv.depthwise.weight", GGML_TYPE_F32, {kernel, 1, Ex}, Init::matrix);
        add(p + "conv.bn.weight", GGML_TYPE_F32, {Ex}, Init::norm_w);
        add(p + "conv.bn.bias", GGML_TYPE_F32, {Ex}, Init::small);
        add(p + "conv.bn.running_mean", GGML_TYPE_F32, {Ex}, Init::small);
        add(p + "conv.bn.running_var", GGML_TYPE_F32, {Ex}, Init::var);
        add(p + "conv.pointwise2.weight", GGML_TYPE_F32, {1, Ex, E}, Init::matrix);
        add(p + "conv.pointwise2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_ff2.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_ff2.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "ff2.up.weight", mt, {E, Em}, Init::matrix);
        add(p + "ff2.up.bias", GGML_TYPE_F32, {Em}, Init::small);
        add(p + "ff2.down.weight", mt, {Em, E}, Init::matrix);
        add(p + "ff2.down.bias", GGML_TYPE_F32, {E}, Init::small);
        add(p + "norm_post.weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add(p + "norm_post.bias", GGML_TYPE_F32, {E}, Init::small);
    }
    add("proj.query", mt, {P, 3, 1}, Init::embed);
    add("proj.linear.weight", mt, {P, D}, Init::matrix);
    add("proj.linear.bias", GGML_TYPE_F32, {D}, Init::small);
    add("proj.qformer.final_norm.weight", GGML_TYPE_F32, {P}, Init::norm_w);
    add("proj.qformer.final_norm.bias", GGML_TYPE_F32, {P}, Init::small);
    for (int i = 0; i < prj_layers; ++i) {
        const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * m : {"q", "k", "v", "out"}) {
                const bool from_enc = std::string(a) == "cross_attn" && (std::string(m) == "k" || m[0] == 'v');
                add(p + a + "." + m + ".weight", mt, {from_enc ? W : P, P}, Init::matrix);
                add(p + a + "." + m + ".bias", GGML_TYPE_F32, {P}, Init::small);
            }
            add(p + "norm_" + a + ".weight", GGML_TYPE_F32, {P}, Init::norm_w);
            add(p + "norm_" + a + ".bias", GGML_TYPE_F32, {P}, Init::small);
        }
        add(p + "ffn.up.weight", mt, {P, prj_inter}, Init::matrix);
        add(p + "ffn.up.bias", GGML_TYPE_F32, {prj_inter}, Init::small);
        add(p + "ffn.down.weight", mt, {prj_inter, P}, Init::matrix);
        add(p + "ffn.down.bias", GGML_TYPE_F32, {P}, Init::small);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {P}, Init::norm_w);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {P}, Init::small);
    }
    granite_fixture::add_lm_tensors(list, mt, D, V, dec_layers, dec_heads, dec_kv_heads, F);
    if (!tied) add("dec.output.weight", mt, {D, V}, Init::matrix);
    for (const auto & r : replaced_) {
        bool present = false;
        for (const TensorSpec & t : out) present = present || t.name == r.first;
        if (!present) out.push_back(r.second);
    }
    return out;
}

std::vector<float> TinyGranite::values(const std::string & name) const {
    return granite_fixture::values_of(tensors(), name);
}

GgufFixture TinyGranite::fixture() const { return granite_fixture::make_fixture(keys, key_order, tensors()); }

std::string TinyGranite::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
