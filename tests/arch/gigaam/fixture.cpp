/*
 * Builds a tiny gigaam speech model as a GGUF file, with seeded weights, so that tests can load
 * one without a real checkpoint. The tensors() catalog is the one source of names, shapes and
 * values: fixture() writes the metadata keys and then that catalog, values() searches it, and
 * write() saves the result. The head string selects either the CTC or the transducer tensors and
 * keys. The shared edits object can change the catalog and leave out keys, and
 * script_hello_world() uses it to force a known answer, so sizes and head must be set before it is
 * called.
 */
#include "arch/gigaam/fixture.h"

#include <cmath>
#include <stdexcept>

namespace vocrit::testing {
namespace {

// All kinds but window only choose the two numbers handed to seeded_values; window is computed
// from the index and ignores the seed.
enum class Init { matrix, norm_w, small, positive, window };

std::vector<float> initial_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                  Init init) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    // Shapes list the output dimension last, so the product of the others is the fan-in. A {3, 8,
    // 16} kernel has 384 / 16 = 24 inputs per output and is scaled by 1 / sqrt(24), about 0.2.
    // Testing n > 0 also keeps a zero last dimension from being a divisor.
    const float fan_in = ne.size() >= 2 && n > 0 ? static_cast<float>(n / ne.back()) : 1.0f;
    switch (init) {
        case Init::matrix: return seeded_values(name, seed, ne, 0.0f, 1.0f / std::sqrt(fan_in));
        case Init::norm_w: return seeded_values(name, seed, ne, 1.0f, 0.1f);
        case Init::small: return seeded_values(name, seed, ne, 0.0f, 0.1f);
        case Init::positive: return seeded_values(name, seed, ne, 0.01f, 0.01f);
        case Init::window: break;
    }
    std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < v.size(); ++i) {
        // A periodic Hann window: dividing by n rather than n - 1 gives 0, 0.5, 1, 0.5 for n = 4.
        v[i] = 0.5f - 0.5f * std::cos(6.283185307f * static_cast<float>(i) / static_cast<float>(n));
    }
    return v;
}

}  // namespace

TinyGigaam & TinyGigaam::script_hello_world() {
    const int64_t D = d_model, V = classes();
    if (head == "ctc") {
        std::vector<float> bias(static_cast<size_t>(V), 0.0f);
        // With zero weights the logits equal the bias, so token 1 wins in every frame whatever the
        // audio, and the CTC collapse leaves it once.
        bias[1] = 100.0f;
        edits.set_values("head.ctc.weight", std::vector<float>(static_cast<size_t>(D * V), 0.0f));
        edits.set_values("head.ctc.bias", bias);
        return *this;
    }
    const int64_t P = pred_hidden, J = joint_hidden;
    // Token k (1..3) is embedded as 10 in dimension k; the first input is zeros.
    std::vector<float> embed(static_cast<size_t>(P * V), 0.0f);
    // Each token's row is P long, so k * P + k is dimension k of row k. Dimension 3 must exist,
    // which needs P of at least 4.
    for (int64_t k = 1; k <= 3; ++k) embed[static_cast<size_t>(k * P + k)] = 10.0f;
    edits.set_values("pred.embed.weight", embed);
    // An LSTM that forgets, always writes and shows its cell: h = 0.76 in the embedded
    // dimension, 0 at the start.
    std::vector<float> wx(static_cast<size_t>(P * 4 * P), 0.0f);
    // Wx stacks four blocks of P rows. The third block is the cell candidate, so only it sees the
    // input, each dimension passed straight through.
    for (int64_t d = 0; d < P; ++d) wx[static_cast<size_t>((2 * P + d) * P + d)] = 1.0f;
    std::vector<float> bias(static_cast<size_t>(4 * P), 0.0f);
    for (int64_t d = 0; d < P; ++d) {
        // The gates are fixed by bias alone: a sigmoid of 20 is about 1 and of -20 about 0. The
        // first block writes, the second erases the old cell and the fourth shows the new one.
        // With Wh at zero as well, the output depends on the last token only.
        bias[static_cast<size_t>(d)] = 20.0f;
        bias[static_cast<size_t>(P + d)] = -20.0f;
        bias[static_cast<size_t>(3 * P + d)] = 20.0f;
    }
    // Only layer 0 is scripted. A second predictor layer would keep its seeded weights and spoil
    // the pass-through, so the script needs pred_layers = 1.
    edits.set_values("pred.lstm.0.Wx", wx);
    edits.set_values("pred.lstm.0.Wh", std::vector<float>(static_cast<size_t>(P * 4 * P), 0.0f));
    edits.set_values("pred.lstm.0.bias", bias);
    // The joint ignores the encoder and passes the prediction through.
    edits.set_values("joint.enc.weight", std::vector<float>(static_cast<size_t>(D * J), 0.0f));
    edits.set_values("joint.enc.bias", std::vector<float>(static_cast<size_t>(J), 0.0f));
    std::vector<float> pred_w(static_cast<size_t>(P * J), 0.0f);
    for (int64_t d = 0; d < std::min(P, J); ++d) pred_w[static_cast<size_t>(d * P + d)] = 1.0f;
    edits.set_values("joint.pred.weight", pred_w);
    edits.set_values("joint.pred.bias", std::vector<float>(static_cast<size_t>(J), 0.0f));
    // start -> 1, after 1 -> 2, after 2 -> 3, after 3 -> blank.
    std::vector<float> out_w(static_cast<size_t>(J * V), 0.0f);
    std::vector<float> out_b(static_cast<size_t>(V), 0.0f);
    // At the start the prediction is zero and the bias of 70 picks token 1. Afterwards the active
    // dimension carries 0.76, and 200 * 0.76 = 152 beats 70: dimension 1 votes for token 2,
    // dimension 2 for token 3, dimension 3 for the blank at V - 1. A blank leaves the predictor as
    // it is, so later frames stay blank. J must be at least 4 to carry dimension 3.
    out_b[1] = 70.0f;
    out_w[static_cast<size_t>(2 * J + 1)] = 200.0f;
    out_w[static_cast<size_t>(3 * J + 2)] = 200.0f;
    out_w[static_cast<size_t>((V - 1) * J + 3)] = 200.0f;
    edits.set_values("joint.out.weight", out_w);
    edits.set_values("joint.out.bias", out_b);
    return *this;
}

std::vector<CatalogTensor> TinyGigaam::tensors() {
    std::vector<CatalogTensor> out;
    edits.begin();
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        // Values are made for the shape that edits passes in, not for ne, so an edited shape still
        // gets matching data.
        edits.add(out, name, type, std::move(ne),
                  [&](const std::vector<int64_t> & e) { return initial_values(name, seed, e, init); });
    };
    const int64_t D = d_model, F = d_ff, K = conv_kernel, S = subs_kernel, M = num_mels;
    const ggml_type mt = matrix_type, kt = kernel_type, vt = GGML_TYPE_F32;
    add("frontend.mel_filterbank", vt, {n_fft / 2 + 1, M}, Init::positive);
    add("frontend.window", vt, {win_length}, Init::window);
    add("enc.pre_encode.conv.0.weight", kt, {S, M, D}, Init::matrix);
    add("enc.pre_encode.conv.0.bias", vt, {D}, Init::small);
    add("enc.pre_encode.conv.2.weight", kt, {S, D, D}, Init::matrix);
    add("enc.pre_encode.conv.2.bias", vt, {D}, Init::small);
    for (int i = 0; i < n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * norm : {"norm_ff1", "norm_conv", "conv.ln", "norm_attn", "norm_ff2", "norm_out"}) {
            add(p + norm + ".weight", vt, {D}, Init::norm_w);
            add(p + norm + ".bias", vt, {D}, Init::small);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            add(p + ff + ".linear1.weight", mt, {D, F}, Init::matrix);
            add(p + ff + ".linear1.bias", vt, {F}, Init::small);
            add(p + ff + ".linear2.weight", mt, {F, D}, Init::matrix);
            add(p + ff + ".linear2.bias", vt, {D}, Init::small);
        }
        // Doubles the channels to 2 * D for a gate; the depthwise kernel after it takes D again,
        // with one input channel per filter.
        add(p + "conv.pointwise1.weight", kt, {1, D, 2 * D}, Init::matrix);
        add(p + "conv.pointwise1.bias", vt, {2 * D}, Init::small);
        add(p + "conv.depthwise.weight", kt, {K, 1, D}, Init::matrix);
        add(p + "conv.depthwise.bias", vt, {D}, Init::small);
        add(p + "conv.pointwise2.weight", kt, {1, D, D}, Init::matrix);
        add(p + "conv.pointwise2.bias", vt, {D}, Init::small);
        for (const char * lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            add(p + "attn." + lin + ".weight", mt, {D, D}, Init::matrix);
            add(p + "attn." + lin + ".bias", vt, {D}, Init::small);
        }
    }
    const int64_t V = classes();
    if (head == "ctc") {
        // Stored as a convolution kernel of width 1, hence kernel_type, while the transducer's
        // weights below use matrix_type.
        add("head.ctc.weight", kt, {1, D, V}, Init::matrix);
        add("head.ctc.bias", vt, {V}, Init::small);
    } else {
        const int64_t P = pred_hidden, J = joint_hidden;
        add("pred.embed.weight", mt, {P, V}, Init::small);
        for (int l = 0; l < pred_layers; ++l) {
            const std::string p = "pred.lstm." + std::to_string(l) + ".";
            add(p + "Wx", mt, {P, 4 * P}, Init::matrix);
            add(p + "Wh", mt, {P, 4 * P}, Init::matrix);
            add(p + "bias", vt, {4 * P}, Init::small);
        }
        add("joint.enc.weight", mt, {D, J}, Init::matrix);
        add("joint.enc.bias", vt, {J}, Init::small);
        add("joint.pred.weight", mt, {P, J}, Init::matrix);
        add("joint.pred.bias", vt, {J}, Init::small);
        add("joint.out.weight", mt, {J, V}, Init::matrix);
        add("joint.out.bias", vt, {V}, Init::small);
    }
    edits.add_extras(out);
    return out;
}

// Rebuilds the whole catalog for each lookup, so the values include the current edits. A name the
// catalog does not hold throws.
std::vector<float> TinyGigaam::values(const std::string & name) {
    for (const CatalogTensor & t : tensors()) {
        if (t.name == name) return t.values;
    }
    throw std::invalid_argument("no tensor " + name);
}

GgufFixture TinyGigaam::fixture() {
    GgufFixture f;
    auto keep = [&](const char * key) { return edits.keeps_key(key); };
    auto u32 = [&](const char * key, int v) {
        // Each standard key asks edits first, which lets a test omit one. The cast wraps a
        // negative size: -1 would be written as 4294967295.
        if (keep(key)) f.u32(key, static_cast<uint32_t>(v));
    };
    auto str = [&](const char * key, const std::string & v) {
        if (keep(key)) f.str(key, v);
    };
    auto f32 = [&](const char * key, float v) {
        if (keep(key)) f.f32(key, v);
    };
    str("general.architecture", "gigaam");
    str("stt.gigaam.head_kind", head);
    u32("stt.gigaam.encoder.n_layers", n_layers);
    u32("stt.gigaam.encoder.d_model", d_model);
    u32("stt.gigaam.encoder.n_heads", n_heads);
    u32("stt.gigaam.encoder.d_ff", d_ff);
    u32("stt.gigaam.encoder.conv_kernel", conv_kernel);
    u32("stt.gigaam.encoder.subsampling_factor", 4);
    u32("stt.gigaam.encoder.subs_kernel_size", subs_kernel);
    u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
    u32("stt.gigaam.encoder.feat_in", num_mels);
    str("stt.gigaam.encoder.self_attention_model", "rotary");
    str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
    if (head == "ctc") {
        u32("stt.gigaam.head.feat_in", d_model);
        u32("stt.gigaam.head.num_classes", classes());
    } else {
        u32("stt.gigaam.predictor.hidden", pred_hidden);
        u32("stt.gigaam.predictor.n_layers", pred_layers);
        u32("stt.gigaam.predictor.vocab", classes());
        u32("stt.gigaam.joint.hidden", joint_hidden);
        u32("stt.gigaam.joint.num_classes", classes());
        str("stt.gigaam.joint.activation", "relu");
    }
    str("stt.frontend.type", "gigaam_mel");
    u32("stt.frontend.num_mels", num_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", n_fft);
    u32("stt.frontend.win_length", win_length);
    u32("stt.frontend.hop_length", hop_length);
    str("stt.frontend.window", "hann");
    str("stt.frontend.normalize", "none");
    f32("stt.frontend.dither", 0.0f);
    f32("stt.frontend.pre_emphasis", 0.0f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    if (keep("stt.frontend.center")) f.boolean("stt.frontend.center", false);
    str("stt.frontend.mel_norm", "slaney");
    f32("stt.frontend.log_clamp_min", 1e-9f);
    f32("stt.frontend.log_clamp_max", 1e9f);
    str("tokenizer.ggml.model", "unigram");
    if (keep("tokenizer.ggml.tokens")) {
        f.strs("tokenizer.ggml.tokens", pieces);
        std::vector<float> scores;
        // Scores fall as 0, -1, -2 and so on, so earlier pieces rank higher. Tokens and scores are
        // written under one check and disappear together.
        for (size_t i = 0; i < pieces.size(); ++i) scores.push_back(-static_cast<float>(i));
        f.f32s("tokenizer.ggml.scores", scores);
    }
    // The optional hook runs after the standard keys are in place and before the tensors are
    // added.
    if (keys) keys(f);
    for (const CatalogTensor & t : tensors()) f.tensor(t.name, t.type, t.ne, t.values);
    return f;
}

std::string TinyGigaam::write(const std::string & path) { return fixture().write(path); }

}  // namespace vocrit::testing
