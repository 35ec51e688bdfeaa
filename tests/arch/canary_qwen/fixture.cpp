/*
 * Turns the sizes and edits held in a TinyCanaryQwen into a GGUF fixture of metadata keys and
 * seeded tensors. The vocabulary is built first, because its size and the places of two pieces in
 * it feed the token ids, the vocab_size key and the rows of the embedding. The setters only record
 * their edits, which take effect when fixture() runs, so they have to be called before it. The
 * tensor helper and the variance lambda work on one seed counter, so the order of the tensor calls
 * is part of what decides the weights.
 */
#include "arch/canary_qwen/fixture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocrit::testing {

// Pieces are matched by their exact text, so a name that is not in the vocabulary changes nothing.
TinyCanaryQwen & TinyCanaryQwen::omit_piece(const std::string & piece) {
    omitted_pieces.insert(piece);
    return *this;
}

// The extents follow ggml order, innermost first, like the lists in fixture().
TinyCanaryQwen & TinyCanaryQwen::reshape(const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
    reshaped.push_back({name, {type, ne}});
    return *this;
}

std::vector<std::string> TinyCanaryQwen::pieces() const {
    std::vector<std::string> p = byte_level_pieces(
        {"hi"}, {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|audio|>", "la", "<|endoftext|>"});
    // Erasing a piece moves the ids of those after it down by one, which is why fixture() looks
    // ids up by text and holds no constants.
    p.erase(std::remove_if(p.begin(), p.end(), [&](const std::string & s) { return omitted_pieces.count(s) > 0; }),
            p.end());
    return p;
}

GgufFixture TinyCanaryQwen::fixture() const {
    GgufFixture f;
    OmittableKeys k(f, omitted_keys);
    auto u32 = [&](const std::string & key, uint32_t v) { k.u32(key, v); };
    auto str = [&](const std::string & key, const std::string & v) { k.str(key, v); };
    auto f32 = [&](const std::string & key, float v) { k.f32(key, v); };
    auto boolean = [&](const std::string & key, bool v) { k.boolean(key, v); };
    str("general.architecture", "canary_qwen");
    const std::vector<std::string> p = pieces();
    byte_level_tokenizer(k, p, {"l a"});
    const auto eos = std::find(p.begin(), p.end(), std::string("<|endoftext|>"));
    // Without the end piece this key is not written at all, whereas the audio locator below is
    // still written, with id 0.
    if (eos != p.end()) u32("tokenizer.ggml.eos_token_id", (uint32_t) (eos - p.begin()));
    const std::string e = "stt.canary_qwen.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "d_ff", d_ff);
    u32(e + "conv_kernel", kernel);
    u32(e + "subsampling_factor", factor);
    u32(e + "subsampling_channels", sub_channels);
    u32(e + "pos_emb_max_len", 5000);
    u32("stt.canary_qwen.perception.output_dim", hidden);
    const auto loc = std::find(p.begin(), p.end(), std::string("<|audio|>"));
    u32("stt.canary_qwen.perception.audio_locator_id", loc != p.end() ? (uint32_t) (loc - p.begin()) : 0u);
    const std::string d = "stt.canary_qwen.decoder.";
    qwen_decoder_size_keys(k, d, *this);
    u32(d + "max_position_embeddings", max_positions);
    // Taken from the edited list, so the key still matches the embedding rows after omit_piece().
    u32(d + "vocab_size", (uint32_t) p.size());
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    // Tied embeddings mean the output head reuses dec.token_embd.weight, so no separate head
    // tensor is written below.
    boolean(d + "tie_word_embeddings", true);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.n_fft", 512);
    // At 16000 samples a second, 400 samples are a 25 ms window and the hop of 160 is 10 ms.
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f32("stt.frontend.pre_emphasis", 0.0f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    str("stt.frontend.pad_mode", "constant");
    str("stt.frontend.normalize", "per_feature");
    // The hook gets `f` itself and not `k`, so the keys it sets do not pass through omitted_keys.
    if (extra_keys) extra_keys(f);

    SeededTensors t(f, seed, omitted_tensors, replaced, nullptr, &reshaped);
    uint32_t & s = t.seed;
    // Running variances: positive.
    auto var = [&](const std::string & name, int64_t n) {
        // This lambda writes to `f` directly, so it has to honour the replacements itself. A
        // replacement returns early and so wins over an omission of the same name. The list given
        // must hold n values.
        for (const auto & [nm, v] : replaced) {
            if (nm == name) {
                f.tensor(name, GGML_TYPE_F32, {n}, v);
                return;
            }
        }
        std::vector<float> v((size_t) n);
        // The remainder runs through 0 to 4, so the values stay between 0.5 and 0.9. With s a
        // multiple of 5 they start 0.5, 0.7, 0.9, 0.6, 0.8. Batch normalization divides by the
        // root of the variance, so zero or negative values would spoil the output.
        for (int64_t i = 0; i < n; ++i) v[(size_t) i] = 0.5f + 0.1f * (float) ((i * 7 + s) % 5);
        // The counter moves before the omission test, so leaving a variance out does not shift the
        // seed for later tensors.
        ++s;
        if (!omitted_tensors.count(name)) f.tensor(name, GGML_TYPE_F32, {n}, v);
    };
    const ggml_type M = matrix_type;
    const ggml_type K = kernel_type;
    const ggml_type F = GGML_TYPE_F32;
    const int64_t S = sub_channels, D = d_model, FF = d_ff;
    t("enc.pre_encode.conv.0.weight", F, {3, 3, 1, S});
    t("enc.pre_encode.conv.0.bias", F, {S});
    t("enc.pre_encode.conv.2.weight", F, {3, 3, 1, S});
    t("enc.pre_encode.conv.2.bias", F, {S});
    t("enc.pre_encode.conv.3.weight", F, {1, 1, S, S});
    t("enc.pre_encode.conv.3.bias", F, {S});
    t("enc.pre_encode.conv.5.weight", F, {3, 3, 1, S});
    t("enc.pre_encode.conv.5.bias", F, {S});
    t("enc.pre_encode.conv.6.weight", F, {1, 1, S, S});
    t("enc.pre_encode.conv.6.bias", F, {S});
    // The input is the flattened channels times the Mel bands left after subsampling: 2 * (128 /
    // 8) = 32. The max() avoids a division by zero when a test sets the factor to 0.
    t("enc.pre_encode.out.weight", M, {S * (mels / std::max(factor, 1)), D});
    t("enc.pre_encode.out.bias", F, {D});
    for (int i = 0; i < enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i);
        t(b + ".norm_ff1.weight", F, {D});
        t(b + ".norm_ff1.bias", F, {D});
        t(b + ".ff1.linear1.weight", M, {D, FF});
        t(b + ".ff1.linear1.bias", F, {FF});
        t(b + ".ff1.linear2.weight", M, {FF, D});
        t(b + ".ff1.linear2.bias", F, {D});
        t(b + ".norm_attn.weight", F, {D});
        t(b + ".norm_attn.bias", F, {D});
        for (const char * x : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            t(b + ".attn." + x + ".weight", M, {D, D});
            t(b + ".attn." + x + ".bias", F, {D});
        }
        t(b + ".attn.linear_pos.weight", M, {D, D});
        // One bias vector per head: width 8 over 2 heads gives {4, 2}.
        t(b + ".attn.pos_bias_u", F, {D / enc_heads, enc_heads});
        t(b + ".attn.pos_bias_v", F, {D / enc_heads, enc_heads});
        t(b + ".norm_conv.weight", F, {D});
        t(b + ".norm_conv.bias", F, {D});
        // The output is twice the width because the gated linear unit that follows in a conformer
        // block halves it again.
        t(b + ".conv.pointwise1.weight", K, {1, D, 2 * D});
        t(b + ".conv.pointwise1.bias", F, {2 * D});
        t(b + ".conv.depthwise.weight", K, {kernel, 1, D});
        t(b + ".conv.depthwise.bias", F, {D});
        t(b + ".conv.pointwise2.weight", K, {1, D, D});
        t(b + ".conv.pointwise2.bias", F, {D});
        t(b + ".conv.bn.weight", F, {D});
        t(b + ".conv.bn.bias", F, {D});
        t(b + ".conv.bn.running_mean", F, {D});
        var(b + ".conv.bn.running_var", D);
        t(b + ".norm_ff2.weight", F, {D});
        t(b + ".norm_ff2.bias", F, {D});
        t(b + ".ff2.linear1.weight", M, {D, FF});
        t(b + ".ff2.linear1.bias", F, {FF});
        t(b + ".ff2.linear2.weight", M, {FF, D});
        t(b + ".ff2.linear2.bias", F, {D});
        t(b + ".norm_out.weight", F, {D});
        t(b + ".norm_out.bias", F, {D});
    }
    const int64_t E = hidden;
    // Maps the encoder width to the decoder width (8 to 16), so audio rows can stand among token
    // embeddings.
    t("enc.proj.weight", M, {D, E});
    t("enc.proj.bias", F, {E});
    t("dec.token_embd.weight", M, {E, (int64_t) p.size()});
    t("dec.output_norm.weight", F, {E});
    // The sizes are passed by position and are all integers, so swapping two of them would still
    // compile.
    qwen_decoder_blocks(t, "dec.blocks.", {dec_layers, hidden, dec_heads, kv_heads, head_dim, intermediate}, M);
    return f;
}

}  // namespace vocrit::testing
