#include "arch/moonshine/fixture.h"

#include <cmath>
#include <random>

namespace vocrit::testing {
namespace {

std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    return v;
}

size_t count(const std::vector<int64_t> & ne) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    return n;
}

std::vector<uint32_t> u32s(const std::vector<int> & v) { return std::vector<uint32_t>(v.begin(), v.end()); }

}  // namespace

GgufFixture TinyMoonshine::fixture() const {
    GgufFixture f;
    const int64_t E = d_model;
    const int64_t V = static_cast<int64_t>(pieces.size());
    f.str("general.architecture", "moonshine");
    f.u32("stt.moonshine.encoder.n_layers", enc_layers);
    f.u32("stt.moonshine.encoder.d_model", d_model);
    f.u32("stt.moonshine.encoder.n_heads", n_heads);
    f.u32("stt.moonshine.encoder.ffn_dim", enc_ffn);
    f.str("stt.moonshine.encoder.activation", "gelu");
    f.u32("stt.moonshine.decoder.n_layers", dec_layers);
    f.u32("stt.moonshine.decoder.d_model", d_model);
    f.u32("stt.moonshine.decoder.n_heads", n_heads);
    f.u32("stt.moonshine.decoder.ffn_dim", dec_ffn);
    f.u32("stt.moonshine.decoder.max_position_embeddings", max_pos);
    f.u32("stt.moonshine.decoder.vocab_size", static_cast<uint32_t>(V));
    f.str("stt.moonshine.decoder.activation", "silu");
    f.u32("stt.moonshine.bos_token_id", bos);
    f.u32("stt.moonshine.eos_token_id", eos);
    f.u32("stt.moonshine.pad_token_id", pad);
    f.u32("stt.moonshine.decoder_start_token_id", start);
    f.f32("stt.moonshine.partial_rotary_factor", partial_rotary);
    f.u32("stt.moonshine.pad_head_dim_to_multiple_of", pad_head_multiple);
    f.u32s("stt.moonshine.conv_stem.channels", u32s(channels));
    f.u32s("stt.moonshine.conv_stem.kernel_sizes", u32s(kernels));
    f.u32s("stt.moonshine.conv_stem.strides", u32s(strides));
    f.str("stt.frontend.type", "raw");
    f.u32("stt.frontend.sample_rate", 16000);
    f.str("tokenizer.ggml.model", "unigram");
    f.strs("tokenizer.ggml.tokens", pieces);
    std::vector<float> scores;
    for (size_t i = 0; i < pieces.size(); ++i) scores.push_back(-static_cast<float>(i));
    f.f32s("tokenizer.ggml.scores", scores);
    if (extra_keys) extra_keys(f);

    uint32_t s = seed * 1000;
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, std::vector<float> v) {
        if (omitted_tensors.count(name) != 0) return;
        const auto given = values.find(name);
        f.tensor(name, type, ne, given != values.end() ? given->second : v);
    };
    auto matrix = [&](const std::string & name, std::vector<int64_t> ne) {
        const float a = 1.7f / std::sqrt(static_cast<float>(ne[0]));
        add(name, GGML_TYPE_F32, ne, uniform(count(ne), ++s, -a, a));
    };
    auto vec = [&](const std::string & name, int64_t n, float lo, float hi) {
        add(name, GGML_TYPE_F32, {n}, uniform(static_cast<size_t>(n), ++s, lo, hi));
    };
    const int64_t C0 = channels[0], C1 = channels[1], C2 = channels[2];
    matrix("enc.conv.0.weight", {kernels[0], 1, C0});
    matrix("enc.conv.1.weight", {kernels[1], C0, C1});
    vec("enc.conv.1.bias", C1, -0.1f, 0.1f);
    matrix("enc.conv.2.weight", {kernels[2], C1, C2});
    vec("enc.conv.2.bias", C2, -0.1f, 0.1f);
    vec("enc.conv.norm.weight", E, 0.8f, 1.2f);
    vec("enc.conv.norm.bias", E, -0.1f, 0.1f);
    vec("enc.final_norm.weight", E, 0.8f, 1.2f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", E, 0.8f, 1.2f);
        for (const char * n : {"q", "k", "v", "out"}) matrix(p + "attn." + n + ".weight", {E, E});
        vec(p + "norm_ffn.weight", E, 0.8f, 1.2f);
        matrix(p + "ffn.fc1.weight", {E, enc_ffn});
        vec(p + "ffn.fc1.bias", enc_ffn, -0.1f, 0.1f);
        matrix(p + "ffn.fc2.weight", {enc_ffn, E});
        vec(p + "ffn.fc2.bias", E, -0.1f, 0.1f);
    }
    matrix("dec.token_embd.weight", {E, V});
    vec("dec.final_norm.weight", E, 0.8f, 1.2f);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        vec(p + "norm_self.weight", E, 0.8f, 1.2f);
        vec(p + "norm_cross.weight", E, 0.8f, 1.2f);
        vec(p + "norm_ffn.weight", E, 0.8f, 1.2f);
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"}) matrix(p + a + n + ".weight", {E, E});
        matrix(p + "ffn.fc1.weight", {E, 2 * dec_ffn});
        vec(p + "ffn.fc1.bias", 2 * dec_ffn, -0.1f, 0.1f);
        matrix(p + "ffn.fc2.weight", {dec_ffn, E});
        vec(p + "ffn.fc2.bias", E, -0.1f, 0.1f);
    }
    return f;
}

void TinyMoonshine::script_hello_world() {
    const int s = start, e = eos;
    script([s, e](int t) { return t == s ? 3 : t == 3 ? 4 : e; });
}

void TinyMoonshine::script(const std::function<int(int)> & next, float attention_scale) {
    const int D = d_model;
    const int V = static_cast<int>(pieces.size());
    dec_ffn = D;
    // Orthogonal embeddings of mean 0 and variance 1, which layer norm leaves unchanged.
    const float a = std::sqrt(static_cast<float>(D) / 2.0f);
    std::vector<float> emb(static_cast<size_t>(D * V), 0.0f);
    for (int v = 0; v < V; ++v) {
        emb[static_cast<size_t>(v * D + v)] = a;
        emb[static_cast<size_t>(v * D + v + D / 2)] = -a;
    }
    // Value half: identity; gate half: bias 1 (silu(1) everywhere).
    std::vector<float> w1(static_cast<size_t>(D * 2 * D), 0.0f), b1(static_cast<size_t>(2 * D), 0.0f);
    for (int r = 0; r < D; ++r) {
        w1[static_cast<size_t>(r * D + r)] = 1.0f;
        b1[static_cast<size_t>(D + r)] = 1.0f;
    }
    // fc2 = (succ − I) / silu(1), succ moving dims t and t + D/2 to next(t)'s.
    const float silu1 = 1.0f / (1.0f + std::exp(-1.0f));
    std::vector<float> w2(static_cast<size_t>(D * D), 0.0f);
    for (int t = 0; t < D / 2 && t < V; ++t) {
        const int n = next(t);
        for (int half = 0; half < 2; ++half) {
            const int from = t + half * D / 2, to = n + half * D / 2;
            w2[static_cast<size_t>(to * D + from)] += 1.0f / silu1;
            w2[static_cast<size_t>(from * D + from)] -= 1.0f / silu1;
        }
    }
    const std::vector<float> ones(static_cast<size_t>(D), 1.0f), zeros(static_cast<size_t>(D), 0.0f),
        zero_mat(static_cast<size_t>(D * D), 0.0f);
    values["dec.token_embd.weight"] = emb;
    values["dec.final_norm.weight"] = ones;
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        values[p + "self_attn.out.weight"] =
            attention_scale > 0.0f ? uniform(zero_mat.size(), seed * 77 + i, -attention_scale, attention_scale)
                                   : zero_mat;
        values[p + "cross_attn.out.weight"] =
            attention_scale > 0.0f ? uniform(zero_mat.size(), seed * 91 + i, -attention_scale, attention_scale)
                                   : zero_mat;
        values[p + "norm_ffn.weight"] = ones;
        values[p + "ffn.fc1.weight"] = w1;
        values[p + "ffn.fc1.bias"] = b1;
        values[p + "ffn.fc2.weight"] = i == 0 ? w2 : zero_mat;  // one step per token
        values[p + "ffn.fc2.bias"] = zeros;
    }
}

std::string TinyMoonshine::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
