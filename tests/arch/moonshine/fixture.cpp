/*
 * Builds small moonshine model files: the keys are taken from the struct's members, and the
 * tensors get uniform random values that depend only on the seed. An entry in values replaces the
 * random data of the tensor with that name, and a name in omitted_tensors is left out. The script
 * methods fill values so that the decoder follows a given next-token rule, and they also change
 * dec_ffn. They must therefore be called before the file is built or written.
 */
#include "arch/moonshine/fixture.h"

#include <cmath>
#include <random>

#include "nn/moonshine/scripted_decoder.h"
#include "support/uniform_floats.h"

namespace vocrit::testing {
namespace {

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
    // Taken from the piece list, so the key and the width of the embedding table agree however
    // many pieces a test sets.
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
    // Scores fall by one per id (0, -1, -2 and so on), so no two pieces tie.
    for (size_t i = 0; i < pieces.size(); ++i) scores.push_back(-static_cast<float>(i));
    f.f32s("tokenizer.ggml.scores", scores);
    // Comes after the standard keys, so a test can override them here as well as add new ones.
    if (extra_keys) extra_keys(f);

    // Counter behind the seeds: tensors take seed * 1000 + 1, + 2 and so on in the order they are
    // added. Inserting a tensor in the middle changes the values of all that follow.
    uint32_t s = seed * 1000;
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, std::vector<float> v) {
        // The random values have been drawn by now, since they are an argument of the call.
        // Leaving out or replacing a tensor thus does not shift the seeds of the others.
        if (omitted_tensors.count(name) != 0) return;
        const auto given = values.find(name);
        f.tensor(name, type, ne, given != values.end() ? given->second : v);
    };
    auto matrix = [&](const std::string & name, std::vector<int64_t> ne) {
        // A uniform value in [-a, a] has variance a * a / 3, here about 0.96 / ne[0]. A sum over
        // ne[0] inputs then stays near the size of one input, and activations neither grow nor
        // fade from layer to layer. For ne[0] = 16 the bound is 0.425.
        const float a = 1.7f / std::sqrt(static_cast<float>(ne[0]));
        add(name, GGML_TYPE_F32, ne, uniform_floats(element_count(ne), ++s, -a, a));
    };
    auto vec = [&](const std::string & name, int64_t n, float lo, float hi) {
        add(name, GGML_TYPE_F32, {n}, uniform_floats(static_cast<size_t>(n), ++s, lo, hi));
    };
    const int64_t C0 = channels[0], C1 = channels[1], C2 = channels[2];
    // One input channel, because the stem reads raw samples. This convolution has no bias tensor,
    // unlike the two after it.
    matrix("enc.conv.0.weight", {kernels[0], 1, C0});
    matrix("enc.conv.1.weight", {kernels[1], C0, C1});
    vec("enc.conv.1.bias", C1, -0.1f, 0.1f);
    matrix("enc.conv.2.weight", {kernels[2], C1, C2});
    vec("enc.conv.2.bias", C2, -0.1f, 0.1f);
    // The norm has E values, so channels[2] has to equal d_model for the stem to fit together.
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
        // The first layer gives twice the width that the second one takes, as one half gates the
        // other. The encoder's feed-forward has no such doubling.
        matrix(p + "ffn.fc1.weight", {E, 2 * dec_ffn});
        vec(p + "ffn.fc1.bias", 2 * dec_ffn, -0.1f, 0.1f);
        matrix(p + "ffn.fc2.weight", {dec_ffn, E});
        vec(p + "ffn.fc2.bias", E, -0.1f, 0.1f);
    }
    return f;
}

// From the start token the decoder goes to 3, then to 4, and any other token leads to eos. The ids
// are copied into the lambda, so later changes to the members do not reach it.
void TinyMoonshine::script_hello_world() {
    const int s = start, e = eos;
    script([s, e](int t) { return t == s ? 3 : t == 3 ? 4 : e; });
}

// Replaces the decoder weights so that the next token is next(current token). All decoder blocks
// and the embedding are covered; the encoder keeps its random weights.
void TinyMoonshine::script(const std::function<int(int)> & next, float attention_scale) {
    const int D = d_model;
    const int V = static_cast<int>(pieces.size());
    // The scripted feed-forward matrices are made for a width of D, and fixture() takes the tensor
    // shapes from dec_ffn, so the two must agree.
    dec_ffn = D;
    const ScriptedDecoder sd = scripted_decoder(D, V, next);
    values["dec.token_embd.weight"] = sd.emb;
    values["dec.final_norm.weight"] = sd.ones;
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        // With a scale of 0 both attention outputs are zero matrices and add nothing to the
        // residual, so the audio has no influence on the tokens. A positive scale puts random
        // values in [-scale, scale] there instead, with different seeds for self and cross
        // attention.
        values[p + "self_attn.out.weight"] =
            attention_scale > 0.0f
                ? uniform_floats(sd.zero_mat.size(), seed * 77 + i, -attention_scale, attention_scale)
                : sd.zero_mat;
        values[p + "cross_attn.out.weight"] =
            attention_scale > 0.0f
                ? uniform_floats(sd.zero_mat.size(), seed * 91 + i, -attention_scale, attention_scale)
                : sd.zero_mat;
        values[p + "norm_ffn.weight"] = sd.ones;
        values[p + "ffn.fc1.weight"] = sd.w1;
        values[p + "ffn.fc1.bias"] = sd.b1;
        values[p + "ffn.fc2.weight"] = i == 0 ? sd.w2 : sd.zero_mat;  // one step per token
        values[p + "ffn.fc2.bias"] = sd.zeros;
    }
}

std::string TinyMoonshine::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
