/*
 * Builds a tiny medasr model file from the fixture's size fields, with weights derived from a seed
 * and each tensor's name. write() calls fixture(), which emits the keys and then the tensors()
 * list, so a changed size reaches both at the next write. Test changes pass through the shared
 * edits object, which can replace values and drop keys. Replacement values are sized when they are
 * set, so choose the sizes before calling script_hello().
 */
#include "arch/medasr/fixture.h"

#include <cmath>
#include <stdexcept>

namespace vocrit::testing {

// Makes the output independent of the audio. Zero weights reduce the logits to the bias, so token
// 4 wins every frame with 100 against 0, and CTC merges the repeats into one token. The vocabulary
// needs at least five entries.
TinyMedAsr & TinyMedAsr::script_hello() {
    std::vector<float> bias(static_cast<size_t>(vocab()), 0.0f);
    bias[4] = 100.0f;
    edits.set_values("ctc.proj.weight", std::vector<float>(static_cast<size_t>(hidden * vocab()), 0.0f));
    edits.set_values("ctc.proj.bias", bias);
    return *this;
}

std::vector<CatalogTensor> TinyMedAsr::tensors() {
    std::vector<CatalogTensor> out;
    // Comes before the first add, once per pass, because values() and fixture() each walk the
    // whole list again.
    edits.begin();
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float offset, float scale,
                   bool fan_in) {
        // The generator reads the shape from its argument e, not from ne, which has been moved
        // from by the time it runs.
        edits.add(out, name, type, std::move(ne), [&](const std::vector<int64_t> & e) {
            int64_t n = 1;
            for (int64_t x : e) n *= x;
            // Dividing the element count by the last dimension leaves the inputs per output, and
            // the square root keeps output size steady across widths. A depthwise shape {5, 1, 8}
            // gives 40 / 8 = 5 and a scale of 1 / sqrt(5), about 0.45. The n > 0 test comes first
            // so that a zero last dimension is never a divisor.
            const float s = fan_in && e.size() >= 2 && n > 0 ? scale / std::sqrt(static_cast<float>(n / e.back())) : scale;
            return seeded_values(name, seed, e, offset, s);
        });
    };
    const int64_t D = hidden, F = intermediate, K = conv_kernel, S = sub_kernel, R = sub_channels, M = num_mels;
    const ggml_type mt = matrix_type, kt = kernel_type, vt = GGML_TYPE_F32;
    add("frontend.mel_filterbank", vt, {M, n_fft / 2 + 1}, 0.01f, 0.01f, false);
    add("frontend.window", vt, {win_length}, 0.5f, 0.5f, false);
    add("enc.subsampling.dense_0.weight", mt, {M, D}, 0.0f, 1.0f, true);
    add("enc.subsampling.dense_0.bias", vt, {D}, 0.0f, 0.1f, false);
    add("enc.subsampling.conv_0.weight", kt, {S, D, D}, 0.0f, 1.0f, true);
    add("enc.subsampling.conv_0.bias", vt, {D}, 0.0f, 0.1f, false);
    // This convolution changes the channels from D to R, and dense_1 brings them back to the width
    // D that the blocks take.
    add("enc.subsampling.conv_1.weight", kt, {S, D, R}, 0.0f, 1.0f, true);
    add("enc.subsampling.conv_1.bias", vt, {R}, 0.0f, 0.1f, false);
    add("enc.subsampling.dense_1.weight", mt, {R, D}, 0.0f, 1.0f, true);
    add("enc.subsampling.dense_1.bias", vt, {D}, 0.0f, 0.1f, false);
    for (int i = 0; i < n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // Normalisation weights use offset 1 and the linear weights offset 0. Inside a block only
        // the batch norm has a bias.
        add(p + "norm_ff1.weight", vt, {D}, 1.0f, 0.1f, false);
        add(p + "ff1_up.weight", mt, {D, F}, 0.0f, 1.0f, true);
        add(p + "ff1_down.weight", mt, {F, D}, 0.0f, 1.0f, true);
        add(p + "norm_attn.weight", vt, {D}, 1.0f, 0.1f, false);
        for (const char * a : {"attn_q", "attn_k", "attn_v", "attn_o"}) add(p + a + ".weight", mt, {D, D}, 0.0f, 1.0f, true);
        add(p + "norm_conv.weight", vt, {D}, 1.0f, 0.1f, false);
        // The output is 2 * D wide although the depthwise step takes D, because the gated linear
        // unit of a conformer block halves the channels in between.
        add(p + "conv_pointwise1.weight", kt, {1, D, 2 * D}, 0.0f, 1.0f, true);
        // The middle dimension of 1 gives each of the D filters a single input channel, which
        // makes the convolution depthwise.
        add(p + "conv_depthwise.weight", kt, {K, 1, D}, 0.0f, 1.0f, true);
        add(p + "conv_pointwise2.weight", kt, {1, D, D}, 0.0f, 1.0f, true);
        add(p + "conv_bn.weight", vt, {D}, 1.0f, 0.1f, false);
        add(p + "conv_bn.bias", vt, {D}, 0.0f, 0.1f, false);
        add(p + "conv_bn.running_mean", vt, {D}, 0.0f, 0.1f, false);
        // Offset 1 keeps the variances centred away from zero, since batch norm divides by their
        // square root.
        add(p + "conv_bn.running_var", vt, {D}, 1.0f, 0.5f, false);
        add(p + "norm_ff2.weight", vt, {D}, 1.0f, 0.1f, false);
        add(p + "ff2_up.weight", mt, {D, F}, 0.0f, 1.0f, true);
        add(p + "ff2_down.weight", mt, {F, D}, 0.0f, 1.0f, true);
        add(p + "norm_post.weight", vt, {D}, 1.0f, 0.1f, false);
    }
    add("enc.out_norm.weight", vt, {D}, 1.0f, 0.1f, false);
    // The output layer is stored as a convolution of width 1, hence three dimensions and the
    // kernel type. Its hidden * vocab() elements match the flat vector that script_hello()
    // supplies.
    add("ctc.proj.weight", kt, {1, D, vocab()}, 0.0f, 3.0f, true);
    add("ctc.proj.bias", vt, {vocab()}, 0.0f, 0.1f, false);
    edits.add_extras(out);
    return out;
}

// Rebuilds the full list, so the result includes any edits and equals what fixture() would store.
// A name that is not in the list throws instead of returning an empty vector.
std::vector<float> TinyMedAsr::values(const std::string & name) {
    for (const CatalogTensor & t : tensors()) {
        if (t.name == name) return t.values;
    }
    throw std::invalid_argument("no tensor " + name);
}

GgufFixture TinyMedAsr::fixture() {
    GgufFixture f;
    // The three helpers skip a key that a test has dropped, which is how a file with a missing key
    // is made.
    auto u32 = [&](const char * key, int v) {
        if (edits.keeps_key(key)) f.u32(key, static_cast<uint32_t>(v));
    };
    auto str = [&](const char * key, const std::string & v) {
        if (edits.keeps_key(key)) f.str(key, v);
    };
    auto f32 = [&](const char * key, float v) {
        if (edits.keeps_key(key)) f.f32(key, v);
    };
    str("general.architecture", "medasr");
    u32("stt.medasr.encoder.n_layers", n_layers);
    u32("stt.medasr.encoder.hidden", hidden);
    u32("stt.medasr.encoder.n_heads", n_heads);
    u32("stt.medasr.encoder.n_kv_heads", n_heads);
    u32("stt.medasr.encoder.head_dim", hidden / n_heads);
    u32("stt.medasr.encoder.intermediate", intermediate);
    str("stt.medasr.encoder.hidden_act", "silu");
    u32("stt.medasr.encoder.conv_kernel", conv_kernel);
    f32("stt.medasr.encoder.conv_residual_w0", conv_residual_w0);
    f32("stt.medasr.encoder.conv_residual_w1", conv_residual_w1);
    f32("stt.medasr.encoder.ff_residual_w0", ff_residual_w0);
    f32("stt.medasr.encoder.ff_residual_w1", ff_residual_w1);
    f32("stt.medasr.encoder.layer_norm_eps", 1e-6f);
    u32("stt.medasr.encoder.max_pos_emb", max_pos_emb);
    f32("stt.medasr.encoder.batch_norm_momentum", 0.01f);
    f32("stt.medasr.encoder.rope_theta", 10000.0f);
    str("stt.medasr.encoder.rope_type", "default");
    u32("stt.medasr.encoder.num_mel_bins", num_mels);
    u32("stt.medasr.encoder.sub_kernel", sub_kernel);
    // The stride and the layer count below are fixed at 2; the count matches the two subsampling
    // convolutions that tensors() lists.
    u32("stt.medasr.encoder.sub_stride", 2);
    u32("stt.medasr.encoder.sub_channels", sub_channels);
    u32("stt.medasr.encoder.sub_n_layers", 2);
    u32("stt.medasr.ctc.vocab_size", vocab());
    u32("stt.medasr.ctc.blank_id", 0);
    str("stt.frontend.type", "mel");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", num_mels);
    u32("stt.frontend.n_fft", n_fft);
    u32("stt.frontend.win_length", win_length);
    u32("stt.frontend.hop_length", hop_length);
    str("stt.frontend.window", "hann");
    str("stt.frontend.normalize", "none");
    str("stt.frontend.pad_mode", "none");
    str("stt.frontend.mel_norm", "none");
    f32("stt.frontend.log_clamp_min", 1e-5f);
    f32("stt.frontend.mel_lower_hz", 125.0f);
    f32("stt.frontend.mel_upper_hz", 7500.0f);
    str("tokenizer.ggml.model", "unigram");
    // Scores depend on the same condition as the tokens, so dropping the token key leaves no score
    // array behind.
    if (edits.keeps_key("tokenizer.ggml.tokens")) {
        f.strs("tokenizer.ggml.tokens", pieces);
        std::vector<float> scores;
        // Scores fall by one per piece (0, -1, -2, ...), so no two tie and earlier pieces rank
        // higher.
        for (size_t i = 0; i < pieces.size(); ++i) scores.push_back(-static_cast<float>(i));
        f.f32s("tokenizer.ggml.scores", scores);
    }
    // The hook runs after the standard keys, so it sees a fixture that already holds them; an
    // unset hook is skipped.
    if (keys) keys(f);
    for (const CatalogTensor & t : tensors()) f.tensor(t.name, t.type, t.ne, t.values);
    return f;
}

std::string TinyMedAsr::write(const std::string & path) { return fixture().write(path); }

}  // namespace vocrit::testing
