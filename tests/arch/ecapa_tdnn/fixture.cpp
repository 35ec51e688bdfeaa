/*
 * Builds the keys and tensors of a small ECAPA-TDNN model in memory from the fields of TinyEcapa.
 * The full tensor list is generated first and the test's omissions, replacements and values are
 * applied to it afterwards; the fixture then writes the keys, the extra keys and that edited list.
 * Nothing is cached: each call works from the current fields, so edits have to be made before it,
 * and unchanged fields give the same weights again. Tests that need the numbers a file really
 * holds get them by a round trip through the tensor's type.
 */
#include "arch/ecapa_tdnn/fixture.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "support/uniform_floats.h"

namespace vocrit::testing {

// The row is the tensor's first dimension. The value count has to be a multiple of it, and for a
// block type the row has to be a multiple of the block: Q8_0 packs 32 values, so a [192, 32]
// matrix is converted as 32 rows of 192.
std::vector<float> round_trip(ggml_type type, int64_t row, const std::vector<float> & values) {
    if (type == GGML_TYPE_F32) {
        return values;
    }
    const int64_t n = static_cast<int64_t>(values.size());
    std::vector<unsigned char> q(ggml_row_size(type, n));
    ggml_quantize_chunk(type, values.data(), q.data(), 0, n / row, row, nullptr);
    std::vector<float> out(values.size());
    ggml_get_type_traits(type)->to_float(q.data(), out.data(), n);
    return out;
}

// With the default channels, cb is 32, cm is 96 and a Res2Net slice w is 32 / 8 = 4. The entries
// channels[1] to channels[3] reach the key but not these shapes, which use channels[0] for all
// blocks.
std::vector<TinyEcapa::TensorSpec> TinyEcapa::tensors() const {
    const int64_t cb = channels[0];
    const int64_t cm = channels[4];
    const int64_t w = cb / 8;
    const int64_t n = static_cast<int64_t>(codes.size());
    std::vector<TensorSpec> out;
    // Raised before each tensor is drawn: seed 1 gives 1001, 1002 and so on. A tensor added in the
    // middle therefore changes the values of those after it.
    uint32_t s = seed * 1000;
    // A matrix [in, out] scaled by its fan-in; biases small; batch norm around 1 and 0.
    auto matrix = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, int64_t fan_in) {
        // A uniform value in ±a has variance a² / 3, and 1.7² / 3 is about 0.96, so a sum over
        // fan_in inputs of unit variance stays near 1. For a fan-in of 32, a is about 0.30.
        const float a = 1.7f / std::sqrt(static_cast<float>(fan_in));
        out.push_back({name, type, ne, uniform_floats(element_count(ne), ++s, -a, a)});
    };
    auto vec = [&](const std::string & name, int64_t len, float lo, float hi) {
        out.push_back({name, GGML_TYPE_F32, {len}, uniform_floats(static_cast<size_t>(len), ++s, lo, hi)});
    };
    auto bias_bn = [&](const std::string & p, const std::string & bn, int64_t len) {
        vec(p + ".bias", len, -0.1f, 0.1f);
        vec(bn + ".scale", len, 0.5f, 1.5f);
        vec(bn + ".shift", len, -0.2f, 0.2f);
    };
    const int64_t bins = n_fft / 2 + 1;
    out.push_back({"frontend.mel_filterbank", GGML_TYPE_F32, {bins, n_mels},
                   uniform_floats(static_cast<size_t>(bins * n_mels), ++s, 0.0f, 0.05f)});
    // The first dimension is the input width, 8 here and 4 for the Res2Net kernels by default, so
    // kernel_type cannot be a type with blocks of 32 such as Q8_0.
    matrix("blk.0.conv.weight", kernel_type, {n_mels, cb, kernels[0]}, n_mels * kernels[0]);
    bias_bn("blk.0.conv", "blk.0.bn", cb);
    for (int b = 1; b <= 3; ++b) {
        const std::string p = "blk." + std::to_string(b);
        matrix(p + ".tdnn1.weight", matrix_type, {cb, cb}, cb);
        bias_bn(p + ".tdnn1", p + ".tdnn1.bn", cb);
        // Seven kernels for eight slices: Res2Net passes the first slice on without a convolution.
        for (int j = 0; j < 7; ++j) {
            const std::string r = p + ".res2." + std::to_string(j) + ".conv";
            matrix(r + ".weight", kernel_type, {w, w, kernels[b]}, w * kernels[b]);
            // Cutting the five characters of ".conv" turns "blk.1.res2.0.conv" into
            // "blk.1.res2.0", so the norm is named "blk.1.res2.0.bn".
            bias_bn(r, r.substr(0, r.size() - 5) + ".bn", w);
        }
        matrix(p + ".tdnn2.weight", matrix_type, {cb, cb}, cb);
        bias_bn(p + ".tdnn2", p + ".tdnn2.bn", cb);
        matrix(p + ".se.c1.weight", matrix_type, {cb, se_channels}, cb);
        vec(p + ".se.c1.bias", se_channels, -0.1f, 0.1f);
        matrix(p + ".se.c2.weight", matrix_type, {se_channels, cb}, se_channels);
        vec(p + ".se.c2.bias", cb, -0.1f, 0.1f);
    }
    // The three matrices act as one of 3 * cb inputs cut into parts that share a bias and norm,
    // hence the fan-in of 96 rather than 32.
    for (const char * m : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) {
        matrix(m, matrix_type, {cb, cm}, 3 * cb);
    }
    bias_bn("mfa", "mfa.bn", cm);
    for (const char * m : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) {
        matrix(m, matrix_type, {cm, attention_channels}, 3 * cm);
    }
    bias_bn("asp.tdnn", "asp.tdnn.bn", attention_channels);
    matrix("asp.attn.weight", matrix_type, {attention_channels, cm}, attention_channels);
    vec("asp.attn.bias", cm, -0.5f, 0.5f);
    matrix("fc.weight", matrix_type, {2 * cm, embedding_dim}, 2 * cm);
    vec("fc.bias", embedding_dim, -0.1f, 0.1f);
    matrix("cls.l1.weight", matrix_type, {embedding_dim, classifier_hidden}, embedding_dim);
    vec("cls.l1.bias", classifier_hidden, -0.1f, 0.1f);
    matrix("cls.out.weight", matrix_type, {classifier_hidden, n}, classifier_hidden);
    vec("cls.out.bias", n, -0.1f, 0.1f);

    std::vector<TensorSpec> kept;
    // Omission wins over the other edits, and set values go on top of a replacement. As the edits
    // follow the drawing, leaving a tensor out does not change the random values of the rest.
    for (auto & t : out) {
        if (omitted_tensors_.count(t.name) != 0) continue;
        if (auto r = replaced_.find(t.name); r != replaced_.end()) t = r->second;
        if (auto v = values_.find(t.name); v != values_.end()) t.values = v->second;
        kept.push_back(t);
    }
    return kept;
}

// Looks in the edited list, so an omitted tensor throws like an unknown name.
std::vector<float> TinyEcapa::stored_values(const std::string & name) const {
    for (const auto & t : tensors()) {
        if (t.name == name) return round_trip(t.type, t.ne[0], t.values);
    }
    throw std::invalid_argument("no tensor " + name);
}

GgufFixture TinyEcapa::fixture() const {
    GgufFixture f;
    auto skip = [&](const std::string & k) { return omitted_keys_.count(k) != 0; };
    f.str("general.architecture", "ecapa_tdnn");
    if (!variant.empty()) f.str("stt.variant", variant);
    if (!skip("stt.frontend.sample_rate")) f.u32("stt.frontend.sample_rate", 16000);
    if (!skip("stt.frontend.n_fft")) f.u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft));
    if (!skip("stt.frontend.hop_length")) f.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    if (!skip("stt.frontend.win_length")) f.u32("stt.frontend.win_length", static_cast<uint32_t>(win_length));
    if (!skip("stt.frontend.num_mels")) f.u32("stt.frontend.num_mels", static_cast<uint32_t>(n_mels));
    if (!skip("stt.frontend.window")) f.str("stt.frontend.window", "hamming_periodic");
    if (!skip("stt.frontend.pad_mode")) f.str("stt.frontend.pad_mode", "constant");
    if (!skip("stt.frontend.log_clamp_min")) f.f32("stt.frontend.log_clamp_min", 1e-10f);
    if (!skip("stt.frontend.top_db")) f.f32("stt.frontend.top_db", 80.0f);
    if (!skip("stt.frontend.normalize")) f.str("stt.frontend.normalize", "sentence_mean");
    if (!skip("stt.ecapa_tdnn.channels")) f.i32s("stt.ecapa_tdnn.channels", channels);
    if (!skip("stt.ecapa_tdnn.kernel_sizes")) f.i32s("stt.ecapa_tdnn.kernel_sizes", kernels);
    if (!skip("stt.ecapa_tdnn.dilations")) f.i32s("stt.ecapa_tdnn.dilations", dilations);
    if (!skip("stt.ecapa_tdnn.res2net_scale")) f.u32("stt.ecapa_tdnn.res2net_scale", 8);
    if (!skip("stt.ecapa_tdnn.se_channels")) f.u32("stt.ecapa_tdnn.se_channels", static_cast<uint32_t>(se_channels));
    if (!skip("stt.ecapa_tdnn.attention_channels"))
        f.u32("stt.ecapa_tdnn.attention_channels", static_cast<uint32_t>(attention_channels));
    if (!skip("stt.ecapa_tdnn.asp_eps")) f.f32("stt.ecapa_tdnn.asp_eps", asp_eps);
    if (!skip("stt.ecapa_tdnn.embedding_dim"))
        f.u32("stt.ecapa_tdnn.embedding_dim", static_cast<uint32_t>(embedding_dim));
    if (!skip("stt.ecapa_tdnn.classifier_hidden"))
        f.u32("stt.ecapa_tdnn.classifier_hidden", static_cast<uint32_t>(classifier_hidden));
    if (!skip("stt.ecapa_tdnn.classifier_leaky_slope"))
        f.f32("stt.ecapa_tdnn.classifier_leaky_slope", leaky_slope);
    if (!skip("stt.langid.labels.codes")) f.strs("stt.langid.labels.codes", codes);
    if (!skip("stt.langid.labels.names")) f.strs("stt.langid.labels.names", names);
    if (!skip("stt.langid.labels.aliases")) f.strs("stt.langid.labels.aliases", aliases);
    // Comes after the standard keys so that its values win, and it can also put back a key that
    // was omitted. An empty std::function must not be called, hence the test.
    if (extra_keys) extra_keys(f);
    for (const auto & t : tensors()) {
        f.tensor(t.name, t.type, t.ne, t.values);
    }
    return f;
}

}  // namespace vocrit::testing
