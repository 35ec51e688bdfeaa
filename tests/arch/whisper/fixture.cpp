/*
 * Builds a small whisper model in memory from a few size and token-id fields, and writes it as
 * GGUF or in the legacy binary layout. Both writers draw their weights from one tensor list that
 * is regenerated from the seed on each request, so a replaced or omitted tensor affects either
 * format. The chained setters only record changes, to be applied when the list is next built; they
 * and any change to the size fields must therefore come before writing. Omitted metadata keys
 * matter to the GGUF form alone. The legacy form renames tensors and can report the byte offsets
 * at which its fields begin.
 */
#include "arch/whisper/fixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/files.h"

namespace vocrit::testing {

namespace {

// The order matters: entry i gets the token id lang0 + i in pieces(). There are 99 codes, so with
// lang0 = 50259 they fill 50259 to 50357, right up to the translate token at 50358.
const char * const k_real_codes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

// The same seed gives the same values within one build. The standard fixes the output of mt19937
// but not how uniform_real_distribution maps it, so exact values may differ between standard
// libraries.
std::vector<float> seeded(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// An empty shape counts as one element, and a zero dimension makes the count zero.
size_t count(const std::vector<int64_t> & ne) {
    size_t n = 1;
    for (int64_t d : ne) n *= static_cast<size_t>(d);
    return n;
}

// Text piece i in the GGUF (GPT-2 byte alphabet) and legacy (raw bytes) spelling.
std::string text_piece(int i, bool raw) {
    // Ids 0 to 25 are "a" to "z", 26 to 39 are a space with "a" to "n", and the rest are "t40",
    // "t41" and so on. The GPT-2 alphabet spells the space byte as U+0120, which is C4 A0 in
    // UTF-8.
    if (i < 26) return std::string(1, static_cast<char>('a' + i));
    if (i < 40) return (raw ? std::string(" ") : std::string("\xC4\xA0")) + static_cast<char>('a' + (i - 26));
    return "t" + std::to_string(i);
}

// Timestamps advance in steps of 0.02 s: k = 150 gives "<|3.00|>".
std::string timestamp_piece(int k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", k * 0.02);
    return buf;
}

// Lowest byte first, whatever the host's order: 0x67676d6c goes out as 6c 6d 67 67.
void put_u32(std::vector<unsigned char> & b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}

// Copies the floats in the host's byte order, which matches put_u32 on a little-endian host.
void put_f32s(std::vector<unsigned char> & b, const std::vector<float> & v) {
    const size_t at = b.size();
    b.resize(at + v.size() * sizeof(float));
    std::memcpy(b.data() + at, v.data(), v.size() * sizeof(float));
}

}  // namespace

// Takes on the window and vocabulary sizes of the real model while the width, layer counts and mel
// count keep their small defaults. 3000 frames at a hop of 160 are 480000 samples, or 30 s at 16
// kHz.
TinyWhisper TinyWhisper::real_geometry() {
    TinyWhisper m;
    m.max_source = 1500;
    m.window_frames = 3000;
    m.max_target = 32;
    m.n_vocab = 51865;
    m.n_text = 50257;
    m.eot = 50257;
    m.sot = 50258;
    m.lang0 = 50259;
    // Counted back from the end of the vocabulary: 51865 - 1507 = 50358, and likewise 50359,
    // 50361, 50362 and 50363 for the four below. Id 50360 gets no role and keeps its placeholder
    // piece.
    m.translate = 51865 - 1507;
    m.transcribe = 51865 - 1506;
    m.prev = 51865 - 1504;
    m.nospeech = 51865 - 1503;
    m.notimestamps = 51865 - 1502;
    m.languages.assign(std::begin(k_real_codes), std::end(k_real_codes));
    return m;
}

std::vector<std::string> TinyWhisper::pieces() const {
    std::vector<std::string> p(static_cast<size_t>(n_vocab));
    // Every id first gets a distinct placeholder, so gaps between the special tokens never hold
    // empty or repeated strings. The assignments below overwrite it and the last one wins; none
    // checks its range, so the id fields must stay below n_vocab.
    for (int i = 0; i < n_vocab; ++i) p[static_cast<size_t>(i)] = "<|unused" + std::to_string(i) + "|>";
    for (int i = 0; i < n_text; ++i) p[static_cast<size_t>(i)] = text_piece(i, false);
    p[static_cast<size_t>(eot)] = "<|endoftext|>";
    p[static_cast<size_t>(sot)] = "<|startoftranscript|>";
    for (size_t i = 0; i < languages.size(); ++i) p[static_cast<size_t>(lang0) + i] = "<|" + languages[i] + "|>";
    p[static_cast<size_t>(translate)] = "<|translate|>";
    p[static_cast<size_t>(transcribe)] = "<|transcribe|>";
    p[static_cast<size_t>(prev)] = "<|startofprev|>";
    p[static_cast<size_t>(nospeech)] = "<|nospeech|>";
    p[static_cast<size_t>(notimestamps)] = "<|notimestamps|>";
    for (int i = first_timestamp(), k = 0; i < n_vocab; ++i, ++k) p[static_cast<size_t>(i)] = timestamp_piece(k);
    return p;
}

// Read by fixture() alone; the legacy form has no named keys. A name that matches nothing is
// silently without effect.
TinyWhisper & TinyWhisper::omit_key(const std::string & key) {
    omitted_keys_.insert(key);
    return *this;
}

// A replacement recorded under the same name takes precedence over the omission. Once a tensor is
// gone, values() throws for it, and so does legacy_bytes() when it is the mel filterbank.
TinyWhisper & TinyWhisper::omit_tensor(const std::string & name) {
    omitted_tensors_.insert(name);
    return *this;
}

// Keeps one replacement per name, the last one set. Nothing here compares the number of values
// with the shape, and a name the model does not have is added as an extra tensor.
TinyWhisper & TinyWhisper::set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                      const std::vector<float> & values) {
    replaced_[name] = TensorSpec{name, type, ne, values};
    return *this;
}

// Makes the logits independent of the audio and the previous tokens. A zero final-norm weight
// wipes out the normalised state and the bias puts (1, 0, ..., 0) in its place, so the product
// with the token embedding yields component 0 of each row as that token's logit. Tokens beyond the
// given logits keep their random component, and surplus logits are ignored.
TinyWhisper & TinyWhisper::steer(const std::vector<float> & logits) {
    const int D = d_model;
    // Starts from the current embedding, including an earlier replacement, and leaves the other
    // components of each row as they were.
    std::vector<float> emb = values("dec.token_embd.weight");
    for (int v = 0; v < n_vocab && static_cast<size_t>(v) < logits.size(); ++v) {
        // D is the fastest-moving dimension, so row v starts at v * D: with D = 4, token 3 is
        // steered through element 12.
        emb[static_cast<size_t>(v) * static_cast<size_t>(D)] = logits[static_cast<size_t>(v)];
    }
    // Stored as F32 whatever matrix_type says, so quantisation cannot shift the chosen logits.
    set_tensor("dec.token_embd.weight", GGML_TYPE_F32, {D, n_vocab}, emb);
    set_tensor("dec.final_norm.weight", GGML_TYPE_F32, {D}, std::vector<float>(static_cast<size_t>(D), 0.0f));
    std::vector<float> bias(static_cast<size_t>(D), 0.0f);
    bias[0] = 1.0f;
    set_tensor("dec.final_norm.bias", GGML_TYPE_F32, {D}, bias);
    return *this;
}

std::vector<TinyWhisper::TensorSpec> TinyWhisper::tensors() const {
    const int64_t D = d_model, F = ffn, M = n_mels, V = n_vocab;
    std::vector<TensorSpec> out;
    uint32_t s = seed;
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float lo = -1.0f,
                   float hi = 1.0f) {
        // The seed advances before the tensor can be replaced or skipped, so changing one tensor
        // leaves the random values of the others alone. Reordering the add calls or changing a
        // layer count does shift the seeds of what follows.
        ++s;
        const auto it = replaced_.find(name);
        if (it != replaced_.end()) {
            // The replacement takes the original's place in the list, which keeps the file order.
            out.push_back(it->second);
            return;
        }
        if (omitted_tensors_.count(name) != 0) return;
        out.push_back(TensorSpec{name, type, ne, seeded(count(ne), s, lo, hi)});
    };
    // Applies to the attention and feed-forward matrices and the token embedding; convolutions,
    // norms, biases and positions are F32 throughout.
    const ggml_type mt = matrix_type;
    // The filterbank and window as a real front-end would have them (positive weights, Hann).
    {
        // Nothing random is drawn in this block, yet the step counts: the first convolution weight
        // below is generated with seed + 2.
        ++s;
        // 201 is the number of one-sided bins of a 400-point FFT (400 / 2 + 1), and each mel band
        // is one row of that length.
        std::vector<float> fb(201 * static_cast<size_t>(M), 0.0f);
        for (int m = 0; m < M; ++m) {
            for (int k = 0; k < 201; ++k) {
                // Spreads the bins over the bands in turn, each bin feeding two neighbours: with M
                // = 8, band 3 takes bins 2, 3, 10, 11 and so on.
                if (k % M == m || (k + 1) % M == m) fb[static_cast<size_t>(m) * 201 + static_cast<size_t>(k)] = 0.01f;
            }
        }
        if (replaced_.count("frontend.mel_filterbank") != 0) {
            out.push_back(replaced_.at("frontend.mel_filterbank"));
        } else if (omitted_tensors_.count("frontend.mel_filterbank") == 0) {
            out.push_back(TensorSpec{"frontend.mel_filterbank", GGML_TYPE_F32, {201, M}, fb});
        }
        std::vector<float> win(400);
        // Dividing by 400 and not 399 gives the periodic form that fixture() announces as
        // "hann_periodic": element 0 is 0 and element 200 is 1.
        for (int i = 0; i < 400; ++i) win[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 400)));
        if (replaced_.count("frontend.window") != 0) {
            out.push_back(replaced_.at("frontend.window"));
        } else if (omitted_tensors_.count("frontend.window") == 0) {
            out.push_back(TensorSpec{"frontend.window", GGML_TYPE_F32, {400}, win});
        }
    }
    // Dimensions are in ggml order, fastest first: kernel width, input channels, output channels.
    add("enc.conv.0.weight", GGML_TYPE_F32, {3, M, D}, -0.3f, 0.3f);
    add("enc.conv.0.bias", GGML_TYPE_F32, {D});
    add("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D}, -0.3f, 0.3f);
    add("enc.conv.1.bias", GGML_TYPE_F32, {D});
    add("enc.pos_emb.weight", GGML_TYPE_F32, {D, max_source});
    add("enc.final_norm.weight", GGML_TYPE_F32, {D});
    add("enc.final_norm.bias", GGML_TYPE_F32, {D});
    for (int l = 0; l < enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {D});
        add(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        add(p + "attn.q.weight", mt, {D, D});
        add(p + "attn.q.bias", GGML_TYPE_F32, {D});
        // The key projection has no bias, here and in both decoder attentions.
        add(p + "attn.k.weight", mt, {D, D});
        add(p + "attn.v.weight", mt, {D, D});
        add(p + "attn.v.bias", GGML_TYPE_F32, {D});
        add(p + "attn.out.weight", mt, {D, D});
        add(p + "attn.out.bias", GGML_TYPE_F32, {D});
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {D});
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        // The input width comes first: fc1 widens D to F and fc2 brings it back.
        add(p + "ffn.fc1.weight", mt, {D, F});
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {F});
        add(p + "ffn.fc2.weight", mt, {F, D});
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    // There is no separate output head in the list; steer() relies on the embedding serving as
    // one.
    add("dec.token_embd.weight", mt, {D, V});
    add("dec.pos_emb.weight", GGML_TYPE_F32, {D, max_target});
    add("dec.final_norm.weight", GGML_TYPE_F32, {D});
    add("dec.final_norm.bias", GGML_TYPE_F32, {D});
    for (int l = 0; l < dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        for (const char * part : {"norm_self"}) {
            add(p + part + ".weight", GGML_TYPE_F32, {D});
            add(p + part + ".bias", GGML_TYPE_F32, {D});
        }
        for (const char * a : {"self_attn", "cross_attn"}) {
            // Puts the cross-attention norm between the two attentions, a position that also
            // decides its seed.
            if (std::string(a) == "cross_attn") {
                add(p + "norm_cross.weight", GGML_TYPE_F32, {D});
                add(p + "norm_cross.bias", GGML_TYPE_F32, {D});
            }
            add(p + a + ".q.weight", mt, {D, D});
            add(p + a + ".q.bias", GGML_TYPE_F32, {D});
            add(p + a + ".k.weight", mt, {D, D});
            add(p + a + ".v.weight", mt, {D, D});
            add(p + a + ".v.bias", GGML_TYPE_F32, {D});
            add(p + a + ".out.weight", mt, {D, D});
            add(p + a + ".out.bias", GGML_TYPE_F32, {D});
        }
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {D});
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        add(p + "ffn.fc1.weight", mt, {D, F});
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {F});
        add(p + "ffn.fc2.weight", mt, {F, D});
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    // Replacements whose name matched nothing above are appended, which is how a test adds a
    // tensor the model does not know.
    for (const auto & [name, entry] : replaced_) {
        bool present = false;
        for (const auto & t : out) present = present || t.name == name;
        if (!present) out.push_back(entry);
    }
    return out;
}

// Builds the complete list on each call, which is slow at the real geometry. The list lives until
// the loop ends, and the values are returned as a copy.
std::vector<float> TinyWhisper::values(const std::string & name) const {
    for (auto & t : tensors()) {
        if (t.name == name) return t.values;
    }
    throw std::runtime_error("no tensor " + name);
}

GgufFixture TinyWhisper::fixture() const {
    GgufFixture f;
    // True when the key is to be written, so each line below can be dropped by name without
    // disturbing the rest.
    auto key = [&](const std::string & k) { return omitted_keys_.count(k) == 0; };
    if (key("general.architecture")) f.str("general.architecture", "whisper");
    if (key("general.languages")) f.strs("general.languages", languages);
    if (key("stt.whisper.encoder.n_layers")) f.u32("stt.whisper.encoder.n_layers", enc_layers);
    if (key("stt.whisper.encoder.d_model")) f.u32("stt.whisper.encoder.d_model", d_model);
    if (key("stt.whisper.encoder.n_heads")) f.u32("stt.whisper.encoder.n_heads", n_heads);
    if (key("stt.whisper.encoder.ffn_dim")) f.u32("stt.whisper.encoder.ffn_dim", ffn);
    if (key("stt.whisper.encoder.num_mel_bins")) f.u32("stt.whisper.encoder.num_mel_bins", n_mels);
    if (key("stt.whisper.encoder.max_source_positions")) f.u32("stt.whisper.encoder.max_source_positions", max_source);
    if (key("stt.whisper.encoder.activation")) f.str("stt.whisper.encoder.activation", "gelu");
    if (key("stt.whisper.decoder.n_layers")) f.u32("stt.whisper.decoder.n_layers", dec_layers);
    if (key("stt.whisper.decoder.d_model")) f.u32("stt.whisper.decoder.d_model", d_model);
    if (key("stt.whisper.decoder.n_heads")) f.u32("stt.whisper.decoder.n_heads", n_heads);
    if (key("stt.whisper.decoder.ffn_dim")) f.u32("stt.whisper.decoder.ffn_dim", ffn);
    if (key("stt.whisper.decoder.max_target_positions")) f.u32("stt.whisper.decoder.max_target_positions", max_target);
    if (key("stt.whisper.decoder.vocab_size")) f.u32("stt.whisper.decoder.vocab_size", n_vocab);
    if (key("stt.whisper.decoder.activation")) f.str("stt.whisper.decoder.activation", "gelu");
    if (key("stt.whisper.decoder_start_token_id")) f.u32("stt.whisper.decoder_start_token_id", sot);
    if (key("stt.whisper.no_timestamps_token_id")) f.u32("stt.whisper.no_timestamps_token_id", notimestamps);
    if (key("stt.whisper.transcribe_token_id")) f.u32("stt.whisper.transcribe_token_id", transcribe);
    if (key("stt.whisper.translate_token_id")) f.u32("stt.whisper.translate_token_id", translate);
    if (key("stt.whisper.prev_sot_token_id")) f.u32("stt.whisper.prev_sot_token_id", prev);
    if (key("stt.whisper.suppress_tokens")) f.i32s("stt.whisper.suppress_tokens", {1, 2});
    // Bars the end of text from the first pick, so a steered model emits at least one token even
    // when that logit is the highest.
    if (key("stt.whisper.begin_suppress_tokens")) f.i32s("stt.whisper.begin_suppress_tokens", {eot});
    if (key("stt.frontend.type")) f.str("stt.frontend.type", "mel");
    if (key("stt.frontend.num_mels")) f.u32("stt.frontend.num_mels", n_mels);
    if (key("stt.frontend.sample_rate")) f.u32("stt.frontend.sample_rate", 16000);
    if (key("stt.frontend.n_fft")) f.u32("stt.frontend.n_fft", 400);
    if (key("stt.frontend.win_length")) f.u32("stt.frontend.win_length", 400);
    if (key("stt.frontend.hop_length")) f.u32("stt.frontend.hop_length", 160);
    if (key("stt.frontend.window")) f.str("stt.frontend.window", "hann_periodic");
    if (key("stt.frontend.normalize")) f.str("stt.frontend.normalize", "whisper_logmel");
    if (key("stt.frontend.nb_max_frames")) f.u32("stt.frontend.nb_max_frames", window_frames);
    // Kept in step with the frame count through the hop of 160 samples given above.
    if (key("stt.frontend.n_samples")) f.u32("stt.frontend.n_samples", window_frames * 160);
    if (key("stt.capability.lang_detect")) f.boolean("stt.capability.lang_detect", true);
    if (key("stt.capability.translate")) f.boolean("stt.capability.translate", true);
    if (key("stt.capability.timestamps")) f.boolean("stt.capability.timestamps", true);
    const std::vector<std::string> p = pieces();
    if (key("tokenizer.ggml.model")) f.str("tokenizer.ggml.model", "gpt2");
    if (key("tokenizer.ggml.pre")) f.str("tokenizer.ggml.pre", "gpt2");
    if (key("tokenizer.ggml.tokens")) f.strs("tokenizer.ggml.tokens", p);
    // In GGUF token types 1 is a normal token and 3 a control token, so the ids from n_text up are
    // marked as specials.
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = static_cast<size_t>(n_text); i < p.size(); ++i) types[i] = 3;
    if (key("tokenizer.ggml.token_type")) f.i32s("tokenizer.ggml.token_type", types);
    std::vector<std::string> merges;
    // Each merge joins the space symbol with one letter, "a" to "n", producing exactly the pieces
    // 26 to 39 of text_piece(). The count of 14 has to change together with that range.
    for (int i = 0; i < 14; ++i) merges.push_back(std::string("\xC4\xA0 ") + static_cast<char>('a' + i));
    if (key("tokenizer.ggml.merges")) f.strs("tokenizer.ggml.merges", merges);
    if (key("tokenizer.ggml.eos_token_id")) f.u32("tokenizer.ggml.eos_token_id", eot);
    // Runs after the standard keys, so the callback can add to a complete set or supply its own
    // value for a key left out with omit_key().
    if (extra_keys) extra_keys(f);
    for (const TensorSpec & t : tensors()) f.tensor(t.name, t.type, t.ne, t.values);
    return f;
}

std::string TinyWhisper::write(const std::string & path) const { return fixture().write(path); }

// Translates a GGUF tensor name to its legacy one. An empty result means there is no counterpart,
// as for the front-end tensors, and legacy_bytes() then leaves the tensor out of its list.
std::string legacy_name_of(const std::string & c) {
    static const std::map<std::string, std::string> fixed = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    const auto it = fixed.find(c);
    if (it != fixed.end()) return it->second;
    // Matched against the whole stem, so the order of the entries is free and "attn.q" cannot
    // catch "self_attn.q". Both norm_attn and norm_self become attn_ln; the encoder or decoder
    // prefix keeps them apart.
    static const std::vector<std::pair<std::string, std::string>> parts = {
        {"norm_attn", "attn_ln"},   {"attn.q", "attn.query"},         {"attn.k", "attn.key"},
        {"attn.v", "attn.value"},   {"norm_ffn", "mlp_ln"},           {"ffn.fc1", "mlp.0"},
        {"ffn.fc2", "mlp.2"},       {"norm_self", "attn_ln"},         {"self_attn.q", "attn.query"},
        {"self_attn.k", "attn.key"}, {"self_attn.v", "attn.value"},   {"self_attn.out", "attn.out"},
        {"norm_cross", "cross_attn_ln"}, {"cross_attn.q", "cross_attn.query"}, {"cross_attn.k", "cross_attn.key"},
        {"cross_attn.v", "cross_attn.value"}, {"cross_attn.out", "cross_attn.out"}, {"attn.out", "attn.out"},
    };
    std::string prefix;
    std::string rest;
    if (c.rfind("enc.blocks.", 0) == 0) {
        prefix = "encoder.blocks.";
        // 11 is the length of "enc.blocks.", and of "dec.blocks." below.
        rest = c.substr(11);
    } else if (c.rfind("dec.blocks.", 0) == 0) {
        prefix = "decoder.blocks.";
        rest = c.substr(11);
    } else {
        return "";
    }
    // For "enc.blocks.0.attn.q.weight" the layer is "0", the stem "attn.q" and the kind ".weight",
    // giving "encoder.blocks.0.attn.query.weight".
    const size_t dot = rest.find('.');
    const std::string layer = rest.substr(0, dot);
    std::string tail = rest.substr(dot + 1);  // e.g. "attn.q.weight"
    const size_t last = tail.rfind('.');
    const std::string stem = tail.substr(0, last);
    const std::string kind = tail.substr(last);
    for (const auto & [from, to] : parts) {
        if (stem == from) return prefix + layer + "." + to + kind;
    }
    return "";
}

// If fields is given, it receives a name and a start offset for each field, in file order,
// appended to what it already holds. Repeated records are marked for the first token and the first
// tensor only.
std::vector<unsigned char> TinyWhisper::legacy_bytes(std::vector<std::pair<std::string, size_t>> * fields) const {
    std::vector<unsigned char> b;
    // Has to be called before the field is written, since it records the current end of the
    // buffer.
    auto mark = [&](const std::string & name) {
        if (fields != nullptr) fields->emplace_back(name, b.size());
    };
    mark("magic");
    put_u32(b, 0x67676d6c);
    // The reader knows these values by position alone. Width and head count appear twice, for the
    // encoder and then the decoder.
    const int32_t header[11] = {n_vocab,   max_source, d_model, n_heads, enc_layers, max_target,
                                d_model,   n_heads,    dec_layers, n_mels, 0};
    mark("hparams");
    for (int32_t v : header) put_u32(b, static_cast<uint32_t>(v));
    mark("filter dims");
    put_u32(b, static_cast<uint32_t>(n_mels));
    put_u32(b, 201);
    mark("filters");
    // The filterbank travels here, ahead of the vocabulary, and not among the tensors.
    put_f32s(b, values("frontend.mel_filterbank"));
    mark("vocab count");
    // Counts the ids below the end of text; the special tokens from there on are not written.
    put_u32(b, static_cast<uint32_t>(eot));
    for (int i = 0; i < eot; ++i) {
        const std::string t = i < n_text ? text_piece(i, true) : "<|unused" + std::to_string(i) + "|>";
        if (i == 0) mark("token length");
        // A length and then the raw bytes, without a terminator.
        put_u32(b, static_cast<uint32_t>(t.size()));
        if (i == 0) mark("token body");
        b.insert(b.end(), t.begin(), t.end());
    }
    bool first = true;
    for (const TensorSpec & t : tensors()) {
        const std::string name = legacy_name_of(t.name);
        if (name.empty()) continue;
        std::vector<int64_t> ne = t.ne;
        // Only the shape and the dimension count change; the number of values stays D.
        if (t.name == "enc.conv.0.bias" || t.name == "enc.conv.1.bias") ne = {1, ne[0]};  // stored as [1, D]
        if (first) mark("tensor n_dims");
        put_u32(b, static_cast<uint32_t>(ne.size()));
        if (first) mark("tensor name_len");
        put_u32(b, static_cast<uint32_t>(name.size()));
        if (first) mark("tensor type");
        // Type 0 is GGML_TYPE_F32. The type in the spec is ignored, because the values go out as
        // plain floats even when matrix_type is quantised.
        put_u32(b, 0);
        if (first) mark("tensor dims");
        for (int64_t d : ne) put_u32(b, static_cast<uint32_t>(d));
        if (first) mark("tensor name");
        b.insert(b.end(), name.begin(), name.end());
        if (first) mark("tensor data");
        // The data follows the name directly, without alignment padding.
        put_f32s(b, t.values);
        first = false;
    }
    return b;
}

std::string TinyWhisper::write_legacy(const std::string & path) const {
    write_bytes(path, legacy_bytes());
    return path;
}

}  // namespace vocrit::testing
