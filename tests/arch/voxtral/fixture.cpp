#include "arch/voxtral/fixture.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "text/byte_map.h"

namespace vocrit::testing {

TinyVoxtral & TinyVoxtral::omit_key(const std::string & key) {
    omitted_keys.insert(key);
    return *this;
}

TinyVoxtral & TinyVoxtral::omit_tensor(const std::string & name) {
    omitted_tensors.insert(name);
    return *this;
}

TinyVoxtral & TinyVoxtral::omit_piece(const std::string & piece) {
    omitted_pieces.insert(piece);
    return *this;
}

TinyVoxtral & TinyVoxtral::set_values(const std::string & name, const std::vector<float> & values) {
    replaced.emplace_back(name, values);
    return *this;
}

TinyVoxtral & TinyVoxtral::set_type(const std::string & name, ggml_type type) {
    retyped.emplace_back(name, type);
    return *this;
}

namespace {

// Blocks that add nothing to the residual stream: the last hidden state is the embedding of
// the input token.
void silence_blocks(TinyVoxtral & m) {
    m.set_values("dec.output_norm.weight", std::vector<float>((size_t) m.hidden, 1.0f));
    for (int i = 0; i < m.dec_layers; ++i) {
        m.set_values("dec.blocks." + std::to_string(i) + ".attn.o.weight",
                     std::vector<float>((size_t) m.dec_heads * m.head_dim * m.hidden, 0.0f));
        m.set_values("dec.blocks." + std::to_string(i) + ".ffn.down.weight",
                     std::vector<float>((size_t) m.intermediate * m.hidden, 0.0f));
    }
}

}  // namespace

TinyVoxtral & TinyVoxtral::script_hi() {
    std::vector<float> emb((size_t) vocab() * hidden, 0.0f);
    auto row = [&](const std::string & p) { return emb.begin() + (ptrdiff_t) id_of(p) * hidden; };
    row("[TRANSCRIBE]")[0] = 1.0f;  // e0
    row("[/INST]")[0] = 1.0f;       // e0
    row("hi")[0] = 2.0f;            // 2 e0 + e1: closest to e0
    row("hi")[1] = 1.0f;
    row("</s>")[1] = 10.0f;  // 10 e1: closest to hi
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output.weight", emb);
    silence_blocks(*this);
    return *this;
}

TinyVoxtral & TinyVoxtral::script_piece(const std::string & piece) {
    const int V = vocab();
    const int target = id_of(piece);
    std::vector<float> emb((size_t) V * hidden, 0.25f);
    for (int j = 0; j < hidden; ++j) emb[(size_t) target * hidden + j] = 0.5f;
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output.weight", emb);
    silence_blocks(*this);
    return *this;
}

std::vector<std::string> TinyVoxtral::pieces() const {
    std::vector<std::string> p;
    p.push_back("<s>");
    p.push_back("</s>");
    p.push_back("hi");
    for (int b = 0; b < 256; ++b) p.push_back(unicode::byte_map().utf8[b]);
    for (const char * s : {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]", "la"}) {
        if (omitted_pieces.count(s) == 0) p.push_back(s);
    }
    return p;
}

int TinyVoxtral::id_of(const std::string & piece) const {
    const std::vector<std::string> p = pieces();
    const auto it = std::find(p.begin(), p.end(), piece);
    if (it == p.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<int>(it - p.begin());
}

GgufFixture TinyVoxtral::fixture() const {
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
    str("general.architecture", "voxtral");
    const std::vector<std::string> p = pieces();
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && ((p[i][0] == '<' && p[i].back() == '>') || (p[i][0] == '[' && p[i].back() == ']'))) {
            types[i] = 3;
        }
    }
    str("tokenizer.ggml.model", "gpt2");
    if (keep("tokenizer.ggml.tokens")) f.strs("tokenizer.ggml.tokens", p);
    f.i32s("tokenizer.ggml.token_type", types);
    f.strs("tokenizer.ggml.merges", {"l a"});
    u32("tokenizer.ggml.bos_token_id", 0);
    u32("tokenizer.ggml.eos_token_id", 1);
    const std::string e = "stt.voxtral.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "head_dim", d_model / enc_heads);
    u32(e + "ffn_dim", enc_ffn);
    u32(e + "num_mel_bins", mels);
    u32(e + "max_source_positions", positions);
    str(e + "activation", "gelu");
    u32("stt.voxtral.projector.downsample_factor", downsample);
    u32("stt.voxtral.projector.input_dim", d_model * downsample);
    str("stt.voxtral.projector.hidden_act", "gelu");
    const std::string d = "stt.voxtral.decoder.";
    u32(d + "n_layers", dec_layers);
    u32(d + "hidden_size", hidden);
    u32(d + "intermediate_size", intermediate);
    u32(d + "n_heads", dec_heads);
    u32(d + "n_kv_heads", kv_heads);
    u32(d + "head_dim", head_dim);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-5f);
    f32(d + "rope_theta", 100000000.0f);
    u32(d + "max_position_embeddings", max_positions);
    u32(d + "vocab_size", (uint32_t) p.size());
    const auto audio = std::find(p.begin(), p.end(), "[AUDIO]");
    u32("stt.voxtral.audio_token_id", (uint32_t) (audio - p.begin()));
    str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hann_periodic");
    str("stt.frontend.normalize", "global");
    f32("stt.frontend.dither", 0.0f);
    f32("stt.frontend.pre_emphasis", 0.0f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    u32("stt.frontend.n_samples", chunk_samples);
    u32("stt.frontend.nb_max_frames", 2 * positions);
    if (extra_keys) extra_keys(f);

    uint32_t s = seed;
    auto t = [&](const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
        if (omitted_tensors.count(name)) return;
        for (const auto & [n, ty] : retyped) {
            if (n == name) type = ty;
        }
        for (const auto & [n, v] : replaced) {
            if (n == name) {
                f.tensor(name, type, ne, v);
                return;
            }
        }
        f.tensor(name, type, ne, ++s);
    };
    const ggml_type M = matrix_type;
    const ggml_type F = GGML_TYPE_F32;
    const int64_t D = d_model;
    t("enc.conv.0.weight", F, {3, mels, D});
    t("enc.conv.0.bias", F, {D});
    t("enc.conv.1.weight", F, {3, D, D});
    t("enc.conv.1.bias", F, {D});
    t("enc.pos_emb.weight", F, {D, positions});
    t("enc.ln_post.weight", F, {D});
    t("enc.ln_post.bias", F, {D});
    char name[96];
    for (int i = 0; i < enc_layers; ++i) {
        auto n = [&](const char * suffix) {
            std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
            return std::string(name);
        };
        t(n("norm_attn.weight"), F, {D});
        t(n("norm_attn.bias"), F, {D});
        t(n("attn.q.weight"), M, {D, D});
        t(n("attn.q.bias"), F, {D});
        t(n("attn.k.weight"), M, {D, D});
        t(n("attn.v.weight"), M, {D, D});
        t(n("attn.v.bias"), F, {D});
        t(n("attn.out.weight"), M, {D, D});
        t(n("attn.out.bias"), F, {D});
        t(n("norm_ffn.weight"), F, {D});
        t(n("norm_ffn.bias"), F, {D});
        t(n("ffn.fc1.weight"), M, {D, enc_ffn});
        t(n("ffn.fc1.bias"), F, {enc_ffn});
        t(n("ffn.fc2.weight"), M, {enc_ffn, D});
        t(n("ffn.fc2.bias"), F, {D});
    }
    const int64_t H = hidden, Q = (int64_t) dec_heads * head_dim, KV = (int64_t) kv_heads * head_dim;
    t("proj.linear_1.weight", M, {D * downsample, H});
    t("proj.linear_2.weight", M, {H, H});
    t("dec.token_embd.weight", M, {H, (int64_t) p.size()});
    t("dec.output.weight", M, {H, (int64_t) p.size()});
    for (int i = 0; i < dec_layers; ++i) {
        auto n = [&](const char * suffix) {
            std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, suffix);
            return std::string(name);
        };
        t(n("norm_attn.weight"), F, {H});
        t(n("norm_ffn.weight"), F, {H});
        t(n("attn.q.weight"), M, {H, Q});
        t(n("attn.k.weight"), M, {H, KV});
        t(n("attn.v.weight"), M, {H, KV});
        t(n("attn.o.weight"), M, {Q, H});
        t(n("ffn.gate.weight"), M, {H, intermediate});
        t(n("ffn.up.weight"), M, {H, intermediate});
        t(n("ffn.down.weight"), M, {intermediate, H});
    }
    t("dec.output_norm.weight", F, {H});
    return f;
}

std::string TinyVoxtral::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
