// The real-size parakeet geometry of the benchmarks (FastConformer d_model 1024, 24 layers,
// 8 heads, d_ff 4096, kernel 9, 128 Mel bands, 256 subsampling channels; predictor and joint
// 640, 1024 pieces) written with random weights, and speech-like test audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace parakeet_bench {

// Builds a synthetic speech model file and a matching audio signal, so a benchmark can run without
// trained weights. Geometry drives everything: catalogue turns it into an ordered list of tensor
// names, shapes and value ranges, and set_keys writes the same sizes as metadata, so a change to
// one must be matched in the other. write_model creates the header from both, then appends the
// tensor data in the catalogue's order, drawing the values from Rng. The sizes must fit each
// other: d_model is divided by n_heads, and q8_0 matrices need row lengths that are multiples of
// 32.
struct Geometry {
    int d_model = 1024, n_layers = 24, n_heads = 8, d_ff = 4096, conv_kernel = 9;
    // pieces leaves out the blank; the code that sizes the predictor and the joint adds one for
    // it, so the blank's index equals pieces.
    int num_mels = 128, sub_channels = 256, pieces = 1024, pred_hidden = 640, joint_hidden = 640;
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};  // TDT head; empty: RNN-T head
    // Attention: "regular", or "chunked_limited" with the left/right contexts and the menu
    // of (left, right) pairs; a causal convolution goes with chunked attention.
    std::string att_style = "regular";
    // Written to the file only when att_style is not "regular", as is the menu below.
    int att_left = -1, att_right = -1;
    // Flat pairs, so the length must be even: 70, 13, 70, 6 is two choices.
    std::vector<int32_t> att_menu;
    // Added to the blank's entry of the joint's output bias. Random weights almost never choose
    // the blank, so every frame emits tokens up to the symbol limit (ten a frame: 125 a second,
    // where speech has a few), each with a predictor step; 8 gives every frame to the blank.
    float blank_bias = 0;
};

// xorshift: fast enough for hundreds of millions of values.
struct Rng {
    // Must start nonzero: shifts and xors of zero give zero, and every value would then be -1.
    uint64_t s;
    float next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 24 bits fit a float's mantissa exactly: 0 gives -1, 8388608 gives 0 and 16777215
        // gives just under 1.
        return static_cast<float>((s >> 40) & 0xFFFFFF) / 8388608.0f - 1.0f;  // [-1, 1)
    }
};

// Selects how write_model scales a draw u from [-1, 1): norm_w lands in [0.9, 1.1), small in
// [-0.1, 0.1), positive in [0.5, 1.5), and matrix scales with the tensor's fan-in.
enum class Init { matrix, norm_w, small, positive };

struct TensorPlan {
    std::string name;
    ggml_type type;
    // ggml order, the row length first: {D, F} takes D inputs to F outputs. The last dimension is
    // the output count, which write_model relies on for the fan-in.
    std::vector<int64_t> ne;
    Init init;
};

// The order of the list is the order of the tensors in the file. The types change only the
// storage, never the names, shapes or order.
inline std::vector<TensorPlan> catalogue(const Geometry & g, ggml_type matrix, ggml_type kernel) {
    std::vector<TensorPlan> t;
    const int64_t D = g.d_model, F = g.d_ff, H = g.n_heads, S = g.sub_channels, K = g.conv_kernel;
    int64_t m3 = g.num_mels;
    const int64_t c = g.att_style == "chunked_limited" ? 0 : 1;  // causal padding keeps one more row
    // Three halvings of the Mel axis, one for each strided convolution. With 128 bands, regular
    // attention gives 64, 32, 16; the causal case gives 65, 33, 17.
    for (int i = 0; i < 3; ++i) m3 = (m3 - c) / 2 + 1;
    const ggml_type f32 = GGML_TYPE_F32;
    for (const char * c : {"0", "2", "5"}) {
        // One input channel per filter, so the third dimension is 1 while S filters are stored.
        t.push_back({std::string("enc.pre_encode.conv.") + c + ".weight", kernel, {3, 3, 1, S}, Init::matrix});
        t.push_back({std::string("enc.pre_encode.conv.") + c + ".bias", f32, {S}, Init::small});
    }
    for (const char * c : {"3", "6"}) {
        t.push_back({std::string("enc.pre_encode.conv.") + c + ".weight", kernel, {1, 1, S, S}, Init::matrix});
        t.push_back({std::string("enc.pre_encode.conv.") + c + ".bias", f32, {S}, Init::small});
    }
    // Each frame's channels and remaining Mel rows are flattened into one vector: 256 * 16 = 4096
    // inputs, or 256 * 17 = 4352 in the causal case.
    t.push_back({"enc.pre_encode.out.weight", matrix, {S * m3, D}, Init::matrix});
    t.push_back({"enc.pre_encode.out.bias", f32, {D}, Init::small});
    for (int i = 0; i < g.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            t.push_back({p + n + ".weight", f32, {D}, Init::norm_w});
            t.push_back({p + n + ".bias", f32, {D}, Init::small});
        }
        for (const char * ff : {"ff1", "ff2"}) {
            t.push_back({p + ff + ".linear1.weight", matrix, {D, F}, Init::matrix});
            t.push_back({p + ff + ".linear2.weight", matrix, {F, D}, Init::matrix});
        }
        for (const char * l : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            t.push_back({p + "attn." + l + ".weight", matrix, {D, D}, Init::matrix});
        }
        // One row per head, of the head's own width: 1024 / 8 = 128 values for each of 8 heads.
        t.push_back({p + "attn.pos_bias_u", f32, {D / H, H}, Init::small});
        t.push_back({p + "attn.pos_bias_v", f32, {D / H, H}, Init::small});
        // Twice the width on output, because a gated linear unit halves it again before the
        // depthwise convolution.
        t.push_back({p + "conv.pointwise1.weight", kernel, {1, D, 2 * D}, Init::matrix});
        t.push_back({p + "conv.depthwise.weight", kernel, {K, 1, D}, Init::matrix});
        t.push_back({p + "conv.pointwise2.weight", kernel, {1, D, D}, Init::matrix});
        t.push_back({p + "conv.bn.weight", f32, {D}, Init::norm_w});
        t.push_back({p + "conv.bn.bias", f32, {D}, Init::small});
        t.push_back({p + "conv.bn.running_mean", f32, {D}, Init::small});
        // A variance has to stay above zero, so it gets a range of its own instead of small.
        t.push_back({p + "conv.bn.running_var", f32, {D}, Init::positive});
    }
    const int64_t P = g.pred_hidden, V = g.pieces + 1, J = g.joint_hidden;
    const int64_t E = static_cast<int64_t>(g.durations.size());
    t.push_back({"pred.embed.weight", matrix, {P, V}, Init::small});
    // An LSTM layer computes three gates and a cell candidate, hence 4 * P outputs from one
    // matrix.
    t.push_back({"pred.lstm.0.Wx", matrix, {P, 4 * P}, Init::matrix});
    t.push_back({"pred.lstm.0.Wh", matrix, {P, 4 * P}, Init::matrix});
    t.push_back({"pred.lstm.0.bias", f32, {4 * P}, Init::small});
    t.push_back({"pred.lstm.1.Wx", matrix, {P, 4 * P}, Init::matrix});
    t.push_back({"pred.lstm.1.Wh", matrix, {P, 4 * P}, Init::matrix});
    t.push_back({"pred.lstm.1.bias", f32, {4 * P}, Init::small});
    t.push_back({"joint.enc.weight", matrix, {D, J}, Init::matrix});
    t.push_back({"joint.enc.bias", f32, {J}, Init::small});
    t.push_back({"joint.pred.weight", matrix, {P, J}, Init::matrix});
    t.push_back({"joint.pred.bias", f32, {J}, Init::small});
    // Pieces and blank come first, then one output per duration: 1025 + 5 = 1030 for TDT, 1025 for
    // RNN-T.
    t.push_back({"joint.out.weight", matrix, {J, V + E}, Init::matrix});
    t.push_back({"joint.out.bias", f32, {V + E}, Init::small});
    return t;
}

inline void set_keys(gguf_context * c, const Geometry & g) {
    gguf_set_val_str(c, "general.architecture", "parakeet");
    gguf_set_val_str(c, "stt.variant", "bench-tdt-0.6b-geometry");
    gguf_set_val_u32(c, "stt.parakeet.encoder.n_layers", g.n_layers);
    gguf_set_val_u32(c, "stt.parakeet.encoder.d_model", g.d_model);
    gguf_set_val_u32(c, "stt.parakeet.encoder.n_heads", g.n_heads);
    gguf_set_val_u32(c, "stt.parakeet.encoder.d_ff", g.d_ff);
    gguf_set_val_u32(c, "stt.parakeet.encoder.conv_kernel", g.conv_kernel);
    // Fixed, because catalogue hard-codes three halvings: 2 * 2 * 2 = 8.
    gguf_set_val_u32(c, "stt.parakeet.encoder.subsampling_factor", 8);
    gguf_set_val_u32(c, "stt.parakeet.encoder.subsampling_channels", g.sub_channels);
    gguf_set_val_u32(c, "stt.parakeet.encoder.pos_emb_max_len", 5000);
    gguf_set_val_bool(c, "stt.parakeet.encoder.xscaling", true);
    gguf_set_val_str(c, "stt.parakeet.head_kind", g.durations.empty() ? "rnnt" : "tdt");
    if (g.att_style != "regular") {
        gguf_set_val_str(c, "stt.parakeet.encoder.att_context_style", g.att_style.c_str());
        gguf_set_val_i32(c, "stt.parakeet.encoder.att_context_left", g.att_left);
        gguf_set_val_i32(c, "stt.parakeet.encoder.att_context_right", g.att_right);
        if (!g.att_menu.empty()) {
            gguf_set_arr_data(c, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, g.att_menu.data(),
                              g.att_menu.size());
        }
        // A causal kernel looks only backwards: kernel 9 needs 8 earlier frames and no later ones.
        gguf_set_val_i32(c, "stt.parakeet.encoder.conv_context_left", g.conv_kernel - 1);
        gguf_set_val_i32(c, "stt.parakeet.encoder.conv_context_right", 0);
    }
    gguf_set_val_u32(c, "stt.parakeet.predictor.hidden", g.pred_hidden);
    // Must agree with the two pred.lstm layers that catalogue lists.
    gguf_set_val_u32(c, "stt.parakeet.predictor.n_layers", 2);
    // One more than the tokenizer's token list below, which has no entry for the blank.
    gguf_set_val_u32(c, "stt.parakeet.predictor.vocab", g.pieces + 1);
    gguf_set_val_u32(c, "stt.parakeet.joint.hidden", g.joint_hidden);
    gguf_set_val_u32(c, "stt.parakeet.joint.num_extra_outputs", static_cast<uint32_t>(g.durations.size()));
    gguf_set_val_str(c, "stt.parakeet.joint.activation", "relu");
    if (!g.durations.empty()) {
        gguf_set_arr_data(c, "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, g.durations.data(), g.durations.size());
    }
    gguf_set_val_str(c, "stt.frontend.type", "mel");
    gguf_set_val_u32(c, "stt.frontend.num_mels", g.num_mels);
    gguf_set_val_u32(c, "stt.frontend.sample_rate", 16000);
    gguf_set_val_u32(c, "stt.frontend.n_fft", 512);
    gguf_set_val_u32(c, "stt.frontend.win_length", 400);
    gguf_set_val_u32(c, "stt.frontend.hop_length", 160);
    gguf_set_val_str(c, "stt.frontend.window", "hann");
    gguf_set_val_str(c, "stt.frontend.normalize", "per_feature");
    gguf_set_val_f32(c, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(c, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(c, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(c, "stt.frontend.f_max", 8000.0f);
    std::vector<std::string> pieces;
    pieces.push_back("<unk>");
    for (int i = 1; i < g.pieces; ++i) {
        // The number keeps every piece distinct although the letters repeat after 26: 1 gives
        // "b1", 27 gives "b27".
        pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::string(1, static_cast<char>('a' + i % 26)) +
                         std::to_string(i));
    }
    // Filled only once pieces is complete: growing that vector can move its strings and leave
    // earlier c_str pointers dangling.
    std::vector<const char *> ptrs;
    std::vector<float> scores;
    for (size_t i = 0; i < pieces.size(); ++i) {
        ptrs.push_back(pieces[i].c_str());
        scores.push_back(-static_cast<float>(i));
    }
    gguf_set_val_str(c, "tokenizer.ggml.model", "unigram");
    gguf_set_arr_str(c, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
}

// Writes the model one tensor at a time (only one tensor's values are ever in memory);
// quantised types go through ggml's own quantisation.
inline bool write_model(const std::string & path, const Geometry & g, ggml_type matrix, ggml_type kernel) {
    const auto plan = catalogue(g, matrix, kernel);
    ggml_init_params ip = {};
    // With no_alloc the context holds only tensor descriptors, so the overhead per tensor, plus a
    // little room, is enough even for gigabytes of weights.
    ip.mem_size = (plan.size() + 8) * ggml_tensor_overhead();
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    gguf_context * gg = gguf_init_empty();
    set_keys(gg, g);
    std::vector<ggml_tensor *> tensors;
    for (const TensorPlan & p : plan) {
        ggml_tensor * t = ggml_new_tensor(ctx, p.type, static_cast<int>(p.ne.size()), p.ne.data());
        // The name must be set before gguf_add_tensor, which records the tensor under it.
        ggml_set_name(t, p.name.c_str());
        gguf_add_tensor(gg, t);
        tensors.push_back(t);
    }
    // Writes the metadata alone. The tensor offsets in it are already fixed, so the data appended
    // below must follow in the same order with the same padding.
    bool ok = gguf_write_to_file(gg, path.c_str(), true);
    const size_t align = gguf_get_alignment(gg);
    FILE * f = ok ? std::fopen(path.c_str(), "ab") : nullptr;
    // f is also null when the metadata failed to write, so this one test covers both failures.
    ok = f != nullptr;
    // The fixed seed and one draw per element make runs repeatable, and files of different weight
    // types start from the same values.
    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; ok && i < plan.size(); ++i) {
        const TensorPlan & p = plan[i];
        const int64_t n = ggml_nelements(tensors[i]);
        // Inputs per output: 1024 for {1024, 4096}, 9 for a {3, 3, 1, 256} kernel.
        const float fan_in = p.ne.size() >= 2 ? static_cast<float>(n / p.ne.back()) : 1.0f;
        values.resize(static_cast<size_t>(n));
        for (float & v : values) {
            const float u = rng.next();
            switch (p.init) {
                // A uniform draw on [-a, a) has variance a * a / 3, so this gives 1 / fan_in and
                // keeps the signal's scale roughly steady through a layer. For a fan-in of 1024, a
                // is about 0.054.
                case Init::matrix: v = u * std::sqrt(3.0f / fan_in); break;
                case Init::norm_w: v = 1.0f + 0.1f * u; break;
                case Init::small: v = 0.1f * u; break;
                case Init::positive: v = 1.0f + 0.5f * u; break;
            }
        }
        // Index pieces is the blank, just after the last piece and before the durations.
        if (p.name == "joint.out.bias") values[static_cast<size_t>(g.pieces)] += g.blank_bias;
        const size_t nbytes = ggml_nbytes(tensors[i]);
        // Zero-filled up to the alignment, as the recorded offsets expect: at an alignment of 32,
        // a bias of 1025 floats takes 4100 bytes and is padded to 4128.
        bytes.assign(GGML_PAD(nbytes, align), 0);
        if (p.type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), values.data(), nbytes);
        } else {
            // Converts whole rows of ne[0] values, so ne[0] must be a multiple of the type's block
            // size.
            ggml_quantize_chunk(p.type, values.data(), bytes.data(), 0, n / p.ne[0], p.ne[0], nullptr);
        }
        ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    // fclose comes first in the condition so the file is closed even after a failed write; its
    // result also reports data that could not be flushed.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    gguf_free(gg);
    ggml_free(ctx);
    return ok;
}

// write_model with the types a weight-type name ("f32", "f16", "q8_0") stands for: 8-bit
// matrices keep half-float convolution kernels, as the converter writes them.
inline bool write_model(const std::string & path, const Geometry & g, const std::string & type) {
    // A name other than "f16" or "q8_0" falls through to F32, so callers must check names
    // themselves.
    const ggml_type matrix = type == "f16" ? GGML_TYPE_F16 : type == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
    // Q8_0 packs rows in blocks of 32 values, and kernel rows are 1, 3 or conv_kernel long.
    return write_model(path, g, matrix, matrix == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : matrix);
}

// Speech-like test audio: a few drifting harmonics and some noise.
inline std::vector<float> test_audio(int seconds) {
    const size_t n = static_cast<size_t>(seconds) * 16000;
    std::vector<float> s(n);
    // A fixed seed, so equal lengths give identical samples.
    Rng rng{12345};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
        // The harmonics add up to at most 1 + 1/2 + 1/3 + 1/4, about 2.08, and the loudness swings
        // between 0.2 and 1 three times a second, so samples stay within about 0.43 and never
        // clip.
        s[i] = static_cast<float>(0.2 * v * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t))) + 0.01f * rng.next();
    }
    return s;
}

}  // namespace parakeet_bench
