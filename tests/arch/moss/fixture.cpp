#include "arch/moss/fixture.h"

#include <algorithm>
#include <stdexcept>

#include "text/byte_map.h"

namespace vocrit::testing {

TinyMoss & TinyMoss::omit_key(const std::string & key) {
    omitted_keys.insert(key);
    return *this;
}

TinyMoss & TinyMoss::omit_tensor(const std::string & name) {
    omitted_tensors.insert(name);
    return *this;
}

TinyMoss & TinyMoss::set_values(const std::string & name, const std::vector<float> & values) {
    replaced.emplace_back(name, values);
    return *this;
}

namespace {

void silence_blocks(TinyMoss & m) {
    m.set_values("dec.output_norm.weight", std::vector<float>((size_t) m.hidden, 1.0f));
    for (int i = 0; i < m.dec_layers; ++i) {
        m.set_values("dec.blocks." + std::to_string(i) + ".attn.o.weight",
                     std::vector<float>((size_t) m.dec_heads * m.head_dim * m.hidden, 0.0f));
        m.set_values("dec.blocks." + std::to_string(i) + ".ffn.down.weight",
                     std::vector<float>((size_t) m.intermediate * m.hidden, 0.0f));
    }
}

}  // namespace

TinyMoss & TinyMoss::script_piece(const std::string & piece) {
    std::vector<float> emb((size_t) vocab() * hidden, 0.25f);
    std::fill_n(emb.begin() + (ptrdiff_t) id_of(piece) * hidden, hidden, 0.5f);
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

TinyMoss & TinyMoss::script_hi() {
    std::vector<float> emb((size_t) vocab() * hidden, 0.0f);
    auto row = [&](const std::string & p) { return emb.begin() + (ptrdiff_t) id_of(p) * hidden; };
    row("\xC4\x8A")[0] = 1.0f;
    row("hi")[0] = 2.0f;
    row("hi")[1] = 1.0f;
    row("<|endoftext|>")[1] = 10.0f;
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

std::vector<std::string> TinyMoss::pieces() const {
    std::vector<std::string> p = {"hi"};
    for (int b = 0; b < 256; ++b) p.push_back(unicode::byte_map().utf8[b]);
    for (const char * s : {"<|im_start|>", "<|im_end|>", "<|audio_pad|>", "<|endoftext|>"}) p.push_back(s);
    return p;
}

int TinyMoss::id_of(const std::string & piece) const {
    const std::vector<std::string> p = pieces();
    const auto it = std::find(p.begin(), p.end(), piece);
    if (it == p.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<int>(it - p.begin());
}

std::vector<int32_t> TinyMoss::ids_of_bytes(const std::string & text) const {
    std::vector<int32_t> out;
    for (unsigned char c : text) out.push_back(1 + c);
    return out;
}

std::vector<int32_t> TinyMoss::prefix() const { return {id_of("<|im_start|>"), 1 + 'u', 1 + '\n'}; }

std::vector<int32_t> TinyMoss::suffix() const {
    std::vector<int32_t> s = {id_of("<|im_end|>")};
    const std::vector<int32_t> body = ids_of_bytes(instruction);
    s.insert(s.end(), body.begin(), body.end());
    s.push_back(1 + '\n');
    return s;
}

GgufFixture TinyMoss::fixture() const {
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
    auto i32s = [&](const std::string & k, const std::vector<int32_t> & v) {
        if (keep(k)) f.i32s(k, v);
    };
    str("general.architecture", "moss");
    const std::vector<std::string> p = pieces();
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && p[i][0] == '<' && p[i].back() == '>') types[i] = 3;
    }
    str("tokenizer.ggml.model", "gpt2");
    f.strs("tokenizer.ggml.tokens", p);
    f.i32s("tokenizer.ggml.token_type", types);
    f.strs("tokenizer.ggml.merges", {"h i"});
    u32("tokenizer.ggml.eos_token_id", (uint32_t) id_of("<|endoftext|>"));
    const std::string e = "stt.moss.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "ffn_dim", enc_ffn);
    u32(e + "num_mel_bins", mels);
    u32(e + "max_source_positions", max_source_positions);
    str(e + "activation", "gelu");
    u32("stt.moss.adaptor.input_dim", hidden * merge);
    u32("stt.moss.audio_merge_size", merge);
    const std::string d = "stt.moss.decoder.";
    u32(d + "n_layers", dec_layers);
    u32(d + "hidden_size", hidden);
    u32(d + "intermediate_size", intermediate);
    u32(d + "n_heads", dec_heads);
    u32(d + "n_kv_heads", kv_heads);
    u32(d + "head_dim", head_dim);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    u32(d + "max_position_embeddings", max_positions);
    u32(d + "vocab_size", (uint32_t) p.size());
    u32("stt.moss.audio_token_id", (uint32_t) id_of("<|audio_pad|>"));
    f32("stt.moss.audio_tokens_per_second", tokens_per_second);
    u32("stt.moss.time_marker_every_seconds", marker_every);
    if (keep("stt.moss.enable_time_marker")) f.boolean("stt.moss.enable_time_marker", markers);
    i32s("stt.moss.prompt_prefix_tokens", prefix());
    i32s("stt.moss.prompt_suffix_tokens", suffix());
    i32s("stt.moss.digit_tokens", ids_of_bytes("0123456789"));
    if (!instruction.empty()) {
        str("stt.moss.prompt_instruction", instruction);
        i32s("stt.moss.prompt_instruction_head_tokens", {id_of("<|im_end|>")});
        i32s("stt.moss.prompt_instruction_tail_tokens", {1 + '\n'});
    }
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
    const ggml_type F = GGML_TYPE_F32;
    const int64_t D = d_model, H = hidden;
    t("enc.conv.0.weight", F, {3, mels, D});
    t("enc.conv.0.bias", F, {D});
    t("enc.conv.1.weight", F, {3, D, D});
    t("enc.conv.1.bias", F, {D});
    t("enc.pos_emb.weight", F, {D, max_source_positions});
    t("enc.final_norm.weight", F, {D});
    t("enc.final_norm.bias", F, {D});
    for (int i = 0; i < enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        t(b + "norm_attn.weight", F, {D});
        t(b + "norm_attn.bias", F, {D});
        t(b + "attn.q.weight", F, {D, D});
        t(b + "attn.q.bias", F, {D});
        t(b + "attn.k.weight", F, {D, D});
        t(b + "attn.v.weight", F, {D, D});
        t(b + "attn.v.bias", F, {D});
        t(b + "attn.out.weight", F, {D, D});
        t(b + "attn.out.bias", F, {D});
        t(b + "norm_ffn.weight", F, {D});
        t(b + "norm_ffn.bias", F, {D});
        t(b + "ffn.fc1.weight", F, {D, enc_ffn});
        t(b + "ffn.fc1.bias", F, {enc_ffn});
        t(b + "ffn.fc2.weight", F, {enc_ffn, D});
        t(b + "ffn.fc2.bias", F, {D});
    }
    t("adaptor.fc1.weight", F, {H * merge, H});
    t("adaptor.fc1.bias", F, {H});
    t("adaptor.fc2.weight", F, {H, H});
    t("adaptor.fc2.bias", F, {H});
    t("adaptor.norm_out.weight", F, {H});
    t("adaptor.norm_out.bias", F, {H});
    const int64_t Q = (int64_t) dec_heads * head_dim, KV = (int64_t) kv_heads * head_dim;
    t("dec.token_embd.weight", F, {H, (int64_t) p.size()});
    for (int i = 0; i < dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        t(b + "norm_attn.weight", F, {H});
        t(b + "norm_ffn.weight", F, {H});
        t(b + "attn.q.weight", F, {H, Q});
        t(b + "attn.k.weight", F, {H, KV});
        t(b + "attn.v.weight", F, {H, KV});
        t(b + "attn.o.weight", F, {Q, H});
        t(b + "attn.q_norm.weight", F, {head_dim});
        t(b + "attn.k_norm.weight", F, {head_dim});
        t(b + "ffn.gate.weight", F, {H, intermediate});
        t(b + "ffn.up.weight", F, {H, intermediate});
        t(b + "ffn.down.weight", F, {intermediate, H});
    }
    t("dec.output_norm.weight", F, {H});
    return f;
}

std::string TinyMoss::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
