/*
 * Turns a geometry and a seed into model files for the tests. silero_tensors lists names and
 * shapes in catalogue order, and silero_weights, silero_gguf and SileroBin::from address weights
 * by position in that list, so a change of its order has to reach all of them. The GGUF path feeds
 * list and weights to a GgufFixture; the legacy path goes from weights to records, to raw bytes,
 * to disk. Tests can edit a SileroBin in between, since bytes() reads its fields afresh on each
 * call.
 */
#include "arch/silero_vad/fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ggml.h"
#include "support/random_floats.h"

namespace vocrit::testing {

// The sample rate keeps its default. A window of 64 + 512 samples plus 64 reflected ones gives
// (640 - 256) / 128 + 1 = 4 STFT steps, which the strides turn into 4, 2, 1 and 1. channels[0] has
// to be 256 / 2 + 1 = 129.
SileroGeometry SileroGeometry::shipped() {
    SileroGeometry g;
    g.n_fft = 256;
    g.hop = 128;
    g.frame = 512;
    g.context = 64;
    g.reflect = 64;
    g.channels = {129, 128, 64, 64, 128};
    g.strides = {1, 2, 2, 1};
    g.hidden = 128;
    return g;
}

std::vector<SileroTensor> silero_tensors(const SileroGeometry & g) {
    const int64_t n_freq = g.n_fft / 2 + 1;
    const int64_t H = g.hidden;
    std::vector<SileroTensor> t;
    // ggml names the fastest-moving dimension first, so each basis row is n_fft long, with n_freq
    // rows for one component followed by n_freq for the other.
    t.push_back({"frontend.stft_basis", {g.n_fft, 2 * n_freq}});
    for (int d = 0; d < 4; ++d) {
        t.push_back({"enc." + std::to_string(d) + ".conv.weight", {3, g.channels[d], g.channels[d + 1]}});
        t.push_back({"enc." + std::to_string(d) + ".conv.bias", {g.channels[d + 1]}});
    }
    t.push_back({"lstm.weight_ih", {g.channels[4], 4 * H}});
    t.push_back({"lstm.weight_hh", {H, 4 * H}});
    t.push_back({"lstm.bias_ih", {4 * H}});
    t.push_back({"lstm.bias_hh", {4 * H}});
    t.push_back({"head.weight", {H}});
    t.push_back({"head.bias", {1}});
    return t;
}

std::vector<std::vector<float>> silero_weights(const SileroGeometry & g, uint32_t seed) {
    std::vector<std::vector<float>> out;
    // Each tensor's seed follows from its place in the list, so inserting a tensor changes the
    // values of those after it.
    uint32_t s = seed;
    for (const auto & t : silero_tensors(g)) {
        int64_t n = 1;
        for (int64_t e : t.ne) n *= e;
        // Fan-in scaling keeps activations near 1 through the layers.
        float scale = 0.3f;
        if (t.ne.size() >= 2) {
            const bool conv = t.name.find("conv") != std::string::npos;
            // A convolution's fan-in is ne[0] * ne[1], an LSTM matrix's is ne[0]: for the tiny
            // geometry enc.0 gets 1.5 / sqrt(3 * 9) = 0.289 and lstm.weight_ih 1.5 / sqrt(8) =
            // 0.530.
            scale = 1.5f / std::sqrt(static_cast<float>(t.ne[0] * (conv ? t.ne[1] : 1)));
        }
        if (t.name == "frontend.stft_basis") scale = 0.5f;
        if (t.name == "head.weight") scale = 2.0f;
        out.push_back(random_floats(static_cast<size_t>(n), s++, scale));
    }
    return out;
}

GgufFixture silero_gguf(const SileroGeometry & g, const std::vector<std::vector<float>> & weights,
                        const std::vector<std::string> & left_out) {
    GgufFixture f;
    f.str("general.architecture", "silero_vad")
        .u32("stt.frontend.sample_rate", g.sample_rate)
        .u32("stt.frontend.n_fft", g.n_fft)
        .u32("stt.frontend.hop_length", g.hop)
        .u32("stt.vad.frame_samples", g.frame)
        .u32("stt.silero_vad.context_samples", g.context)
        .u32("stt.silero_vad.reflect_pad", g.reflect)
        .u32("stt.silero_vad.lstm_hidden", g.hidden)
        .i32s("stt.silero_vad.encoder_channels", g.channels)
        .i32s("stt.silero_vad.encoder_strides", g.strides);
    const auto tensors = silero_tensors(g);
    for (size_t i = 0; i < tensors.size(); ++i) {
        // The index still moves past a left-out tensor, so the names and weights after it stay
        // paired.
        if (std::find(left_out.begin(), left_out.end(), tensors[i].name) != left_out.end()) continue;
        f.tensor(tensors[i].name, GGML_TYPE_F32, tensors[i].ne, weights.at(i));
    }
    return f;
}

SileroBin SileroBin::from(const std::vector<std::vector<float>> & weights, uint32_t type) {
    // Catalogue order: basis, (conv weight, bias) x 4, ih, hh, bias ih, bias hh, head w, head b.
    struct Row {
        const char * name;
        std::vector<int32_t> dims;
        size_t catalogue;
    };
    // The basis is last in this table but first in the catalogue, hence index 0. The head bias has
    // no dims yet carries one value.
    const Row rows[] = {
        {"_model.encoder.0.reparam_conv.weight", {3, 129, 128}, 1},
        {"_model.encoder.0.reparam_conv.bias", {128}, 2},
        {"_model.encoder.1.reparam_conv.weight", {3, 128, 64}, 3},
        {"_model.encoder.1.reparam_conv.bias", {64}, 4},
        {"_model.encoder.2.reparam_conv.weight", {3, 64, 64}, 5},
        {"_model.encoder.2.reparam_conv.bias", {64}, 6},
        {"_model.encoder.3.reparam_conv.weight", {3, 64, 128}, 7},
        {"_model.encoder.3.reparam_conv.bias", {128}, 8},
        {"_model.decoder.rnn.weight_ih", {128, 512}, 9},
        {"_model.decoder.rnn.weight_hh", {128, 512}, 10},
        {"_model.decoder.rnn.bias_ih", {512}, 11},
        {"_model.decoder.rnn.bias_hh", {512}, 12},
        {"_model.decoder.decoder.2.weight", {128}, 13},
        {"_model.decoder.decoder.2.bias", {}, 14},
        {"_model.stft.forward_basis_buffer", {256, 1, 258}, 0},
    };
    SileroBin b;
    for (const Row & r : rows) {
        b.records.push_back({r.name, type, r.dims, weights.at(r.catalogue)});
    }
    return b;
}

namespace {

// Low byte first whatever the host's byte order: 10 becomes 0A 00 00 00.
void put_u32(std::string & s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string SileroBin::bytes() const {
    std::string s;
    put_u32(s, 0x67676D6Cu);
    put_u32(s, 10);
    s += "silero-16k";
    for (uint32_t v : version) put_u32(s, v);
    for (uint32_t v : hparams) put_u32(s, v);
    for (const BinRecord & r : records) {
        put_u32(s, r.n_dims());
        put_u32(s, static_cast<uint32_t>(r.name.size()));
        put_u32(s, r.type);
        for (int32_t d : r.dims) put_u32(s, static_cast<uint32_t>(d));
        s += r.name;
        for (float v : r.values) {
            // A type other than 1 is written as four-byte floats, so a record with an unknown type
            // still has a payload of regular length.
            if (r.type == 1) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                uint16_t bits;
                std::memcpy(&bits, &h, sizeof bits);
                s.push_back(static_cast<char>(bits & 0xFF));
                s.push_back(static_cast<char>(bits >> 8));
            } else {
                uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                put_u32(s, bits);
            }
        }
    }
    return s + trailing;
}

std::string SileroBin::write(const std::string & path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    // A file that could not be opened ends up here as well, because the stream stays failed
    // through the write.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::vector<float> half_rounded(const std::vector<float> & v) {
    std::vector<float> out(v.size());
    // A value that half precision holds exactly comes back unchanged, so rounding twice equals
    // rounding once.
    for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v[i]));
    return out;
}

}  // namespace vocrit::testing
