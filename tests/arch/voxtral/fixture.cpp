/*
 * Builds a tiny Voxtral model as a GGUF fixture, with a vocabulary, metadata keys and small
 * encoder, projector and decoder tensors. The setters and script methods adjust the object and
 * return it, so calls can be chained. fixture() then reads that state, writing the keys first and
 * the tensors after, so adjustments have to come before it. The piece list from pieces() sets the
 * vocabulary size, the audio token id and the embedding rows together.
 */
#include "arch/voxtral/fixture.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vocrit::testing {

// Only the pieces added by the loop in pieces() can be left out; naming "hi" or "</s>" here
// changes nothing.
TinyVoxtral & TinyVoxtral::omit_piece(const std::string & piece) {
    omitted_pieces.insert(piece);
    return *this;
}

TinyVoxtral & TinyVoxtral::set_type(const std::string & name, ggml_type type) {
    retyped.emplace_back(name, type);
    return *this;
}

TinyVoxtral & TinyVoxtral::script_hi() {
    const std::vector<float> emb =
        steer_to_hi(vocab(), hidden, {id_of("[TRANSCRIBE]"), id_of("[/INST]")}, id_of("hi"), id_of("</s>"));
    // Embedding and output head are separate tensors and get the same matrix, so a token has the
    // same row on the way in and on the way out.
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output.weight", emb);
    silence_decoder_blocks(*this, "dec.blocks.");
    return *this;
}

TinyVoxtral & TinyVoxtral::script_piece(const std::string & piece) {
    const std::vector<float> emb = steer_to_piece(vocab(), hidden, id_of(piece));
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output.weight", emb);
    silence_decoder_blocks(*this, "dec.blocks.");
    return *this;
}

std::vector<std::string> TinyVoxtral::pieces() const {
    std::vector<std::string> p = byte_level_pieces({"<s>", "</s>", "hi"}, {});
    for (const char * s : {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]", "la"}) {
        // A piece's id is its position, so an omitted piece leaves no gap: without "[INST]", each
        // later piece moves down by one.
        if (omitted_pieces.count(s) == 0) p.push_back(s);
    }
    return p;
}

GgufFixture TinyVoxtral::fixture() const {
    GgufFixture f;
    OmittableKeys k(f, omitted_keys);
    auto u32 = [&](const std::string & key, uint32_t v) { k.u32(key, v); };
    auto str = [&](const std::string & key, const std::string & v) { k.str(key, v); };
    auto f32 = [&](const std::string & key, float v) { k.f32(key, v); };
    str("general.architecture", "voxtral");
    const std::vector<std::string> p = pieces();
    byte_level_tokenizer(k, p, {"l a"}, true);
    // Ids 0 and 1 rely on "<s>" and "</s>" coming first in pieces().
    u32("tokenizer.ggml.bos_token_id", 0);
    u32("tokenizer.ggml.eos_token_id", 1);
    const std::string e = "stt.voxtral.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "d_model", d_model);
    u32(e + "n_heads", enc_heads);
    // Integer division: d_model must be a multiple of enc_heads for the heads to add up to the
    // full width.
    u32(e + "head_dim", d_model / enc_heads);
    u32(e + "ffn_dim", enc_ffn);
    u32(e + "num_mel_bins", mels);
    u32(e + "max_source_positions", positions);
    str(e + "activation", "gelu");
    u32("stt.voxtral.projector.downsample_factor", downsample);
    // Must equal the first dimension of proj.linear_1.weight below.
    u32("stt.voxtral.projector.input_dim", d_model * downsample);
    str("stt.voxtral.projector.hidden_act", "gelu");
    const std::string d = "stt.voxtral.decoder.";
    qwen_decoder_size_keys(k, d, *this);
    str(d + "hidden_act", "silu");
    f32(d + "rms_norm_eps", 1e-5f);
    f32(d + "rope_theta", 100000000.0f);
    u32(d + "max_position_embeddings", max_positions);
    u32(d + "vocab_size", (uint32_t) p.size());
    // With "[AUDIO]" omitted, find returns the end and the id written is p.size(), one past the
    // last piece.
    const auto audio = std::find(p.begin(), p.end(), "[AUDIO]");
    u32("stt.voxtral.audio_token_id", (uint32_t) (audio - p.begin()));
    whisper_mel_frontend(k, mels);
    u32("stt.frontend.n_samples", chunk_samples);
    u32("stt.frontend.nb_max_frames", 2 * positions);
    // Runs after the standard keys and gets f itself, not the k wrapper that holds omitted_keys.
    if (extra_keys) extra_keys(f);

    SeededTensors t(f, seed, omitted_tensors, replaced, &retyped);
    const ggml_type M = matrix_type;
    const ggml_type F = GGML_TYPE_F32;
    const int64_t D = d_model;
    // ggml lists the fastest-varying dimension first: kernel width 3, input channels, output
    // channels.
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
        // Unlike q, v and out, the key projection has no bias tensor.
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
    const int64_t H = hidden;
    t("proj.linear_1.weight", M, {D * downsample, H});
    t("proj.linear_2.weight", M, {H, H});
    t("dec.token_embd.weight", M, {H, (int64_t) p.size()});
    t("dec.output.weight", M, {H, (int64_t) p.size()});
    qwen_decoder_blocks(t, "dec.blocks.", {dec_layers, hidden, dec_heads, kv_heads, head_dim, intermediate}, M, false);
    t("dec.output_norm.weight", F, {H});
    return f;
}

}  // namespace vocrit::testing
