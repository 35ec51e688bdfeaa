#include "arch/canary_qwen/fixture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "text/byte_map.h"

namespace vocrit::testing {

TinyCanaryQwen & TinyCanaryQwen::omit_key(const std::string & key) {
    omitted_keys.insert(key);
    return *this;
}

TinyCanaryQwen & TinyCanaryQwen::omit_tensor(const std::string & name) {
    omitted_tensors.insert(name);
    return *this;
}

TinyCanaryQwen & TinyCanaryQwen::omit_piece(const std::string & piece) {
    omitted_pieces.insert(piece);
    return *this;
}

TinyCanaryQwen & TinyCanaryQwen::set_values(const std::string & name, const std::vector<float> & values) {
    replaced.emplace_back(name, values);
    return *this;
}

TinyCanaryQwen & TinyCanaryQwen::reshape(const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
    reshaped.push_back({name, {type, ne}});
    return *this;
}

namespace {

void silence_blocks(TinyCanaryQwen & m) {
    m.set_values("dec.output_norm.weight", std::vector<float>((size_t) m.hidden, 1.0f));
    for (int i = 0; i < m.dec_layers; ++i) {
        m.set_values("dec.blocks." + std::to_string(i) + ".attn.o.weight",
                     std::vector<float>((size_t) m.hidden * m.hidden, 0.0f));
        m.set_values("dec.blocks." + std::to_string(i) + ".ffn.down.weight",
                     std::vector<float>((size_t) m.intermediate * m.hidden, 0.0f));
    }
}

}  // namespace

TinyCanaryQwen & TinyCanaryQwen::script_hi() {
    std::vector<float> emb((size_t) vocab() * hidden, 0.0f);
    auto row = [&](const std::string & p) { return emb.begin() + (ptrdiff_t) id_of(p) * hidden; };
    row("\xC4\x8A")[0] = 1.0f;  // line feed: e0
    row("hi")[0] = 2.0f;        // hi: 2 e0 + e1, closest to the line feed
    row("hi")[1] = 1.0f;
    row("<|endoftext|>")[1] = 10.0f;  // end: 10 e1, closest to hi
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

TinyCanaryQwen & TinyCanaryQwen::script_piece(const std::string & piece) {
    const int target = id_of(piece);
    std::vector<float> emb((size_t) vocab() * hidden, 0.25f);
    for (int j = 0; j < hidden; ++j) emb[(size_t) target * hidden + j] = 0.5f;
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

std::vector<std::string> TinyCanaryQwen::pieces() const {
    std::vector<std::string> p;
    p.push_back("hi");
    for (int b = 0; b < 256; ++b) p.push_back(unicode::byte_map().utf8[b]);
    for (const char * s : {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|audio|>", "la"}) p.push_back(s);
    p.push_back("<|endoftext|>");
    p.erase(std::remove_if(p.begin(), p.end(), [&](const std::string & s) { return omitted_pieces.count(s) > 0; }),
            p.end());
    return p;
}

int TinyCanaryQwen::id_of(const std::string & piece) const {
    const std::vector<std::string> p = pieces();
    const auto it = std::find(p.begin(), p.end(), piece);
    if (it == p.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<int>(it - p.begin());
}

GgufFixture TinyCanaryQwen::fixture() const {
    GgufFixture f;
    auto keep = [&](const std::string & k) { return omitted_keys.count(k) == 0; };
    auto u32 = [&](const std::string & k, uint32_t v) {
        if (keep(k)) f.u32(k, v);
    };
    auto str = [&](const std::string & k, const std::string & v) {
        if (keep(k)) f.str(k, v);
    };
    auto f32 = [&](const std::string & k, float v) {
        if (keep(k)) f.f32(k, v);
    };
    auto boolean = [&](const std::string & k, bool v) {
        if (keep(k)) f.boolean(k, v);
    };
    str("general.architecture", "canary_qwen");
    const std::vector<std::string> p = pieces();
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && p[i][0] == '<' && p[i].back() == '>') types[i] = 3;
    }
    str("tokenizer.ggml.model", "gpt2");
    if (keep("tokenizer.ggml.tokens")) f.strs("tokenizer.ggml.tokens", p);
    f.i32s("tokenizer.ggml.token_type", types);
    f.strs("tokenizer.ggml.merges", {"l a"});
    const auto eos = std::find(p.begin(), p.end(), std::string("<|endoftext|>"));
    if (eos != p.end()) u32("tokenizer.ggml.eos_token_id", (uint32_t) (eos - p.begin()));
    const std::string e = "stt.canary_qwen.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "d_ff", d_ff);
    u32(e + "conv_kernel", kernel);
    u32(e + "subsampling_factor", factor);
    u32(e + "subsampling_channels", sub_channels);
    u32(e + "pos_emb_max_len", 5000);
    u32("stt.canary_qwen.perception.output_dim", hidden);
    const auto loc = std::find(p.begin(), p.end(), std::string("<|audio|>"));
    u32("stt.canary_qwen.perception.audio_locator_id", loc != p.end() ? (uint32_t) (loc - p.begin()) : 0u);
    const std::string d = "stt.canary_qwen.decoder.";
    u32(d + "n_layers", dec_layers);
    u32(d + "hidden_size", hidden);
    u32(d + "intermediate_size", intermediate);
    u32(d + "n_heads", dec_heads);
    u32(d + "n_kv_heads", kv_heads);
    u32(d + "head_dim", head_dim);
    u32(d + "max_position_embeddings", max_positions);
    u32(d + "vocab_size", (uint32_t) p.size());
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    boolean(d + "tie_word_embeddings", true);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f32("stt.frontend.pre_emphasis", 0.0f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    str("stt.frontend.pad_mode", "constant");
    str("stt.frontend.normalize", "per_feature");
    if (extra_keys) extra_keys(f);

    uint32_t s = seed;
    auto t = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne) {
        if (omitted_tensors.count(name)) return;
        for (const auto & [n, tn] : reshaped) {
            if (n == name) {
                f.tensor(name, tn.first, tn.second, ++s);
                return;
            }
        }
        for (const auto & [n, v] : replaced) {
            if (n == name) {
                f.tensor(name, type, ne, v);
                return;
            }
        }
        f.tensor(name, type, ne, ++s);
    };
    // Running variances: positive.
    auto var = [&](const std::string & name, int64_t n) {
        for (const auto & [nm, v] : replaced) {
            if (nm == name) {
                f.tensor(name, GGML_TYPE_F32, {n}, v);
                return;
            }
        }
        std::vector<float> v((size_t) n);
        for (int64_t i = 0; i < n; ++i) v[(size_t) i] = 0.5f + 0.1f * (float) ((i * 7 + s) % 5);
        ++s;
        if (!omitted_tensors.count(name)) f.tensor(name, GGML_TYPE_F32, {n}, v);
    };
    const ggml_type M = matrix_type;
    const ggml_type K = kernel_type;
    const ggml_type F = GGML_TYPE_F32;
    const int64_t S = sub_channels, D = d_model, FF = d_ff;
    t("enc.pre_encode.conv.0.weight", F, {3, 3, 1, S});
    t("enc.pre_encode.conv.0.bias", F, {S});
    t("enc.pre_encode.conv.2.weight", F, {3, 3, 1, S});
    t("enc.pre_encode.conv.2.bias", F, {S});
    t("enc.pre_encode.conv.3.weight", F, {1, 1, S, S});
    t("enc.pre_encode.conv.3.bias", F, {S});
    t("enc.pre_encode.conv.5.weight", F, {3, 3, 1, S});
    t("enc.pre_encode.conv.5.bias", F, {S});
    t("enc.pre_encode.conv.6.weight", F, {1, 1, S, S});
    t("enc.pre_encode.conv.6.bias", F, {S});
    t("enc.pre_encode.out.weight", M, {S * (mels / std::max(factor, 1)), D});
    t("enc.pre_encode.out.bias", F, {D});
    for (int i = 0; i < enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i);
        t(b + ".norm_ff1.weight", F, {D});
        t(b + ".norm_ff1.bias", F, {D});
        t(b + ".ff1.linear1.weight", M, {D, FF});
        t(b + ".ff1.linear1.bias", F, {FF});
        t(b + ".ff1.linear2.weight", M, {FF, D});
        t(b + ".ff1.linear2.bias", F, {D});
        t(b + ".norm_attn.weight", F, {D});
        t(b + ".norm_attn.bias", F, {D});
        for (const char * x : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            t(b + ".attn." + x + ".weight", M, {D, D});
            t(b + ".attn." + x + ".bias", F, {D});
        }
        t(b + ".attn.linear_pos.weight", M, {D, D});
        t(b + ".attn.pos_bias_u", F, {D / enc_heads, enc_heads});
        t(b + ".attn.pos_bias_v", F, {D / enc_heads, enc_heads});
        t(b + ".norm_conv.weight", F, {D});
        t(b + ".norm_conv.bias", F, {D});
        t(b + ".conv.pointwise1.weight", K, {1, D, 2 * D});
        t(b + ".conv.pointwise1.bias", F, {2 * D});
        t(b + ".conv.depthwise.weight", K, {kernel, 1, D});
        t(b + ".conv.depthwise.bias", F, {D});
        t(b + ".conv.pointwise2.weight", K, {1, D, D});
        t(b + ".conv.pointwise2.bias", F, {D});
        t(b + ".conv.bn.weight", F, {D});
        t(b + ".conv.bn.bias", F, {D});
        t(b + ".conv.bn.running_mean", F, {D});
        var(b + ".conv.bn.running_var", D);
        t(b + ".norm_ff2.weight", F, {D});
        t(b + ".norm_ff2.bias", F, {D});
        t(b + ".ff2.linear1.weight", M, {D, FF});
        t(b + ".ff2.linear1.bias", F, {FF});
        t(b + ".ff2.linear2.weight", M, {FF, D});
        t(b + ".ff2.linear2.bias", F, {D});
        t(b + ".norm_out.weight", F, {D});
        t(b + ".norm_out.bias", F, {D});
    }
    const int64_t E = hidden, KV = (int64_t) kv_heads * head_dim;
    t("enc.proj.weight", M, {D, E});
    t("enc.proj.bias", F, {E});
    t("dec.token_embd.weight", M, {E, (int64_t) p.size()});
    t("dec.output_norm.weight", F, {E});
    for (int i = 0; i < dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i);
        t(b + ".norm_attn.weight", F, {E});
        t(b + ".norm_ffn.weight", F, {E});
        t(b + ".attn.q.weight", M, {E, (int64_t) dec_heads * head_dim});
        t(b + ".attn.k.weight", M, {E, KV});
        t(b + ".attn.v.weight", M, {E, KV});
        t(b + ".attn.o.weight", M, {(int64_t) dec_heads * head_dim, E});
        t(b + ".attn.q_norm.weight", F, {head_dim});
        t(b + ".attn.k_norm.weight", F, {head_dim});
        t(b + ".ffn.gate.weight", M, {E, intermediate});
        t(b + ".ffn.up.weight", M, {E, intermediate});
        t(b + ".ffn.down.weight", M, {intermediate, E});
    }
    return f;
}

std::string TinyCanaryQwen::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
