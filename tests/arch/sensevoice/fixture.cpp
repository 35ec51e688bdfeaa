/*
 * Builds a toy sensevoice model with repeatable random weights and describes it as a GGUF file for
 * the loader under test. fixture() writes the metadata keys, then a test's extra keys, then the
 * tensors that tensors() lists with their shapes and values. The vocabulary ties the two halves
 * together: its size sets the width of the CTC head, and its pieces fill the tokenizer keys.
 * Omitted keys, replaced values and changed dimensions are looked up while these methods run, so a
 * test has to make its edits beforehand.
 */
#include "arch/sensevoice/fixture.h"

#include <cmath>
#include <stdexcept>

#include "support/random_floats.h"

namespace vocrit::testing {
namespace {

enum class Init { matrix, norm_w, small, cmvn_shift, cmvn_scale, embed };

// 32-bit FNV-1a, whose product wraps modulo 2^32 by design. Unlike std::hash it gives the same
// number on every platform, so the weights do not depend on the standard library. Reading the
// bytes as unsigned char keeps those above 127 from being sign-extended.
uint32_t name_hash(const std::string & s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

std::vector<float> initial_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                  Init init) {
    int64_t n = 1;
    for (int64_t e : ne) {
        n *= e;
    }
    // Seed and name together pick the random stream, so adding, omitting or reordering tensors
    // leaves the values of the others as they were.
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed * 7919u + name_hash(name));
    // Matrices scaled by their fan-in keep activations of order one through the blocks.
    const float fan_in = ne.size() >= 2 && n > 0 ? static_cast<float>(n / ne.back()) : 1.0f;
    // The fan-in is the element count over the last dimension. A {24, 48} matrix has 1152 / 48 =
    // 24, so its values are divided by about 4.9; a {3, 1, 16} kernel has 48 / 16 = 3.
    for (float & x : v) {
        switch (init) {
            case Init::matrix: x /= std::sqrt(fan_in); break;
            case Init::norm_w: x = 1.0f + 0.1f * x; break;
            case Init::small: x *= 0.1f; break;
            // Log filterbank energies of 16-bit-range speech lie around 5 to 20.
            case Init::cmvn_shift: x = -12.0f + x; break;
            case Init::cmvn_scale: x = 0.25f + 0.05f * x; break;
            case Init::embed: break;
        }
    }
    return v;
}

}  // namespace

const std::vector<std::string> & TinySenseVoice::pieces() {
    // The position in this list is the vocabulary id, and the k_ constants in the header depend on
    // it, so new pieces belong at the end. The bytes E2 96 81 are U+2581, the SentencePiece
    // word-start mark, which decodes to a space.
    static const std::vector<std::string> p = {
        "<blank>", "<unk>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>",
        "<|Speech|>", "<|withitn|>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "s", "<|fr|>"};
    return p;
}

// With zero weights the logits equal the bias in every frame: 100 for id and 0 for the rest, so id
// takes practically all the probability. The weight size, 16 * 15 = 240 by default, is computed
// here, so d_model must be set before this call. The id must lie in 0 to V - 1.
TinySenseVoice & TinySenseVoice::script_token(int id) {
    const int64_t V = vocab_size();
    std::vector<float> bias(static_cast<size_t>(V), 0.0f);
    bias[static_cast<size_t>(id)] = 100.0f;
    set_values("ctc.head.weight", std::vector<float>(static_cast<size_t>(d_model * V), 0.0f));
    set_values("ctc.head.bias", bias);
    return *this;
}

std::vector<TinySenseVoice::TensorSpec> TinySenseVoice::tensors() const {
    std::vector<TensorSpec> out;
    std::set<std::string> seen;
    // The name goes into seen whatever edits apply to it, so that add_unlisted() at the end can
    // tell listed tensors from extra ones. The inner lambda holds name and init by reference and
    // is valid only during this call.
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        seen.insert(name);
        add_edited(out, name, type, std::move(ne),
                   [&](const std::vector<int64_t> & e) { return initial_values(name, seed, e, init); });
    };
    const int64_t I = d_input(), D = d_model, F = d_ff, K = kernel_size, V = vocab_size();
    const ggml_type mt = matrix_type, vt = GGML_TYPE_F32;
    // Only the attention norm and the qkv input have the width in; from the qkv output on, the
    // block works at D. That lets the first block narrow the stacked filters, 24 by default, to
    // 16. One qkv matrix yields all three projections, hence 3 * D.
    auto block = [&](const std::string & p, int64_t in) {
        add(p + ".norm_attn.weight", vt, {in}, Init::norm_w);
        add(p + ".norm_attn.bias", vt, {in}, Init::small);
        add(p + ".attn.qkv.weight", mt, {in, 3 * D}, Init::matrix);
        add(p + ".attn.qkv.bias", vt, {3 * D}, Init::small);
        add(p + ".attn.out.weight", mt, {D, D}, Init::matrix);
        add(p + ".attn.out.bias", vt, {D}, Init::small);
        add(p + ".attn.fsmn.weight", fsmn_type, {K, 1, D}, Init::matrix);
        add(p + ".norm_ffn.weight", vt, {D}, Init::norm_w);
        add(p + ".norm_ffn.bias", vt, {D}, Init::small);
        add(p + ".ffn.fc1.weight", mt, {D, F}, Init::matrix);
        add(p + ".ffn.fc1.bias", vt, {F}, Init::small);
        add(p + ".ffn.fc2.weight", mt, {F, D}, Init::matrix);
        add(p + ".ffn.fc2.bias", vt, {D}, Init::small);
    };
    add("frontend.cmvn.shift", vt, {I}, Init::cmvn_shift);
    add("frontend.cmvn.scale", vt, {I}, Init::cmvn_scale);
    // The query table has 16 rows whatever d_model is; the default query rows reach up to woitn =
    // 15, its last one.
    add("enc.embed.weight", vt, {I, 16}, Init::embed);
    block("enc.encoders0.0", I);
    // n_blocks counts the projecting block above, so 3 gives enc.encoders.0 and enc.encoders.1,
    // and 1 gives none.
    for (int i = 0; i + 1 < n_blocks; ++i) {
        block("enc.encoders." + std::to_string(i), D);
    }
    add("enc.after_norm.weight", vt, {D}, Init::norm_w);
    add("enc.after_norm.bias", vt, {D}, Init::small);
    for (int i = 0; i < tp_blocks; ++i) {
        block("enc.tp_encoders." + std::to_string(i), D);
    }
    add("enc.tp_norm.weight", vt, {D}, Init::norm_w);
    add("enc.tp_norm.bias", vt, {D}, Init::small);
    add("ctc.head.weight", mt, {D, V}, Init::matrix);
    add("ctc.head.bias", vt, {V}, Init::small);
    // Must come after the last add(), when seen is complete.
    add_unlisted(out, seen);
    return out;
}

GgufFixture TinySenseVoice::fixture() const {
    GgufFixture f;
    auto keep = [&](const std::string & key) { return omitted_keys_.count(key) == 0; };
    auto u32 = [&](const std::string & key, int v) {
        if (keep(key)) f.u32(key, static_cast<uint32_t>(v));
    };
    auto str = [&](const std::string & key, const std::string & v) {
        if (keep(key)) f.str(key, v);
    };
    const std::string e = "stt.sensevoice.encoder.";
    const std::string fe = "stt.frontend.";
    const std::string sp = "stt.sensevoice.special.";

    str("general.architecture", "sensevoice");
    u32(e + "n_blocks", n_blocks);
    u32(e + "tp_blocks", tp_blocks);
    u32(e + "d_model", d_model);
    u32(e + "d_input", d_input());
    u32(e + "n_heads", n_heads);
    u32(e + "d_ff", d_ff);
    u32(e + "kernel_size", kernel_size);
    u32(e + "sanm_shift", 0);
    str(e + "attention_type", "sanm");
    if (keep(e + "normalize_before")) f.boolean(e + "normalize_before", true);
    str(fe + "type", "kaldi_fbank_lfr");
    u32(fe + "num_mels", num_mels);
    u32(fe + "sample_rate", 16000);
    u32(fe + "n_fft", 512);
    u32(fe + "win_length", win_length);
    u32(fe + "hop_length", hop_length);
    str(fe + "window", "hamming");
    str(fe + "normalize", "per_feature");
    str(fe + "fbank_style", "kaldi_htk");
    if (keep(fe + "dither")) f.f32(fe + "dither", 0.0f);
    if (keep(fe + "upscale_samples")) f.boolean(fe + "upscale_samples", true);
    if (keep(fe + "snip_edges")) f.boolean(fe + "snip_edges", true);
    u32(fe + "lfr_m", lfr_m);
    u32(fe + "lfr_n", lfr_n);
    u32(sp + "lang_auto", lang_auto);
    u32(sp + "lang_zh", lang_zh);
    u32(sp + "lang_en", lang_en);
    u32(sp + "lang_yue", lang_yue);
    u32(sp + "lang_ja", lang_ja);
    u32(sp + "lang_ko", lang_ko);
    u32(sp + "lang_nospeech", lang_nospeech);
    u32(sp + "withitn", withitn);
    u32(sp + "woitn", woitn);

    str("tokenizer.ggml.model", "unigram");
    // Scores and types hang on the tokens key, so omitting it drops the whole vocabulary and
    // leaves no arrays without their tokens.
    if (keep("tokenizer.ggml.tokens")) {
        const auto & p = pieces();
        f.strs("tokenizer.ggml.tokens", p);
        std::vector<float> scores;
        std::vector<int32_t> types;
        for (size_t i = 0; i < p.size(); ++i) {
            scores.push_back(-static_cast<float>(i));
            // GGUF token types: 1 is normal, 2 unknown, 3 control. The prefix test also makes
            // "<|fr|>" a control token, though it names no model language.
            const bool tag = p[i].rfind("<|", 0) == 0 || p[i] == "<blank>";
            types.push_back(p[i] == "<unk>" ? 2 : (tag ? 3 : 1));
        }
        f.f32s("tokenizer.ggml.scores", scores);
        f.i32s("tokenizer.ggml.token_type", types);
    }
    if (extra_keys) {
        extra_keys(f);
    }
    for (const TensorSpec & t : tensors()) {
        f.tensor(t.name, t.type, t.ne, t.values);
    }
    return f;
}

}  // namespace vocrit::testing
