#include "arch/funasr_nano/fixture.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "text/byte_map.h"

namespace vocrit::testing {

TinyFunAsrNano & TinyFunAsrNano::omit_key(const std::string & key) {
    omitted_keys.insert(key);
    return *this;
}

TinyFunAsrNano & TinyFunAsrNano::omit_tensor(const std::string & name) {
    omitted_tensors.insert(name);
    return *this;
}

TinyFunAsrNano & TinyFunAsrNano::set_values(const std::string & name, const std::vector<float> & values) {
    replaced.emplace_back(name, values);
    return *this;
}

namespace {

// Blocks that add nothing to the residual stream: the decoder's last hidden state is the
// embedding of its input token.
void silence_blocks(TinyFunAsrNano & m) {
    m.set_values("dec.output_norm.weight", std::vector<float>((size_t) m.hidden, 1.0f));
    for (int i = 0; i < m.dec_layers; ++i) {
        m.set_values("dec.layers." + std::to_string(i) + ".attn.o.weight",
                     std::vector<float>((size_t) m.dec_heads * m.head_dim * m.hidden, 0.0f));
        m.set_values("dec.layers." + std::to_string(i) + ".ffn.down.weight",
                     std::vector<float>((size_t) m.intermediate * m.hidden, 0.0f));
    }
}

}  // namespace

TinyFunAsrNano & TinyFunAsrNano::script_hi() {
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

TinyFunAsrNano & TinyFunAsrNano::script_piece(const std::string & piece) {
    const int target = id_of(piece);
    std::vector<float> emb((size_t) vocab() * hidden, 0.25f);
    for (int j = 0; j < hidden; ++j) emb[(size_t) target * hidden + j] = 0.5f;
    set_values("dec.token_embd.weight", emb);
    silence_blocks(*this);
    return *this;
}

std::vector<std::string> TinyFunAsrNano::pieces() const {
    std::vector<std::string> p;
    p.push_back("hi");
    for (int b = 0; b < 256; ++b) p.push_back(unicode::byte_map().utf8[b]);
    for (const char * s : {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "la"}) p.push_back(s);
    p.push_back("<|endoftext|>");
    return p;
}

int TinyFunAsrNano::id_of(const std::string & piece) const {
    const std::vector<std::string> p = pieces();
    const auto it = std::find(p.begin(), p.end(), piece);
    if (it == p.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<int>(it - p.begin());
}

GgufFixture TinyFunAsrNano::fixture() const {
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
    auto boolean = [&](const std::string & k, bool v) {
        if (keep(k)) f.boolean(k, v);
    };
    str("general.architecture", "funasr_nano");
    const std::vector<std::string> p = pieces();
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && p[i][0] == '<' && p[i].back() == '>') types[i] = 3;
    }
    str("tokenizer.ggml.model", "gpt2");
    if (keep("tokenizer.ggml.tokens")) f.strs("tokenizer.ggml.tokens", p);
    f.i32s("tokenizer.ggml.token_type", types);
    f.strs("tokenizer.ggml.merges", {"l a"});
    u32("tokenizer.ggml.eos_token_id", (uint32_t) id_of("<|endoftext|>"));
    const std::string e = "stt.funasr_nano.encoder.";
    u32(e + "n_blocks", n_blocks);
    u32(e + "tp_blocks", tp_blocks);
    u32(e + "d_model", d_model);
    u32(e + "d_input", d_input());
    u32(e + "n_heads", enc_heads);
    u32(e + "d_ff", d_ff);
    u32(e + "kernel_size", kernel);
    u32(e + "sanm_shift", 0);
    str(e + "attention_type", "sanm");
    boolean(e + "normalize_before", true);
    const std::string a = "stt.funasr_nano.adaptor.";
    u32(a + "n_blocks", ad_blocks);
    u32(a + "encoder_dim", d_model);
    u32(a + "llm_dim", ad_heads * ad_d_head);
    u32(a + "pre_ffn_dim", pre_ffn);
    u32(a + "block_ffn_dim", block_ffn);
    u32(a + "n_heads", ad_heads);
    u32(a + "d_head", ad_d_head);
    f32(a + "layer_norm_eps", 1e-5f);
    str(a + "activation", "relu");
    u32(a + "downsample_rate", 1);
    boolean(a + "use_low_frame_rate", low_frame_rate);
    const std::string d = "stt.funasr_nano.decoder.";
    u32(d + "n_layers", dec_layers);
    u32(d + "hidden_size", hidden);
    u32(d + "intermediate_size", intermediate);
    u32(d + "n_heads", dec_heads);
    u32(d + "n_kv_heads", kv_heads);
    u32(d + "head_dim", head_dim);
    u32(d + "vocab_size", (uint32_t) p.size());
    u32(d + "max_position_embeddings", max_positions);
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    boolean(d + "tie_word_embeddings", true);
    str(d + "activation", "silu");
    str("stt.frontend.type", "kaldi_fbank_lfr");
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hamming");
    str("stt.frontend.normalize", "none");
    str("stt.frontend.fbank_style", "kaldi_htk");
    f32("stt.frontend.dither", 0.0f);
    boolean("stt.frontend.upscale_samples", true);
    boolean("stt.frontend.snip_edges", true);
    u32("stt.frontend.lfr_m", lfr_m);
    u32("stt.frontend.lfr_n", lfr_n);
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
    const int64_t D = d_model;
    auto enc_block = [&](const std::string & pre, int64_t in) {
        t(pre + ".norm_attn.weight", F, {in});
        t(pre + ".norm_attn.bias", F, {in});
        t(pre + ".attn.qkv.weight", M, {in, 3 * D});
        t(pre + ".attn.qkv.bias", F, {3 * D});
        t(pre + ".attn.out.weight", M, {D, D});
        t(pre + ".attn.out.bias", F, {D});
        t(pre + ".attn.fsmn.weight", F, {kernel, 1, D});
        t(pre + ".norm_ffn.weight", F, {D});
        t(pre + ".norm_ffn.bias", F, {D});
        t(pre + ".ffn.fc1.weight", M, {D, d_ff});
        t(pre + ".ffn.fc1.bias", F, {d_ff});
        t(pre + ".ffn.fc2.weight", M, {d_ff, D});
        t(pre + ".ffn.fc2.bias", F, {D});
    };
    enc_block("enc.encoders0.0", d_input());
    for (int i = 0; i < n_blocks - 1; ++i) enc_block("enc.encoders." + std::to_string(i), D);
    t("enc.after_norm.weight", F, {D});
    t("enc.after_norm.bias", F, {D});
    for (int i = 0; i < tp_blocks; ++i) enc_block("enc.tp_encoders." + std::to_string(i), D);
    t("enc.tp_norm.weight", F, {D});
    t("enc.tp_norm.bias", F, {D});
    const int64_t L = (int64_t) ad_heads * ad_d_head;
    t("adaptor.linear1.weight", M, {D, pre_ffn});
    t("adaptor.linear1.bias", F, {pre_ffn});
    t("adaptor.linear2.weight", M, {pre_ffn, L});
    t("adaptor.linear2.bias", F, {L});
    for (int i = 0; i < ad_blocks; ++i) {
        const std::string pre = "adaptor.blocks." + std::to_string(i);
        t(pre + ".norm_attn.weight", F, {L});
        t(pre + ".norm_attn.bias", F, {L});
        for (const char * x : {"q", "k", "v", "out"}) {
            t(pre + ".attn." + x + ".weight", M, {L, L});
            t(pre + ".attn." + x + ".bias", F, {L});
        }
        t(pre + ".norm_ffn.weight", F, {L});
        t(pre + ".norm_ffn.bias", F, {L});
        t(pre + ".ffn.fc1.weight", M, {L, block_ffn});
        t(pre + ".ffn.fc1.bias", F, {block_ffn});
        t(pre + ".ffn.fc2.weight", M, {block_ffn, L});
        t(pre + ".ffn.fc2.bias", F, {L});
    }
    const int64_t H = hidden, Q = (int64_t) dec_heads * head_dim, KV = (int64_t) kv_heads * head_dim;
    t("dec.token_embd.weight", embd_type == GGML_TYPE_COUNT ? M : embd_type, {H, (int64_t) p.size()});
    for (int i = 0; i < dec_layers; ++i) {
        const std::string pre = "dec.layers." + std::to_string(i);
        t(pre + ".norm_attn.weight", F, {H});
        t(pre + ".norm_ffn.weight", F, {H});
        t(pre + ".attn.q.weight", M, {H, Q});
        t(pre + ".attn.k.weight", M, {H, KV});
        t(pre + ".attn.v.weight", M, {H, KV});
        t(pre + ".attn.o.weight", M, {Q, H});
        t(pre + ".attn.q_norm.weight", F, {head_dim});
        t(pre + ".attn.k_norm.weight", F, {head_dim});
        t(pre + ".ffn.gate.weight", M, {H, intermediate});
        t(pre + ".ffn.up.weight", M, {H, intermediate});
        t(pre + ".ffn.down.weight", M, {intermediate, H});
    }
    t("dec.output_norm.weight", F, {H});
    return f;
}

std::string TinyFunAsrNano::write(const std::string & path) const { return fixture().write(path); }

}  // namespace vocrit::testing
