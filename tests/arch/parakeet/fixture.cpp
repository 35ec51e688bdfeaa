/*
 * Builds a tiny Parakeet-shaped GGUF model in memory from the public settings of TinyParakeet.
 * tensors() turns the settings into a catalogue of names, shapes and seeded values, and fixture()
 * writes the matching metadata keys and then that catalogue. The script methods replace chosen
 * values so that the outcome is known without depending on the audio. Sizes are written in both
 * keys and shapes, so a change to one side has to be made on the other. Settings come first, then
 * scripting, then fixture(), because the script methods size their arrays from the settings at the
 * time of the call.
 */
#include "arch/parakeet/fixture.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include "support/seeded_weights.h"

namespace vocrit::testing {
namespace {

using Init = SeededInit;

}  // namespace

// Pins the speech probability for any audio: sigmoid(20) is about 0.999999998 and sigmoid(-20)
// about 0.000000002, on either side of the 0.5 threshold that fixture() writes. The eight zeros
// must match the {1, 8, 1} shape of vad.out.weight in tensors(). Returns the object so calls can
// be chained.
TinyParakeet & TinyParakeet::script_speech(bool speech) {
    // The probability is sigmoid(out . ctx + bias): a zero weight leaves only the bias.
    set_values("vad.out.weight", std::vector<float>(8, 0.0f));
    set_values("vad.out.bias", {speech ? 20.0f : -20.0f});
    return *this;
}

// Fixes the decoding for any audio: a transducer head gives tokens 1, 2, 3 and then blanks, a CTC
// head gives token 1. Head, pieces, durations and layer sizes must be set before the call. The
// transducer part uses dimensions 1 to 3 of both the prediction and the joint, so pred_hidden and
// joint_hidden must be at least 4.
TinyParakeet & TinyParakeet::script_hello_world() {
    const int64_t D = d_model;
    if (head == "ctc") {
        // One class more than there are pieces, for the blank.
        const int64_t C = static_cast<int64_t>(pieces.size()) + 1;
        std::vector<float> bias(static_cast<size_t>(C), 0.0f);
        // With zero weights the logits are the bias alone, so class 1 wins each frame by 100. CTC
        // merges repeats, which leaves a single token 1.
        bias[1] = 100.0f;
        set_values("head.ctc.weight", std::vector<float>(static_cast<size_t>(D * C), 0.0f));
        set_values("head.ctc.bias", bias);
        return *this;
    }
    const int64_t P = pred_hidden, J = joint_hidden, V = pred_vocab();
    const int64_t E = head == "tdt" ? static_cast<int64_t>(durations.size()) : 0;
    // The joint's output holds V token logits followed by E duration logits. Only tdt has the
    // second part; for rnnt E is 0.
    const int64_t N = V + E;
    // Token k (1..3) is embedded as 10 in dimension k; the start of a sequence is zeros.
    std::vector<float> embed(static_cast<size_t>(P * V), 0.0f);
    for (int64_t k = 1; k <= 3; ++k) {
        // The row of token k starts at k * P, so with P = 8 the value for token 2 is at index 18.
        embed[static_cast<size_t>(k * P + k)] = 10.0f;
    }
    set_values("pred.embed.weight", embed);
    // One LSTM layer that forgets (f ~ 0), always writes (i ~ 1) and shows (o ~ 1) its cell:
    // h = tanh(tanh(x)), i.e. 0.76 in the embedded dimension, 0 at the start.
    std::vector<float> wx(static_cast<size_t>(P * 4 * P), 0.0f);
    for (int64_t d = 0; d < P; ++d) {
        // Wx has 4 * P rows of P values, in blocks for input gate, forget gate, cell input and
        // output gate. An identity in the third block hands the embedding to the cell; with P = 8
        // and d = 1 the index is (16 + 1) * 8 + 1 = 137.
        wx[static_cast<size_t>((2 * P + d) * P + d)] = 1.0f;  // cell input gate row block
    }
    std::vector<float> lstm_bias(static_cast<size_t>(4 * P), 0.0f);
    for (int64_t d = 0; d < P; ++d) {
        // The biases alone set the gates, since sigmoid(20) is almost 1 and sigmoid(-20) almost 0.
        // The cell input rows, from 2 * P, keep a bias of 0 so that a start of zeros stays zero.
        lstm_bias[static_cast<size_t>(d)] = 20.0f;          // input gate
        lstm_bias[static_cast<size_t>(P + d)] = -20.0f;     // forget gate
        lstm_bias[static_cast<size_t>(3 * P + d)] = 20.0f;  // output gate
    }
    set_values("pred.lstm.0.Wx", wx);
    // Zero recurrent weights, together with the closed forget gate, make the output depend on the
    // latest token alone. Only layer 0 is scripted, so this holds for pred_layers = 1.
    set_values("pred.lstm.0.Wh", std::vector<float>(static_cast<size_t>(P * 4 * P), 0.0f));
    set_values("pred.lstm.0.bias", lstm_bias);
    // The joint ignores the encoder and passes the prediction through (relu of h = h).
    set_values("joint.enc.weight", std::vector<float>(static_cast<size_t>(D * J), 0.0f));
    set_values("joint.enc.bias", std::vector<float>(static_cast<size_t>(J), 0.0f));
    std::vector<float> pred_w(static_cast<size_t>(P * J), 0.0f);
    // The identity covers the dimensions both sides have; further joint dimensions stay 0.
    for (int64_t d = 0; d < std::min(P, J); ++d) {
        pred_w[static_cast<size_t>(d * P + d)] = 1.0f;
    }
    set_values("joint.pred.weight", pred_w);
    set_values("joint.pred.bias", std::vector<float>(static_cast<size_t>(J), 0.0f));
    // Logits: start -> 1, after 1 -> 2, after 2 -> 3, after 3 -> blank, each by a margin
    // large enough that the confidence rounds to exactly 1.
    std::vector<float> out_w(static_cast<size_t>(J * N), 0.0f);
    std::vector<float> out_b(static_cast<size_t>(N), 0.0f);
    // Sets the weight from a joint dimension to an output. Each output has a row of J values, so
    // the output picks the row.
    auto w = [&](int64_t from_dim, int64_t to_out, float v) { out_w[static_cast<size_t>(to_out * J + from_dim)] = v; };
    // This bias applies at every step, so later tokens have to beat it. At the start token 1 leads
    // 70 to 0; after token 1, output 2 gets 0.76 * 200, about 152, against 70. The smallest margin
    // is 70, and e^-70 vanishes next to 1 in a float.
    out_b[1] = 70.0f;
    w(1, 2, 200.0f);
    w(2, 3, 200.0f);
    // A blank does not advance the prediction network, so once token 3 is out the blank wins on
    // each remaining step.
    w(3, V - 1, 200.0f);
    if (E > 0) {
        // Durations {0, 1, 2, 3, 4}: start 2, after 1 -> 1, after 2 -> 2, blank 4.
        out_b[static_cast<size_t>(V + 2)] = 1.0f;
        w(1, V + 1, 10.0f);
        w(2, V + 2, 10.0f);
        w(3, V + 4, 10.0f);
    }
    set_values("joint.out.weight", out_w);
    set_values("joint.out.bias", out_b);
    return *this;
}

// Counts the mel bins left after three convolutions of stride 2, which sets the input width of
// enc.pre_encode.out.weight. The chunked_limited style pads differently and can end one bin wider:
// 80 bins go 41, 21, 11 there and 40, 20, 10 in the other styles, chunked_limited_with_rc
// included.
int64_t TinyParakeet::freq_after_subsampling() const {
    const int64_t c = att_style == "chunked_limited" ? 0 : 1;
    int64_t m = num_mels;
    for (int i = 0; i < 3; ++i) {
        m = (m - c) / 2 + 1;
    }
    return m;
}

std::vector<TinyParakeet::TensorSpec> TinyParakeet::tensors() const {
    std::vector<TensorSpec> out;
    std::set<std::string> seen;
    // Values are requested by name, seed, final shape and kind, not by position in the list, so
    // the order of the calls below does not enter into them. The shape passed on is the one after
    // a test's edits.
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        if (!seen.insert(name).second) {
            return;  // speaker kernels listed twice share their tensors
        }
        // A zero-sized tensor (a row that sets a size to 0) is left out; the key reader rejects
        // such files before it looks at tensors anyway.
        add_edited(out, name, type, std::move(ne),
                   [&](const std::vector<int64_t> & e) { return seeded_values(name, seed, e, init); });
    };
    const int64_t D = d_model, F = d_ff, H = n_heads, S = subsampling_channels, K = conv_kernel;
    // Tests can switch the type of linear matrices and of convolution kernels separately; biases
    // and norm vectors stay F32.
    const ggml_type mt = matrix_type, kt = kernel_type, vt = GGML_TYPE_F32;

    // Shapes are in ggml order, fastest dimension first: kernel width and height, input channels,
    // output channels. Layers 0, 2 and 5 halve the resolution, which gives the subsampling factor
    // of 8 in the keys, and 3 and 6 mix channels with 1x1 kernels.
    add("enc.pre_encode.conv.0.weight", kt, {3, 3, 1, S}, Init::matrix);
    add("enc.pre_encode.conv.0.bias", vt, {S}, Init::small);
    add("enc.pre_encode.conv.2.weight", kt, {3, 3, 1, S}, Init::matrix);
    add("enc.pre_encode.conv.2.bias", vt, {S}, Init::small);
    add("enc.pre_encode.conv.3.weight", kt, {1, 1, S, S}, Init::matrix);
    add("enc.pre_encode.conv.3.bias", vt, {S}, Init::small);
    add("enc.pre_encode.conv.5.weight", kt, {3, 3, 1, S}, Init::matrix);
    add("enc.pre_encode.conv.5.bias", vt, {S}, Init::small);
    add("enc.pre_encode.conv.6.weight", kt, {1, 1, S, S}, Init::matrix);
    add("enc.pre_encode.conv.6.bias", vt, {S}, Init::small);
    // The projection takes all channels and remaining mel bins of a frame flattened into one
    // vector, hence the product.
    add("enc.pre_encode.out.weight", mt, {S * freq_after_subsampling(), D}, Init::matrix);
    add("enc.pre_encode.out.bias", vt, {D}, Init::small);

    for (int i = 0; i < n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            add(p + norm + ".weight", vt, {D}, Init::norm_w);
            add(p + norm + ".bias", vt, {D}, Init::small);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            add(p + ff + ".linear1.weight", mt, {D, F}, Init::matrix);
            add(p + ff + ".linear2.weight", mt, {F, D}, Init::matrix);
            if (use_bias) {
                add(p + ff + ".linear1.bias", vt, {F}, Init::small);
                add(p + ff + ".linear2.bias", vt, {D}, Init::small);
            }
        }
        for (const char * lin : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            add(p + "attn." + lin + ".weight", mt, {D, D}, Init::matrix);
            // linear_pos has no bias in any configuration, even when use_bias is on.
            if (use_bias && std::string(lin) != "linear_pos") {
                add(p + "attn." + lin + ".bias", vt, {D}, Init::small);
            }
        }
        // One row per head, D / H wide. n_heads must not be 0 and should divide d_model, or the
        // heads would not cover it.
        add(p + "attn.pos_bias_u", vt, {D / H, H}, Init::small);
        add(p + "attn.pos_bias_v", vt, {D / H, H}, Init::small);
        // The first pointwise step yields 2 * D channels while the depthwise kernel takes D; the
        // gated unit of a Conformer block halves them in between.
        add(p + "conv.pointwise1.weight", kt, {1, D, 2 * D}, Init::matrix);
        add(p + "conv.depthwise.weight", kt, {K, 1, D}, Init::matrix);
        add(p + "conv.pointwise2.weight", kt, {1, D, D}, Init::matrix);
        if (use_bias) {
            add(p + "conv.pointwise1.bias", vt, {2 * D}, Init::small);
            add(p + "conv.depthwise.bias", vt, {D}, Init::small);
            add(p + "conv.pointwise2.bias", vt, {D}, Init::small);
        }
        add(p + "conv.bn.weight", vt, {D}, Init::norm_w);
        add(p + "conv.bn.bias", vt, {D}, Init::small);
        // Running statistics belong to batch norm alone; other norm types keep just the weight and
        // bias under the same bn names. The variance is drawn positive because normalising takes
        // its square root.
        if (conv_norm == "batch_norm") {
            add(p + "conv.bn.running_mean", vt, {D}, Init::small);
            add(p + "conv.bn.running_var", vt, {D}, Init::positive);
        }
    }

    if (head == "ctc") {
        const int64_t C = static_cast<int64_t>(pieces.size()) + 1;
        add("head.ctc.weight", mt, {1, D, C}, Init::matrix);
        add("head.ctc.bias", vt, {C}, Init::small);
    } else {
        const int64_t P = pred_hidden, V = pred_vocab(), J = joint_hidden;
        // V and E must be computed as in script_hello_world, whose arrays have to fit these
        // shapes.
        const int64_t E = head == "tdt" ? static_cast<int64_t>(durations.size()) : 0;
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
        add("joint.out.weight", mt, {J, V + E}, Init::matrix);
        add("joint.out.bias", vt, {V + E}, Init::small);
    }
    if (prompt) {
        // R repeats the 8 that fixture() writes as stt.parakeet.prompt.hidden. The input is an
        // encoder frame with num_prompts extra values, and the output has the width of a frame
        // again.
        const int64_t N = num_prompts, R = 8;
        add("prompt.mlp.0.weight", mt, {D + N, R}, Init::matrix);
        add("prompt.mlp.0.bias", vt, {R}, Init::small);
        add("prompt.mlp.2.weight", mt, {R, D}, Init::matrix);
        add("prompt.mlp.2.bias", vt, {D}, Init::small);
    }
    if (spk_kernel) {
        add("enc.spk_kernel.0.0.weight", mt, {D, D}, Init::matrix);
        add("enc.spk_kernel.0.0.bias", vt, {D}, Init::small);
        add("enc.spk_kernel.0.3.weight", mt, {D, D}, Init::matrix);
        add("enc.spk_kernel.0.3.bias", vt, {D}, Init::small);
        // The background kernel depends on the speaker kernel: bg_spk_kernel without spk_kernel
        // adds no tensors.
        if (bg_spk_kernel) {
            add("enc.bg_spk_kernel.0.0.weight", mt, {D, D}, Init::matrix);
            add("enc.bg_spk_kernel.0.0.bias", vt, {D}, Init::small);
            add("enc.bg_spk_kernel.0.3.weight", mt, {D, D}, Init::matrix);
            add("enc.bg_spk_kernel.0.3.bias", vt, {D}, Init::small);
        }
    }
    if (vad) {
        // These sizes repeat vad.hidden and vad.context_kernel in fixture(), and script_speech
        // relies on G being 8.
        const int64_t G = 8, W = 3;
        add("vad.proj.weight", kt, {1, D, G}, Init::matrix);
        add("vad.proj.bias", vt, {G}, Init::small);
        add("vad.ctx.weight", kt, {W, G, G}, Init::matrix);
        add("vad.ctx.bias", vt, {G}, Init::small);
        add("vad.out.weight", kt, {1, G, 1}, Init::matrix);
        add("vad.out.bias", vt, {1}, Init::small);
    }
    add_unlisted(out, seen);  // tensors a test added that the catalogue does not have
    return out;
}

GgufFixture TinyParakeet::fixture() const {
    GgufFixture f;
    // Lets a test leave a key out to see how the reader takes its absence. Keys written straight
    // to f need their own keep() check, as the helpers below do it for the rest.
    auto keep = [&](const char * key) { return omitted_keys_.count(key) == 0; };
    auto u32 = [&](const char * key, uint32_t v) {
        if (keep(key)) f.u32(key, v);
    };
    auto str = [&](const char * key, const std::string & v) {
        if (keep(key)) f.str(key, v);
    };
    auto f32 = [&](const char * key, float v) {
        if (keep(key)) f.f32(key, v);
    };
    auto i32s = [&](const char * key, const std::vector<int32_t> & v) {
        if (keep(key)) f.i32s(key, v);
    };

    str("general.architecture", "parakeet");
    u32("stt.parakeet.encoder.n_layers", static_cast<uint32_t>(n_layers));
    u32("stt.parakeet.encoder.d_model", static_cast<uint32_t>(d_model));
    u32("stt.parakeet.encoder.n_heads", static_cast<uint32_t>(n_heads));
    u32("stt.parakeet.encoder.d_ff", static_cast<uint32_t>(d_ff));
    u32("stt.parakeet.encoder.conv_kernel", static_cast<uint32_t>(conv_kernel));
    u32("stt.parakeet.encoder.subsampling_factor", 8);
    u32("stt.parakeet.encoder.subsampling_channels", static_cast<uint32_t>(subsampling_channels));
    u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
    if (keep("stt.parakeet.encoder.use_bias")) f.boolean("stt.parakeet.encoder.use_bias", use_bias);
    if (keep("stt.parakeet.encoder.xscaling")) f.boolean("stt.parakeet.encoder.xscaling", xscaling);
    if (keep("stt.parakeet.encoder.att_context_left")) f.i32("stt.parakeet.encoder.att_context_left", att_left);
    if (keep("stt.parakeet.encoder.att_context_right")) f.i32("stt.parakeet.encoder.att_context_right", att_right);
    // A regular model gets no style key, so it exercises the reader's handling of a file without
    // one. The batch_norm case below works the same way.
    if (att_style != "regular") {
        str("stt.parakeet.encoder.att_context_style", att_style);
    }
    // An empty list means the key is absent, not that an empty array is stored.
    if (!chunk_left.empty()) i32s("stt.parakeet.encoder.att_chunk_left_choices", chunk_left);
    if (!chunk_chunk.empty()) i32s("stt.parakeet.encoder.att_chunk_chunk_choices", chunk_chunk);
    if (!chunk_right.empty()) i32s("stt.parakeet.encoder.att_chunk_right_choices", chunk_right);
    if (conv_norm != "batch_norm") {
        str("stt.parakeet.encoder.conv_norm_type", conv_norm);
    }
    str("stt.parakeet.head_kind", head);
    // The keys split by head just as the tensors do: a CTC model has neither predictor nor joint.
    if (head != "ctc") {
        u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(pred_hidden));
        u32("stt.parakeet.predictor.n_layers", static_cast<uint32_t>(pred_layers));
        u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(pred_vocab()));
        u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(joint_hidden));
        u32("stt.parakeet.joint.num_extra_outputs", head == "tdt" ? static_cast<uint32_t>(durations.size()) : 0u);
        str("stt.parakeet.joint.activation", "relu");
        if (head == "tdt") {
            i32s("stt.parakeet.tdt.durations", durations);
            u32("stt.parakeet.tdt.max_symbols", 10);
        }
    }
    str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    // A hop of 160 samples at 16 kHz is 10 ms, so after subsampling by 8 an encoder frame covers
    // 80 ms.
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hann");
    str("stt.frontend.normalize", "per_feature");
    // Without dither no random noise is added to the audio, so the features repeat from run to
    // run.
    f32("stt.frontend.dither", 0.0f);
    f32("stt.frontend.pre_emphasis", 0.97f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    if (prompt) {
        u32("stt.parakeet.prompt.num_prompts", static_cast<uint32_t>(num_prompts));
        u32("stt.parakeet.prompt.hidden", 8);
        str("stt.parakeet.prompt.field", "target_lang");
        str("stt.parakeet.prompt.activation", "relu");
        if (keep("stt.parakeet.prompt.dictionary.locales")) {
            f.strs("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE", "fr-FR"});
        }
        // Entry i belongs to locale i above, so de-DE uses prompt 1. The highest index is 2, so
        // num_prompts has to be at least 3 for all of them to fit.
        i32s("stt.parakeet.prompt.dictionary.indices", {0, 1, 2});
        u32("stt.parakeet.prompt.auto_id", 0);
    }
    if (vad) {
        u32("stt.parakeet.vad.hidden", 8);
        u32("stt.parakeet.vad.context_kernel", 3);
        str("stt.parakeet.vad.activation", "silu");
        f32("stt.parakeet.vad.speech_threshold", 0.5f);
        f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
        f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
        f32("stt.parakeet.segmenter.max_segment_seconds", max_segment_seconds);
        f32("stt.parakeet.segmenter.min_segment_seconds", min_segment_seconds);
        f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
        f32("stt.parakeet.segmenter.scan_block_seconds", scan_block_seconds);
    }
    if (spk_kernel) {
        // Layer 0 alone, matching the enc.spk_kernel.0 tensors; another layer here would need
        // tensors of its own.
        i32s("stt.parakeet.encoder.spk_kernel_layers", {0});
        str("stt.parakeet.encoder.spk_kernel_type", "ff");
        if (keep("stt.parakeet.encoder.add_bg_spk_kernel")) {
            f.boolean("stt.parakeet.encoder.add_bg_spk_kernel", bg_spk_kernel);
        }
    }
    str("tokenizer.ggml.model", "unigram");
    // Tokens and scores are left out together, since both hang on the tokens key.
    if (keep("tokenizer.ggml.tokens")) {
        f.strs("tokenizer.ggml.tokens", pieces);
        std::vector<float> scores;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Scores fall by 1 per piece (0, -1, -2, ...), so a unigram tokenizer rates earlier
            // pieces higher.
            scores.push_back(-static_cast<float>(i));
        }
        f.f32s("tokenizer.ggml.scores", scores);
    }
    // Runs after the built-in keys and is not filtered by omitted_keys_, so a test can write a key
    // here that it left out above.
    if (extra_keys) {
        extra_keys(f);
    }
    // The catalogue is rebuilt on each call, so edits made up to this point are included and later
    // ones do not reach the returned fixture.
    for (const TensorSpec & t : tensors()) {
        f.tensor(t.name, t.type, t.ne, t.values);
    }
    return f;
}

}  // namespace vocrit::testing
