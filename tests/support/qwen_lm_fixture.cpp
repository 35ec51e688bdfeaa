/*
 * Puts the keys, tensors and embedding values of a tiny language model into a GgufFixture. Key
 * setters drop what the test omitted, and each tensor passes through SeededTensors, where the
 * test's edits are applied. Tensors without given values draw on one running seed, so the order of
 * the calls is part of the result.
 */
#include "support/qwen_lm_fixture.h"

namespace vocrit::testing {

void OmittableKeys::u32(const std::string & k, uint32_t v) {
    if (keep(k)) f_.u32(k, v);
}

void OmittableKeys::f32(const std::string & k, float v) {
    if (keep(k)) f_.f32(k, v);
}

void OmittableKeys::str(const std::string & k, const std::string & v) {
    if (keep(k)) f_.str(k, v);
}

void OmittableKeys::boolean(const std::string & k, bool v) {
    if (keep(k)) f_.boolean(k, v);
}

void OmittableKeys::i32s(const std::string & k, const std::vector<int32_t> & v) {
    if (keep(k)) f_.i32s(k, v);
}

void OmittableKeys::strs(const std::string & k, const std::vector<std::string> & v) {
    if (keep(k)) f_.strs(k, v);
}

void SeededTensors::operator()(const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
    // An omitted tensor takes no seed, and neither does a replaced one, so later tensors shift:
    // from seed 10, a, b, c get 11, 12, 13, but without b, c gets 12.
    if (omitted_.count(name)) return;
    if (retyped_) {
        for (const auto & [n, ty] : *retyped_) {
            if (n == name) type = ty;
        }
    }
    if (reshaped_) {
        // A reshape wins over a retype and over given values, because it returns before either
        // matters.
        for (const auto & [n, tn] : *reshaped_) {
            if (n == name) {
                f_.tensor(name, tn.first, tn.second, ++seed);
                return;
            }
        }
    }
    // The first entry for a name is used, so setting values twice keeps the earlier ones, written
    // in the retyped type if there is one.
    for (const auto & [n, v] : replaced_) {
        if (n == name) {
            f_.tensor(name, type, ne, v);
            return;
        }
    }
    f_.tensor(name, type, ne, ++seed);
}

void byte_level_tokenizer(OmittableKeys & k, const std::vector<std::string> & pieces,
                          const std::vector<std::string> & merges, bool bracketed_special) {
    std::vector<int32_t> types(pieces.size(), 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string & p = pieces[i];
        // The length test keeps a bare "<>" an ordinary piece.
        if (p.size() > 2 && ((p[0] == '<' && p.back() == '>') || (bracketed_special && p[0] == '[' && p.back() == ']'))) {
            types[i] = 3;
        }
    }
    k.str("tokenizer.ggml.model", "gpt2");
    k.strs("tokenizer.ggml.tokens", pieces);
    // Types and merges go straight to the fixture, so omitting these two keys has no effect.
    k.fixture().i32s("tokenizer.ggml.token_type", types);
    if (!merges.empty()) k.fixture().strs("tokenizer.ggml.merges", merges);
}

void whisper_mel_frontend(OmittableKeys & k, int mels) {
    k.str("stt.frontend.type", "mel");
    k.u32("stt.frontend.num_mels", mels);
    k.u32("stt.frontend.sample_rate", 16000);
    k.u32("stt.frontend.n_fft", 400);
    k.u32("stt.frontend.win_length", 400);
    k.u32("stt.frontend.hop_length", 160);
    k.str("stt.frontend.window", "hann_periodic");
    k.str("stt.frontend.normalize", "global");
    k.f32("stt.frontend.dither", 0.0f);
    k.f32("stt.frontend.pre_emphasis", 0.0f);
    k.f32("stt.frontend.f_min", 0.0f);
    k.f32("stt.frontend.f_max", 8000.0f);
}

void qwen_decoder_blocks(SeededTensors & t, const std::string & prefix, const QwenDecoderDims & d, ggml_type M,
                         bool qk_norm) {
    const ggml_type F = GGML_TYPE_F32;
    // With 4 heads, 2 key-value heads and head_dim 8, Q is 32 and KV is 16; Q need not equal H,
    // since attn.o maps it back.
    const int64_t H = d.hidden, Q = (int64_t) d.heads * d.head_dim, KV = (int64_t) d.kv_heads * d.head_dim;
    const int64_t I = d.intermediate;
    for (int i = 0; i < d.layers; ++i) {
        const std::string b = prefix + std::to_string(i) + ".";
        t(b + "norm_attn.weight", F, {H});
        t(b + "norm_ffn.weight", F, {H});
        t(b + "attn.q.weight", M, {H, Q});
        t(b + "attn.k.weight", M, {H, KV});
        t(b + "attn.v.weight", M, {H, KV});
        t(b + "attn.o.weight", M, {Q, H});
        if (qk_norm) {
            t(b + "attn.q_norm.weight", F, {d.head_dim});
            t(b + "attn.k_norm.weight", F, {d.head_dim});
        }
        t(b + "ffn.gate.weight", M, {H, I});
        t(b + "ffn.up.weight", M, {H, I});
        t(b + "ffn.down.weight", M, {I, H});
    }
}

std::vector<float> steer_to_piece(int vocab, int hidden, int target) {
    std::vector<float> emb((size_t) vocab * hidden, 0.25f);
    // With hidden 4, an ordinary input scores 0.25 against ordinary rows and 0.5 against the
    // target; the target as input scores 0.5 and 1.
    std::fill_n(emb.begin() + (ptrdiff_t) target * hidden, hidden, 0.5f);
    return emb;
}

std::vector<float> steer_to_hi(int vocab, int hidden, const std::vector<int> & starts, int hi, int end) {
    std::vector<float> emb((size_t) vocab * hidden, 0.0f);
    auto row = [&](int id) { return emb.begin() + (ptrdiff_t) id * hidden; };
    // Needs hidden of at least 2. As dot products, a start scores 1 with itself, 2 with hi and 0
    // with end; hi scores 2, 5 and 10.
    for (int s : starts) row(s)[0] = 1.0f;
    row(hi)[0] = 2.0f;
    row(hi)[1] = 1.0f;
    row(end)[1] = 10.0f;
    return emb;
}

}  // namespace vocrit::testing
