/*
 * Assembles a tiny GGUF speech model from the struct's fields: metadata keys first, then the
 * caller's extra keys, then the tensors. A tensor takes its numbers from the values map when its
 * name is there and from a seeded draw otherwise. Scripting a decoder only fills that map and
 * resizes the decoder's feed-forward block, so it has to come before the model is built or
 * written. Width, pieces, layer count, seed and token ids must be set earlier still, because the
 * script is computed from them.
 */
#include "arch/moonshine_streaming/fixture.h"

#include <cmath>
#include <random>

#include "nn/moonshine/scripted_decoder.h"
#include "support/uniform_floats.h"

namespace vocrit::testing {

GgufFixture TinyStreaming::fixture() const {
    GgufFixture f;
    const std::string k = "stt.moonshine_streaming.";
    const int64_t V = static_cast<int64_t>(pieces.size());
    // Two window entries describe one encoder layer, so the default {3, 2, 2, 1} gives two layers.
    const int n_enc = static_cast<int>(windows.size() / 2);
    // n_heads should divide d: the attention matrices below are d by d, so heads times head width
    // has to give d again (2 * 8 = 16).
    const int hd = d / n_heads;
    f.str("general.architecture", "moonshine_streaming");
    f.u32(k + "encoder.n_layers", n_enc).u32(k + "encoder.d_model", d).u32(k + "encoder.n_heads", n_heads);
    f.u32(k + "encoder.head_dim", hd).u32(k + "encoder.ffn_dim", enc_ffn).str(k + "encoder.activation", "gelu");
    // The fixed 1 ms agrees with the default frame_len: 16 samples at 16 kHz.
    f.f32(k + "encoder.frame_ms", 1.0f).u32(k + "encoder.frame_len", frame_len);
    f.u32s(k + "encoder.sliding_windows", std::vector<uint32_t>(windows.begin(), windows.end()));
    f.u32(k + "decoder.n_layers", dec_layers).u32(k + "decoder.d_model", d).u32(k + "decoder.n_heads", n_heads);
    f.u32(k + "decoder.head_dim", hd).u32(k + "decoder.ffn_dim", dec_ffn).str(k + "decoder.activation", "silu");
    f.u32(k + "decoder.vocab_size", static_cast<uint32_t>(V)).u32(k + "decoder.max_position_embeddings", max_pos);
    f.u32(k + "bos_token_id", start).u32(k + "eos_token_id", eos).u32(k + "pad_token_id", eos);
    f.u32(k + "decoder_start_token_id", start);
    f.f32(k + "partial_rotary_factor", 0.75f);
    f.u32(k + "pad_head_dim_to_multiple_of", pad_head_multiple);
    f.str("stt.frontend.type", "raw").u32("stt.frontend.sample_rate", 16000);
    f.str("tokenizer.ggml.model", "unigram");
    std::vector<float> scores;
    // Scores fall by one per id (piece 3 gets -3), so no two pieces tie.
    for (size_t i = 0; i < pieces.size(); ++i) scores.push_back(-static_cast<float>(i));
    f.strs("tokenizer.ggml.tokens", pieces).f32s("tokenizer.ggml.scores", scores);
    // Runs after the standard keys so that it can replace them. The test matters because calling
    // an empty std::function throws.
    if (extra_keys) extra_keys(f);

    uint32_t s = seed * 1000;
    // A given vector must hold as many floats as ne asks for; its length is not checked here.
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, std::vector<float> v) {
        const auto given = values.find(name);
        f.tensor(name, type, ne, given != values.end() ? given->second : v);
    };
    // The range shrinks with the number of inputs per output, which keeps activations at a similar
    // size from layer to layer. A width of 16 gives 1.7 / 4 = 0.425; a kernel of 5 over 16
    // channels has 80 inputs and gives about 0.19.
    auto matrix = [&](const std::string & name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
        const float a = 1.7f / std::sqrt(static_cast<float>(ne[0] * (ne.size() > 2 ? ne[1] : 1)));
        // The seed advances even when the values map overrides this tensor, so overriding one
        // leaves the draws of all others unchanged.
        add(name, type, ne, uniform_floats(element_count(ne), ++s, -a, a));
    };
    auto vec = [&](const std::string & name, int64_t n, float lo, float hi) {
        add(name, GGML_TYPE_F32, {n}, uniform_floats(static_cast<size_t>(n), ++s, lo, hi));
    };
    const int64_t D = d;
    add("enc.embedder.comp.log_k", GGML_TYPE_F32, {1}, {0.3f});
    matrix("enc.embedder.linear.weight", {frame_len, D});
    // Half precision here and full precision in conv2 put both kernel types in one model.
    matrix("enc.embedder.conv1.weight", {5, D, 2 * D}, GGML_TYPE_F16);
    vec("enc.embedder.conv1.bias", 2 * D, -0.1f, 0.1f);
    matrix("enc.embedder.conv2.weight", {5, 2 * D, D});
    vec("enc.embedder.conv2.bias", D, -0.1f, 0.1f);
    vec("enc.final_norm.weight", D, 0.8f, 1.2f);
    for (int i = 0; i < n_enc; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", D, 0.8f, 1.2f);
        for (const char * n : {"q", "k", "v", "out"}) matrix(p + "attn." + n + ".weight", {D, D});
        vec(p + "norm_ffn.weight", D, 0.8f, 1.2f);
        matrix(p + "ffn.fc1.weight", {D, enc_ffn});
        vec(p + "ffn.fc1.bias", enc_ffn, -0.1f, 0.1f);
        matrix(p + "ffn.fc2.weight", {enc_ffn, D});
        vec(p + "ffn.fc2.bias", D, -0.1f, 0.1f);
    }
    matrix("adapter.pos_emb.weight", {D, max_pos});
    matrix("dec.token_embd.weight", {D, V});
    vec("dec.final_norm.weight", D, 0.8f, 1.2f);
    matrix("dec.lm_head.weight", {D, V});
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        vec(p + "norm_self.weight", D, 0.8f, 1.2f);
        for (const char * n : {"q", "k", "v", "out"}) matrix(p + "self_attn." + n + ".weight", {D, D});
        vec(p + "norm_cross.weight", D, 0.8f, 1.2f);
        for (const char * n : {"q", "k", "v", "out"}) matrix(p + "cross_attn." + n + ".weight", {D, D});
        vec(p + "norm_ffn.weight", D, 0.8f, 1.2f);
        // Twice as wide as the input of fc2: the output is split in two halves, one gating the
        // other, so 24 values become 12.
        matrix(p + "ffn.fc1.weight", {D, 2 * dec_ffn});
        vec(p + "ffn.fc1.bias", 2 * dec_ffn, -0.1f, 0.1f);
        matrix(p + "ffn.fc2.weight", {dec_ffn, D});
        vec(p + "ffn.fc2.bias", D, -0.1f, 0.1f);
    }
    return f;
}

// Entries set here replace earlier ones of the same name; the remaining tensors stay seeded.
void TinyStreaming::script(const std::function<int(int)> & next, float attention_scale) {
    const int D = d;
    const int V = static_cast<int>(pieces.size());
    // The scripted matrices are square in D, and zero_mat serves both the attention outputs and
    // fc2, which fits only when the feed-forward width equals D.
    dec_ffn = D;
    const ScriptedDecoder sd = scripted_decoder(D, V, next);
    values["dec.token_embd.weight"] = sd.emb;
    // Head and embedding are separate tensors, so both get the same matrix: a state equal to a
    // piece's embedding is then scored against that same embedding.
    values["dec.lm_head.weight"] = sd.emb;
    values["dec.final_norm.weight"] = sd.ones;
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"self_attn.out.weight", "cross_attn.out.weight"}) {
            // Self and cross attention get different draws: with seed 1, layer 0 uses 77 and 82,
            // layer 1 uses 78 and 83.
            const uint32_t draw = seed * 77 + static_cast<uint32_t>(i) + (n[0] == 'c' ? 5 : 0);
            values[p + n] = attention_scale > 0.0f
                                ? uniform_floats(sd.zero_mat.size(), draw, -attention_scale, attention_scale)
                                : sd.zero_mat;
        }
        values[p + "norm_ffn.weight"] = sd.ones;
        values[p + "ffn.fc1.weight"] = sd.w1;
        values[p + "ffn.fc1.bias"] = sd.b1;
        // Only the first layer applies the rule. If a second one did too, the start token would
        // skip "hello" and go straight to "world". Zero weights and a zero bias make later blocks
        // add nothing.
        values[p + "ffn.fc2.weight"] = i == 0 ? sd.w2 : sd.zero_mat;
        values[p + "ffn.fc2.bias"] = sd.zeros;
    }
}

void TinyStreaming::script_hello_world() {
    const int s = start, e = eos;
    // With the default ids the chain is 2, 3, 4, 1, so "hello" and "world" must stay at positions
    // 3 and 4 of pieces.
    script([s, e](int t) { return t == s ? 3 : t == 3 ? 4 : e; });
}

std::string TinyStreaming::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
