#include "arch/qwen3_asr/fixture.h"

#include <algorithm>
#include <stdexcept>

#include "text/byte_map.h"

namespace vocrit::testing {
namespace {

int after_cnn(int n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

}  // namespace

TinyQwen3 & TinyQwen3::omit_key(const std::string & key) {
    omitted_keys.insert(key);
    return *this;
}

TinyQwen3 & TinyQwen3::omit_tensor(const std::string & name) {
    omitted_tensors.insert(name);
    return *this;
}

TinyQwen3 & TinyQwen3::set_values(const std::string & name, const std::vector<float> & values) {
    replaced.emplace_back(name, values);
    return *this;
}

namespace {

// Blocks that add nothing to the residual stream: the decoder's last hidden state is the
// embedding of its input token.
void silence_blocks(TinyQwen3 & m) {
    m.set_values("dec.output_norm.weight", std::vector<float>((size_t) m.hidden, 1.0f));
    for (int i = 0; i < m.dec_layers; ++i) {
        m.set_values("dec.blocks." + std::to_string(i) + ".attn.o.weight",
                     std::vector<float>((size_t) m.dec_heads * m.head_dim * m.hidden, 0.0f));
        m.set_values("dec.blocks." + std::to_string(i) + ".ffn.down.weight",
                     std::vector<float>((size_t) m.intermediate * m.hidden, 0.0f));
    }
}

}  // namespace

TinyQwen3 & TinyQwen3::script_hi() {
    std::vector<float> emb((size_t) vocab() * hidden, 0.0f);
    auto row = [&](const std::string & p) { return emb.begin() + (ptrdiff_t) id_of(p) * hidden; };
    row("\xC4\x8A")[0] = 1.0f;  // line feed: e0
    row("hi")[0] = 2.0f;        // hi: 2 e0 + e1, closest to the line feed
    row("hi")[1] = 1.0f;
    row("<|endoftext|>")[1] = 10.0f;  // end: 10 e1, closest to hi
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

TinyQwen3 & TinyQwen3::script_piece(const std::string & piece) {
    const int V = vocab();
    const int target = id_of(piece);
    std::vector<float> emb((size_t) V * hidden, 0.25f);
    for (int j = 0; j < hidden; ++j) emb[(size_t) target * hidden + j] = 0.5f;
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

std::vector<std::string> TinyQwen3::pieces() const {
    std::vector<std::string> p;
    p.push_back("hi");
    for (int b = 0; b < 256; ++b) p.push_back(unicode::byte_map().utf8[b]);
    for (const char * s : {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<|audio_start|>",
                           "<|audio_end|>", "<|audio_pad|>", "<asr_text>", "la"}) {
        p.push_back(s);
    }
    p.push_back("<|endoftext|>");
    return p;
}

int TinyQwen3::id_of(const std::string & piece) const {
    const std::vector<std::string> p = pieces();
    const auto it = std::find(p.begin(), p.end(), piece);
    if (it == p.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<int>(it - p.begin());
}

GgufFixture TinyQwen3::fixture() const {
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
    str("general.architecture", "qwen3_asr");
    const std::vector<std::string> p = pieces();
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && p[i][0] == '<' && p[i].back() == '>') types[i] = 3;
    }
    str("tokenizer.ggml.model", "gpt2");
    if (keep("tokenizer.ggml.tokens")) f.strs("tokenizer.ggml.tokens", p);
    f.i32s("tokenizer.ggml.token_type", types);
    if (merges) f.strs("tokenizer.ggml.merges", {"l a"});
    u32("tokenizer.ggml.eos_token_id", (uint32_t) id_of("<|endoftext|>"));
    const std::string e = "stt.qwen3_asr.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "ffn_dim", enc_ffn);
    u32(e + "num_mel_bins", mels);
    u32(e + "downsample_hidden", down_hidden);
    u32(e + "output_dim", hidden);
    u32(e + "max_source_positions", 1500);
    u32(e + "n_window", n_window);
    u32(e + "n_window_infer", 400);
    u32(e + "conv_chunksize", 500);
    str(e + "activation", "gelu");
    const std::string d = "stt.qwen3_asr.decoder.";
    u32(d + "n_layers", dec_layers);
    u32(d + "hidden_size", hidden);
    u32(d + "intermediate_size", intermediate);
    u32(d + "n_heads", dec_heads);
    u32(d + "n_kv_heads", kv_heads);
    u32(d + "head_dim", head_dim);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    const int half = head_dim / 2;
    u32(d + "rope_mrope_section_t", half - 2 * (half / 4));
    u32(d + "rope_mrope_section_h", half / 4);
    u32(d + "rope_mrope_section_w", half / 4);
    u32(d + "max_position_embeddings", max_positions);
    u32(d + "vocab_size", (uint32_t) p.size());
    u32("stt.qwen3_asr.audio_token_id", (uint32_t) id_of("<|audio_pad|>"));
    u32("stt.qwen3_asr.audio_start_token_id", (uint32_t) id_of("<|audio_start|>"));
    u32("stt.qwen3_asr.audio_end_token_id", (uint32_t) id_of("<|audio_end|>"));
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
    if (extra_keys) extra_keys(f);

    uint32_t s = seed;
    auto t = [&](const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
        if (omitted_tensors.count(name)) return;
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
    const int64_t C = down_hidden, D = d_model;
    t("enc.conv.0.weight", F, {3, 3, 1, C});
    t("enc.conv.0.bias", F, {C});
    t("enc.conv.1.weight", F, {3, 3, C, C});
    t("enc.conv.1.bias", F, {C});
    t("enc.conv.2.weight", F, {3, 3, C, C});
    t("enc.conv.2.bias", F, {C});
    t("enc.conv_out.weight", M, {C * after_cnn(mels), D});
    char name[96];
    for (int i = 0; i < enc_layers; ++i) {
        auto n = [&](const char * suffix) {
            std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
            return std::string(name);
        };
        t(n("norm_attn.weight"), F, {D});
        t(n("norm_attn.bias"), F, {D});
        for (const char * a : {"q", "k", "v", "out"}) {
            t(n((std::string("attn.") + a + ".weight").c_str()), M, {D, D});
            t(n((std::string("attn.") + a + ".bias").c_str()), F, {D});
        }
        t(n("norm_ffn.weight"), F, {D});
        t(n("norm_ffn.bias"), F, {D});
        t(n("ffn.fc1.weight"), M, {D, enc_ffn});
        t(n("ffn.fc1.bias"), F, {enc_ffn});
        t(n("ffn.fc2.weight"), M, {enc_ffn, D});
        t(n("ffn.fc2.bias"), F, {D});
    }
    t("enc.ln_post.weight", F, {D});
    t("enc.ln_post.bias", F, {D});
    t("enc.proj1.weight", M, {D, D});
    t("enc.proj1.bias", F, {D});
    t("enc.proj2.weight", M, {D, hidden});
    t("enc.proj2.bias", F, {hidden});
    const int64_t H = hidden, Q = (int64_t) dec_heads * head_dim, KV = (int64_t) kv_heads * head_dim;
    t("dec.token_embd.weight", M, {H, (int64_t) p.size()});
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
        t(n("attn.q_norm.weight"), F, {head_dim});
        t(n("attn.k_norm.weight"), F, {head_dim});
        t(n("ffn.gate.weight"), M, {H, intermediate});
        t(n("ffn.up.weight"), M, {H, intermediate});
        t(n("ffn.down.weight"), M, {intermediate, H});
    }
    t("dec.output_norm.weight", F, {H});
    return f;
}

std::string TinyQwen3::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
