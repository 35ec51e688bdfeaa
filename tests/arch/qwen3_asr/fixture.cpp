/*
 * Assembles a toy GGUF model in memory from the fields of TinyQwen3. pieces() fixes the vocabulary
 * and with it the token ids; fixture() then writes the metadata keys first and the tensors second
 * into one shared GgufFixture. Sizes in the keys and extents of the tensors come from the same
 * fields, so changing a field keeps the two in step. Omission lists are handed to the key and
 * tensor writers, which lets a test drop a single entry by name.
 */
#include "arch/qwen3_asr/fixture.h"

#include <algorithm>
#include <cstdio>

namespace vocrit::testing {
namespace {

// Three halvings that round up, one per stride-2 convolution: 16 bands become 8, 4, then 2.
int after_cnn(int n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

}  // namespace

std::vector<std::string> TinyQwen3::pieces() const {
    // Order decides the ids, so moving a piece shifts others. "la" has to be present because it is
    // the product of the only merge rule, "l a", in fixture().
    return byte_level_pieces({"hi"}, {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<|audio_start|>",
                                      "<|audio_end|>", "<|audio_pad|>", "<asr_text>", "la", "<|endoftext|>"});
}

GgufFixture TinyQwen3::fixture() const {
    GgufFixture f;
    OmittableKeys k(f, omitted_keys);
    auto u32 = [&](const std::string & key, uint32_t v) { k.u32(key, v); };
    auto str = [&](const std::string & key, const std::string & v) { k.str(key, v); };
    auto f32 = [&](const std::string & key, float v) { k.f32(key, v); };
    str("general.architecture", "qwen3_asr");
    const std::vector<std::string> p = pieces();
    byte_level_tokenizer(k, p, merges ? std::vector<std::string>{"l a"} : std::vector<std::string>{});
    u32("tokenizer.ggml.eos_token_id", (uint32_t) id_of("<|endoftext|>"));
    const std::string e = "stt.qwen3_asr.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    u32(e + "ffn_dim", enc_ffn);
    u32(e + "num_mel_bins", mels);
    u32(e + "downsample_hidden", down_hidden);
    // The encoder projects straight to the decoder's width; enc.proj2 below ends in the same size.
    u32(e + "output_dim", hidden);
    u32(e + "max_source_positions", 1500);
    u32(e + "n_window", n_window);
    u32(e + "n_window_infer", 400);
    u32(e + "conv_chunksize", 500);
    str(e + "activation", "gelu");
    const std::string d = "stt.qwen3_asr.decoder.";
    qwen_decoder_size_keys(k, d, *this);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-6f);
    f32(d + "rope_theta", 1000000.0f);
    const int half = head_dim / 2;
    // The time section takes what the other two leave, so the three add up to half the head size:
    // for head_dim 8 that is 2 + 1 + 1 = 4.
    u32(d + "rope_mrope_section_t", half - 2 * (half / 4));
    u32(d + "rope_mrope_section_h", half / 4);
    u32(d + "rope_mrope_section_w", half / 4);
    u32(d + "max_position_embeddings", max_positions);
    u32(d + "vocab_size", (uint32_t) p.size());
    u32("stt.qwen3_asr.audio_token_id", (uint32_t) id_of("<|audio_pad|>"));
    u32("stt.qwen3_asr.audio_start_token_id", (uint32_t) id_of("<|audio_start|>"));
    u32("stt.qwen3_asr.audio_end_token_id", (uint32_t) id_of("<|audio_end|>"));
    whisper_mel_frontend(k, mels);
    // Runs after the regular keys so that a test's edit, such as another num_mels, has the last
    // word. It receives f itself and so bypasses the omission list.
    if (extra_keys) extra_keys(f);

    SeededTensors t(f, seed, omitted_tensors, replaced);
    const ggml_type M = matrix_type;
    const ggml_type F = GGML_TYPE_F32;
    const int64_t C = down_hidden, D = d_model;
    // ggml lists the fastest extent first: kernel width, kernel height, input channels, output
    // channels.
    t("enc.conv.0.weight", F, {3, 3, 1, C});
    t("enc.conv.0.bias", F, {C});
    t("enc.conv.1.weight", F, {3, 3, C, C});
    t("enc.conv.1.bias", F, {C});
    t("enc.conv.2.weight", F, {3, 3, C, C});
    t("enc.conv.2.bias", F, {C});
    // Each time step flattens channels and remaining bands: 4 x 2 = 8 inputs. This layer has no
    // bias tensor.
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
    const int64_t H = hidden;
    // No separate output matrix is written, since the embedding also serves as the output head.
    t("dec.token_embd.weight", M, {H, (int64_t) p.size()});
    qwen_decoder_blocks(t, "dec.blocks.", {dec_layers, hidden, dec_heads, kv_heads, head_dim, intermediate}, M);
    t("dec.output_norm.weight", F, {H});
    return f;
}

}  // namespace vocrit::testing
