/*
 * Builds a toy model file whose decoder output can be worked out in advance. The edit methods only
 * record omissions, type overrides and successors in the object, and fixture() reads them all when
 * it lays out the keys and then the tensors, so edits count only if made before fixture() or
 * write(). The `next` table is used twice: fixture() bakes it into the first decoder layer, and
 * expected_tokens() walks it directly. File and expectation therefore agree only while the table
 * stays unchanged between the two calls.
 */
#include "arch/voxtral_realtime/fixture.h"

#include <cmath>

#include "support/qwen_lm_fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing {

TinyVoxtralRealtime::TinyVoxtralRealtime() { loop_chain(); }

TinyVoxtralRealtime & TinyVoxtralRealtime::omit_key(const std::string & key) {
    omitted_keys.insert(key);
    return *this;
}

TinyVoxtralRealtime & TinyVoxtralRealtime::omit_tensor(const std::string & name) {
    omitted_tensors.insert(name);
    return *this;
}

TinyVoxtralRealtime & TinyVoxtralRealtime::tensor_type(const std::string & name, ggml_type type) {
    types[name] = type;
    return *this;
}

// Replaces the whole table, so successors set by hand before the call are lost. The ids are
// computed from pad_id at the moment of the call: with 32 the loop is 32, 34, 35, 36, 32. After
// changing pad_id, call this again, because the table still holds the old numbers.
TinyVoxtralRealtime & TinyVoxtralRealtime::loop_chain() {
    next.clear();
    next[pad_id] = hi();
    next[hi()] = there();
    next[there()] = friend_();
    next[friend_()] = pad_id;
    return *this;
}

TinyVoxtralRealtime & TinyVoxtralRealtime::ending_chain() {
    loop_chain();
    next[friend_()] = k_eos;
    return *this;
}

// Filler pieces are written first and the special ones over them, so each id has a text. The
// vocabulary must reach past friend_(), which is pad_id + 4: id 36 with the defaults, inside the
// 40 pieces.
std::vector<std::string> TinyVoxtralRealtime::pieces() const {
    std::vector<std::string> p((size_t) vocab);
    for (int i = 0; i < vocab; ++i) p[(size_t) i] = "x" + std::to_string(i);
    p[0] = "<unk>";
    p[1] = "<s>";
    p[2] = "</s>";
    p[(size_t) pad_id] = "[STREAMING_PAD]";
    p[(size_t) pad_id + 1] = "[STREAMING_WORD]";
    p[(size_t) hi()] = "hi";
    // The two bytes are U+0120 in UTF-8, which byte-level BPE vocabularies use for a leading
    // space.
    p[(size_t) there()] = "\xC4\xA0there";
    // The literal is split because "f" is a hexadecimal digit and would otherwise be read as part
    // of the \xA0 escape.
    p[(size_t) friend_()] = "\xC4\xA0" "friend";
    return p;
}

GgufFixture TinyVoxtralRealtime::fixture() const {
    GgufFixture f;
    OmittableKeys k(f, omitted_keys);
    auto u32 = [&](const std::string & key, uint32_t v) { k.u32(key, v); };
    auto f32 = [&](const std::string & key, float v) { k.f32(key, v); };
    auto str = [&](const std::string & key, const std::string & v) { k.str(key, v); };
    str("general.architecture", "voxtral_realtime");
    const std::vector<std::string> p = pieces();
    // GGUF token types: 1 is a normal piece, 2 the unknown piece and 3 a control piece, here the
    // sequence marks and the two streaming pieces.
    std::vector<int32_t> tt(p.size(), 1);
    tt[0] = 2;
    for (int id : {1, 2, pad_id, pad_id + 1}) tt[(size_t) id] = 3;
    str("tokenizer.ggml.model", "gpt2");
    k.strs("tokenizer.ggml.tokens", p);
    f.i32s("tokenizer.ggml.token_type", tt);
    u32("tokenizer.ggml.bos_token_id", k_bos);
    u32("tokenizer.ggml.eos_token_id", k_eos);

    const std::string a = "stt.voxtral_realtime.";
    u32(a + "encoder.n_layers", enc_layers);
    u32(a + "encoder.d_model", d_model);
    u32(a + "encoder.n_heads", enc_heads);
    u32(a + "encoder.n_kv_heads", enc_heads);
    u32(a + "encoder.head_dim", enc_head_dim);
    u32(a + "encoder.ffn_dim", enc_ffn);
    u32(a + "encoder.num_mel_bins", mels);
    u32(a + "encoder.max_position_embeddings", 8192);
    u32(a + "encoder.sliding_window", enc_window);
    f32(a + "encoder.rope_theta", 10000.0f);
    f32(a + "encoder.rms_norm_eps", 1e-5f);
    str(a + "encoder.hidden_act", "silu");
    u32(a + "projector.downsample_factor", downsample);
    u32(a + "projector.input_dim", d_model * downsample);
    str(a + "projector.hidden_act", "gelu");
    // Counted in Mel frames: the encoder halves the frame rate and the projector joins
    // `downsample` frames, giving 4 per token. At a hop of 16 samples that is 64 samples per audio
    // token.
    u32(a + "projector.audio_length_per_tok", 2 * downsample);
    qwen_decoder_size_keys(k, a + "decoder.", *this);
    str(a + "decoder.hidden_act", "silu");
    f32(a + "decoder.rms_norm_eps", 1e-5f);
    f32(a + "decoder.rope_theta", 1000000.0f);
    u32(a + "decoder.sliding_window", dec_window);
    u32(a + "decoder.max_position_embeddings", max_positions);
    u32(a + "decoder.vocab_size", vocab);
    u32(a + "time.default_num_delay_tokens", default_delay);
    f32(a + "time.embed_theta", 10000.0f);
    u32(a + "time.embed_dim", hidden);
    u32(a + "time.ada_hidden", ada_hidden);
    // With pad id 32 the key is absent, so such a file relies on the loader's own value; any other
    // id has to be stated.
    if (pad_id != 32) u32(a + "streaming_pad_token_id", pad_id);
    str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 64);
    u32("stt.frontend.win_length", 64);
    u32("stt.frontend.hop_length", 16);
    str("stt.frontend.window", "hann");
    str("stt.frontend.normalize", "global");
    f32("stt.frontend.global_log_mel_max", 1.5f);
    f32("stt.frontend.dither", 0.0f);
    f32("stt.frontend.pre_emphasis", 0.0f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    if (extra_keys) extra_keys(f);

    uint32_t s = seed;
    auto type_of = [&](const std::string & n, ggml_type def) {
        const auto it = types.find(n);
        return it != types.end() ? it->second : def;
    };
    // Each random tensor takes the next seed, so the weights depend on the order of these calls;
    // with seed 1 the first tensor uses 2. An omitted tensor returns before the increment, which
    // shifts the seeds of the random tensors after it.
    auto rnd = [&](const std::string & n, std::vector<int64_t> ne, float scale = 1.0f, ggml_type def = GGML_TYPE_F32) {
        if (omitted_tensors.count(n) != 0) return;
        size_t count = 1;
        for (int64_t e : ne) count *= (size_t) e;
        f.tensor(n, type_of(n, def), ne, random_floats(count, ++s, scale));
    };
    auto given = [&](const std::string & n, std::vector<int64_t> ne, const std::vector<float> & v) {
        if (omitted_tensors.count(n) == 0) f.tensor(n, type_of(n, GGML_TYPE_F32), ne, v);
    };
    auto ones = [&](const std::string & n, int64_t len) { given(n, {len}, std::vector<float>((size_t) len, 1.0f)); };
    const int64_t d = d_model, H = (int64_t) enc_heads * enc_head_dim, h = hidden;
    const int64_t Q = (int64_t) dec_heads * head_dim, K = (int64_t) kv_heads * head_dim, I = intermediate;
    rnd("enc.conv.0.weight", {3, mels, d}, 0.5f);
    rnd("enc.conv.0.bias", {d}, 0.1f);
    rnd("enc.conv.1.weight", {3, d, d}, 0.3f);
    rnd("enc.conv.1.bias", {d}, 0.1f);
    ones("enc.final_norm.weight", d);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        ones(b + "norm_attn.weight", d);
        rnd(b + "attn.q.weight", {d, H}, 0.5f);
        rnd(b + "attn.q.bias", {H}, 0.1f);
        rnd(b + "attn.k.weight", {d, H}, 0.5f);
        rnd(b + "attn.v.weight", {d, H}, 0.5f);
        rnd(b + "attn.v.bias", {H}, 0.1f);
        rnd(b + "attn.out.weight", {H, d}, 0.3f);
        rnd(b + "attn.out.bias", {d}, 0.1f);
        ones(b + "norm_ffn.weight", d);
        rnd(b + "ffn.gate.weight", {d, enc_ffn}, 0.5f);
        rnd(b + "ffn.up.weight", {d, enc_ffn}, 0.5f);
        rnd(b + "ffn.down.weight", {enc_ffn, d}, 0.3f);
        rnd(b + "ffn.down.bias", {d}, 0.1f);
    }
    rnd("proj.linear_1.weight", {d * downsample, h}, 0.3f);
    // The small scale keeps the audio rows weak beside the unit-length token embeddings, so random
    // audio cannot override the steering.
    rnd("proj.linear_2.weight", {h, h}, 0.01f);
    // Token j's embedding is the j-th unit vector.
    std::vector<float> emb((size_t) (h * vocab), 0.0f);
    // Token j gets a direction of its own only while j is below the width; 40 pieces fit in 48.
    for (int j = 0; j < vocab && j < h; ++j) emb[(size_t) j * h + j] = 1.0f;
    given("dec.token_embd.weight", {h, vocab}, emb);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        ones(b + "norm_attn.weight", h);
        ones(b + "norm_ffn.weight", h);
        rnd(b + "attn.q.weight", {h, Q});
        rnd(b + "attn.k.weight", {h, K});
        rnd(b + "attn.v.weight", {h, K});
        rnd(b + "attn.o.weight", {Q, h}, 0.001f);
        if (i == 0) {
            // Unit k fires for token k and moves the residual from token k to its successor.
            std::vector<float> gate((size_t) (h * I), 0.0f), down((size_t) (I * h), 0.0f);
            for (int k = 0; k < vocab && k < I && k < h; ++k) {
                gate[(size_t) k * h + k] = 1.0f;
                const auto it = next.find(k);
                const int n = it != next.end() ? it->second : pad_id;
                // Rows are outputs and columns are units. For "hi", k = 34 and n = 35: unit 34
                // adds to direction 35 and subtracts from direction 34. The 0.1 is enough because
                // RMS norm lifts a unit vector of width 48 to about 6.9, gate times up gives about
                // 48, and the resulting 4.8 outweighs the original 1. A token that succeeds itself
                // would cancel to zero.
                down[(size_t) n * I + k] += 0.1f;
                down[(size_t) k * I + k] -= 0.1f;
            }
            given(b + "ffn.gate.weight", {h, I}, gate);
            given(b + "ffn.up.weight", {h, I}, gate);
            given(b + "ffn.down.weight", {I, h}, down);
        } else {
            rnd(b + "ffn.gate.weight", {h, I});
            rnd(b + "ffn.up.weight", {h, I});
            rnd(b + "ffn.down.weight", {I, h}, 0.001f);
        }
        rnd(b + "ada.linear_1.weight", {h, ada_hidden});
        rnd(b + "ada.linear_2.weight", {ada_hidden, h}, 0.01f);
    }
    ones("dec.output_norm.weight", h);
    std::vector<float> inv((size_t) h / 2);
    // Falls from 1 at i = 0 through 0.01 at i = 12 for width 48.
    for (size_t i = 0; i < inv.size(); ++i) inv[i] = (float) std::pow(10000.0, -2.0 * (double) i / (double) h);
    given("dec.time_embed.inv_freq", {h / 2}, inv);
    return f;
}

std::string TinyVoxtralRealtime::write(const std::string & path) const { return fixture().write(path); }

// Follows the table one audio position at a time, starting after a prefill of 63 positions that
// yields the first token by itself. For n_audio = 66 the default loop gives 34, 35, 36, 32: one
// token plus three steps. A clip of 63 tokens or fewer still gives that first token.
std::vector<int> expected_tokens(const TinyVoxtralRealtime & m, int n_audio) {
    // The fallback to the pad has to match the one used for the feed-forward weights, or unlisted
    // tokens would diverge from the model.
    auto succ = [&](int t) {
        const auto it = m.next.find(t);
        return it != m.next.end() ? it->second : m.pad_id;
    };
    const int T = 63;
    std::vector<int> out;
    int cur = succ(m.pad_id);
    out.push_back(cur);
    int p = T;
    while (cur != TinyVoxtralRealtime::k_eos && p < n_audio) {
        const int t = succ(cur);
        // An end of sequence reached here is not part of the result; the loop condition covers the
        // case where it directly follows the pad and is already stored.
        if (t == TinyVoxtralRealtime::k_eos) break;
        out.push_back(t);
        cur = t;
        ++p;
    }
    return out;
}

}  // namespace vocrit::testing
