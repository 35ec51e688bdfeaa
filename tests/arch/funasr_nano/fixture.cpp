/*
 * Builds a small but complete funasr_nano model in memory: metadata keys first, then seeded random
 * tensors. Keys and tensor shapes are both computed from the struct's members, so changing a
 * member moves the two together and the model stays consistent. The hook for extra keys runs after
 * the standard keys and changes metadata alone, which is how a test makes a key contradict the
 * tensors. The vocabulary feeds the tokenizer keys, the vocab_size key and the embedding shape, so
 * all three agree.
 */
#include "arch/funasr_nano/fixture.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vocrit::testing {

// 256 single-byte pieces, "hi" and the seven listed pieces make a vocabulary of 264.
std::vector<std::string> TinyFunAsrNano::pieces() const {
    return byte_level_pieces({"hi"}, {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "la", "<|endoftext|>"});
}

GgufFixture TinyFunAsrNano::fixture() const {
    GgufFixture f;
    // Keys written through k are checked against omitted_keys, so the calls below need no
    // conditions of their own.
    OmittableKeys k(f, omitted_keys);
    auto u32 = [&](const std::string & key, uint32_t v) { k.u32(key, v); };
    auto str = [&](const std::string & key, const std::string & v) { k.str(key, v); };
    auto f32 = [&](const std::string & key, float v) { k.f32(key, v); };
    auto boolean = [&](const std::string & key, bool v) { k.boolean(key, v); };
    str("general.architecture", "funasr_nano");
    const std::vector<std::string> p = pieces();
    // The one merge joins "l" and "a" into "la", which is in the vocabulary.
    byte_level_tokenizer(k, p, {"l a"});
    u32("tokenizer.ggml.eos_token_id", (uint32_t) id_of("<|endoftext|>"));
    const std::string e = "stt.funasr_nano.encoder.";
    // Counts the projecting block too: 3 means encoders0.0 plus encoders.0 and encoders.1.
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
    // 2 heads × 8 = 16, which must equal the decoder's hidden size because adaptor output sits in
    // the decoder's input.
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
    qwen_decoder_size_keys(k, d, *this);
    u32(d + "vocab_size", (uint32_t) p.size());
    u32(d + "max_position_embeddings", max_positions);
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    // The embedding doubles as the output head, so no separate head tensor is written below.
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
    // Runs on f directly, past the omission list. The test for an empty hook is needed because
    // calling an empty std::function throws.
    if (extra_keys) extra_keys(f);

    SeededTensors t(f, seed, omitted_tensors, replaced);
    // Just the weight matrices take the configurable type; biases, norms and the fsmn kernels stay
    // F32.
    const ggml_type M = matrix_type;
    const ggml_type F = GGML_TYPE_F32;
    const int64_t D = d_model;
    // Shapes list the input width first. The attention norm and the joint qkv matrix follow the
    // incoming width, everything after them is D wide, so one lambda serves both the projecting
    // block (24 to 8) and the plain ones (8 to 8).
    auto enc_block = [&](const std::string & pre, int64_t in) {
        t(pre + ".norm_attn.weight", F, {in});
        t(pre + ".norm_attn.bias", F, {in});
        t(pre + ".attn.qkv.weight", M, {in, 3 * D});
        t(pre + ".attn.qkv.bias", F, {3 * D});
        t(pre + ".attn.out.weight", M, {D, D});
        t(pre + ".attn.out.bias", F, {D});
        // One kernel per channel, a depthwise convolution: {3, 1, 8} at the default sizes.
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
        // The adaptor keeps q, k and v as separate square matrices, unlike the encoder's joint
        // qkv.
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
    const int64_t H = hidden;
    // GGML_TYPE_COUNT is not a real tensor type, so it can stand for "not set".
    t("dec.token_embd.weight", embd_type == GGML_TYPE_COUNT ? M : embd_type, {H, (int64_t) p.size()});
    qwen_decoder_blocks(t, "dec.layers.", {dec_layers, hidden, dec_heads, kv_heads, head_dim, intermediate}, M);
    t("dec.output_norm.weight", F, {H});
    return f;
}

}  // namespace vocrit::testing
