/*
 * Builds a tiny moss GGUF from the fields of TinyMoss: fixture() writes the metadata keys first,
 * then the seeded tensors. Key values and tensor shapes come from the same fields, so changing a
 * field changes both together. The vocabulary from pieces() gives the ids that the prompt, digit
 * and special-token keys carry. Tests bend the result through the omitted keys and tensors, the
 * replaced tensors and the extra_keys hook.
 */
#include "arch/moss/fixture.h"

#include <algorithm>
#include <stdexcept>

namespace vocrit::testing {

std::vector<std::string> TinyMoss::pieces() const {
    return byte_level_pieces({"hi"}, {"<|im_start|>", "<|im_end|>", "<|audio_pad|>", "<|endoftext|>"});
}

std::vector<int32_t> TinyMoss::ids_of_bytes(const std::string & text) const {
    std::vector<int32_t> out;
    // A byte's id is its value plus one, so 'h' (104) becomes 105. The loop variable must be
    // unsigned: a byte above 127 read as a signed char would give a negative id.
    for (unsigned char c : text) out.push_back(1 + c);
    return out;
}

std::vector<int32_t> TinyMoss::prefix() const { return {id_of("<|im_start|>"), 1 + 'u', 1 + '\n'}; }

std::vector<int32_t> TinyMoss::suffix() const {
    std::vector<int32_t> s = {id_of("<|im_end|>")};
    // With "Transcribe." this gives 1 + 11 + 1 = 13 ids; an empty instruction leaves just the
    // marker and the line feed.
    const std::vector<int32_t> body = ids_of_bytes(instruction);
    s.insert(s.end(), body.begin(), body.end());
    s.push_back(1 + '\n');
    return s;
}

GgufFixture TinyMoss::fixture() const {
    GgufFixture f;
    OmittableKeys k(f, omitted_keys);
    auto u32 = [&](const std::string & key, uint32_t v) { k.u32(key, v); };
    auto str = [&](const std::string & key, const std::string & v) { k.str(key, v); };
    auto f32 = [&](const std::string & key, float v) { k.f32(key, v); };
    auto i32s = [&](const std::string & key, const std::vector<int32_t> & v) { k.i32s(key, v); };
    str("general.architecture", "moss");
    const std::vector<std::string> p = pieces();
    byte_level_tokenizer(k, p, {"h i"});
    u32("tokenizer.ggml.eos_token_id", (uint32_t) id_of("<|endoftext|>"));
    const std::string e = "stt.moss.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "ffn_dim", enc_ffn);
    u32(e + "num_mel_bins", mels);
    u32(e + "max_source_positions", max_source_positions);
    str(e + "activation", "gelu");
    // Counts on hidden being equal to d_model (both 16, so 32 here), since the adaptor reads merge
    // encoder frames side by side.
    u32("stt.moss.adaptor.input_dim", hidden * merge);
    u32("stt.moss.audio_merge_size", merge);
    const std::string d = "stt.moss.decoder.";
    qwen_decoder_size_keys(k, d, *this);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    u32(d + "max_position_embeddings", max_positions);
    // The same piece count sizes dec.token_embd.weight below.
    u32(d + "vocab_size", (uint32_t) p.size());
    u32("stt.moss.audio_token_id", (uint32_t) id_of("<|audio_pad|>"));
    f32("stt.moss.audio_tokens_per_second", tokens_per_second);
    u32("stt.moss.time_marker_every_seconds", marker_every);
    k.boolean("stt.moss.enable_time_marker", markers);
    i32s("stt.moss.prompt_prefix_tokens", prefix());
    i32s("stt.moss.prompt_suffix_tokens", suffix());
    // '0' is byte 48, so the digits get ids 49 to 58 in order.
    i32s("stt.moss.digit_tokens", ids_of_bytes("0123456789"));
    if (!instruction.empty()) {
        str("stt.moss.prompt_instruction", instruction);
        // Head, instruction bytes and tail joined must equal what suffix() returns; change them
        // together.
        i32s("stt.moss.prompt_instruction_head_tokens", {id_of("<|im_end|>")});
        i32s("stt.moss.prompt_instruction_tail_tokens", {1 + '\n'});
    }
    whisper_mel_frontend(k, mels);
    u32("stt.frontend.n_samples", chunk_samples);
    // Runs after the regular keys and gets the file itself, not the omitting wrapper.
    if (extra_keys) extra_keys(f);

    SeededTensors t(f, seed, omitted_tensors, replaced);
    const ggml_type F = GGML_TYPE_F32;
    const int64_t D = d_model, H = hidden;
    // Shapes are in ggml order, fastest dimension first: kernel 3, input channels, output
    // channels.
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
        // The key projection is the one attention projection without a bias.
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
    t("dec.token_embd.weight", F, {H, (int64_t) p.size()});
    // The sizes are positional, so their order matters.
    qwen_decoder_blocks(t, "dec.blocks.", {dec_layers, hidden, dec_heads, kv_heads, head_dim, intermediate}, F);
    t("dec.output_norm.weight", F, {H});
    return f;
}

}  // namespace vocrit::testing
