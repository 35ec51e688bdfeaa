/*
 * Describes a small GGUF model from the TinyEncDec settings: metadata keys, a vocabulary and
 * random tensors whose shapes follow from the configured dimensions. fixture assembles it all in
 * memory and write sends the result to a path. force_token and script_hello store entries in
 * values, which fixture uses in place of the random data of the tensor with that name, so they
 * have to run before it. They also read the dimensions or the cohere switch at the time of the
 * call, so those must be set earlier still.
 */
#include "arch/canary/fixture.h"

#include <cmath>
#include <random>

namespace vocrit::testing {
namespace {

// The same seed repeats the same values within one standard library. The engine's sequence is
// fixed by the standard but the distribution's mapping is not, so another library may give other
// numbers.
std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    return v;
}

// The number of elements in a shape: {3, 3, 1, 4} gives 36, and an empty shape gives 1.
size_t count(const std::vector<int64_t> & ne) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    return n;
}

}  // namespace

const std::vector<std::string> & TinyEncDec::pieces() {
    // Other code depends on this order: the k_ constants, the special ids and language slices in
    // fixture, and its token types, which treat ids below 14 and id 20 apart. A piece inserted in
    // the middle shifts them all. The literal before "a" is split because a hex escape takes every
    // hex digit that follows, so \x81a would be read as one escape.
    static const std::vector<std::string> p = {"<pad>",
                                               "<|endoftext|>",
                                               "<|startoftranscript|>",
                                               "<|startofcontext|>",
                                               "<|transcribe|>",
                                               "<|translate|>",
                                               "<|pnc|>",
                                               "<|nopnc|>",
                                               "<|noitn|>",
                                               "<|notimestamp|>",
                                               "<|nodiarize|>",
                                               "<|emo:undefined|>",
                                               "<|en|>",
                                               "<|de|>",
                                               "\xE2\x96\x81",
                                               "\xE2\x96\x81hello",
                                               "\xE2\x96\x81world",
                                               "\xE2\x96\x81"
                                               "a",
                                               "b",
                                               "c",
                                               "<unk>"};
    return p;
}

// Replaces the whole bias with zeros and 1000 at id, which outweighs the small contribution of the
// random weights. id must be an index into pieces, since it is not checked. On a canary model
// script_hello writes the same bias entry, so the later call decides.
void TinyEncDec::force_token(int id) {
    std::vector<float> b(pieces().size(), 0.0f);
    b[static_cast<size_t>(id)] = 1000.0f;
    values[cohere ? "head.bias" : "dec.head.bias"] = b;
}

void TinyEncDec::script_hello() {
    // D must be even and at least 12, because positions 4 and 5 need channels below D/2. The
    // tensor names written here are those fixture uses for canary, apart from the token and
    // position embeddings and the embedding norm, which both families share.
    const int D = dec_d, V = static_cast<int>(pieces().size()), P = max_pos;
    // Token embeddings 0, position p a ±1 pair on channels p and p + D/2 (p < D/2): the
    // normalised state of position p is that pair alone. Every sub-layer adds nothing.
    std::vector<float> pos(static_cast<size_t>(D * P), 0.0f);
    for (int p = 0; p < P; ++p) {
        // The pairs repeat after D/2 positions: with D = 16, position 4 uses channels 4 and 12,
        // and position 12 uses them again.
        const int k = p % (D / 2);
        pos[static_cast<size_t>(p * D + k)] = 1.0f;
        pos[static_cast<size_t>(p * D + k + D / 2)] = -1.0f;
    }
    std::vector<float> head(static_cast<size_t>(D * V), 0.0f);
    // Gives a token the same pair as a position, so their dot product is large there and zero at
    // the other positions of the cycle. With D = 16 the pair has variance 2/16, so normalising
    // scales it to about ±2.83 and the matching token scores about 5.66.
    auto row = [&](int id, int p) {
        head[static_cast<size_t>(id * D + p)] = 1.0f;
        head[static_cast<size_t>(id * D + p + D / 2)] = -1.0f;
    };
    row(k_hello, 4);  // the last prompt position says "hello"
    row(k_eos, 5);    // the next one ends
    // Zero embeddings remove the identity of the input token, so the answer depends on the
    // position alone.
    values["dec.embed.token.weight"] = std::vector<float>(static_cast<size_t>(D * V), 0.0f);
    values["dec.embed.pos_enc"] = pos;
    values["dec.head.weight"] = head;
    values["dec.head.bias"] = std::vector<float>(static_cast<size_t>(V), 0.0f);
    // Weight one and bias zero reduce a norm to plain normalisation.
    const std::vector<float> ones(static_cast<size_t>(D), 1.0f), zeros(static_cast<size_t>(D), 0.0f);
    for (const char * n : {"dec.embed.norm", "dec.norm"}) {
        values[std::string(n) + ".weight"] = ones;
        values[std::string(n) + ".bias"] = zeros;
    }
    // Zeroing the last projection of each sub-layer is enough to silence it; the random q, k, v
    // and norm weights before it can stay, as whatever they produce is multiplied by zero.
    for (int l = 0; l < dec_layers; ++l) {
        const std::string p = "dec.layer." + std::to_string(l) + ".";
        values[p + "self_attn.o.weight"] = std::vector<float>(static_cast<size_t>(D * D), 0.0f);
        values[p + "self_attn.o.bias"] = zeros;
        values[p + "cross_attn.o.weight"] = std::vector<float>(static_cast<size_t>(D * D), 0.0f);
        values[p + "cross_attn.o.bias"] = zeros;
        values[p + "ffn.down.weight"] = std::vector<float>(static_cast<size_t>(dec_ff * D), 0.0f);
        values[p + "ffn.down.bias"] = zeros;
    }
}

GgufFixture TinyEncDec::fixture() const {
    GgufFixture f;
    const std::string a = cohere ? "stt.cohere." : "stt.canary.";
    const int64_t V = static_cast<int64_t>(pieces().size());
    // These three helpers honour omitted_keys. Keys written straight through f, such as the
    // architecture, the booleans and the arrays, are present even when named there; the
    // end-of-sequence id further down has its own check.
    auto U = [&](const std::string & k, uint32_t v) {
        if (omitted_keys.count(k) == 0) f.u32(k, v);
    };
    auto S = [&](const std::string & k, const std::string & v) {
        if (omitted_keys.count(k) == 0) f.str(k, v);
    };
    auto F = [&](const std::string & k, float v) {
        if (omitted_keys.count(k) == 0) f.f32(k, v);
    };
    f.str("general.architecture", cohere ? "cohere_asr" : "canary");
    U(a + "encoder.n_layers", enc_layers);
    U(a + "encoder.d_model", enc_d);
    U(a + "encoder.n_heads", enc_heads);
    U(a + "encoder.d_ff", enc_ff);
    U(a + "encoder.conv_kernel", kernel);
    U(a + "encoder.subsampling_factor", factor);
    U(a + "encoder.subsampling_channels", channels);
    U(a + "encoder.pos_emb_max_len", pos_max);
    U(a + "decoder.n_layers", dec_layers);
    U(a + "decoder.n_heads", dec_heads);
    S(a + "decoder.activation", activation);
    // The families name the same decoder sizes differently. Cohere gets a start token id, while
    // canary also gets its vocabulary size, prompt format, special ids and languages.
    if (cohere) {
        U(a + "decoder.hidden_size", dec_d);
        U(a + "decoder.inner_size", dec_ff);
        U(a + "decoder.max_seq_len", max_pos);
        U(a + "decoder_start_token_id", k_sot);
    } else {
        U(a + "decoder.d_model", dec_d);
        U(a + "decoder.d_ff", dec_ff);
        U(a + "decoder.max_position", max_pos);
        U(a + "decoder.vocab_size", static_cast<uint32_t>(V));
        // The key is written under the same switch as the enc.proj tensors below, so the two
        // agree.
        if (proj) f.boolean(a + "decoder.encoder_decoder_proj", true);
        S(a + "tokenizer.prompt_format", prompt_format);
        f.boolean(a + "tokenizer.single_sp", single_sp);
        // Both languages point at the same six ids, 14 to 19, which are the ordinary pieces
        // between the special ones and <unk> at 20.
        if (lang_slices && !single_sp) {
            f.strs(a + "tokenizer.lang_codes", {"en", "de"});
            f.i32s(a + "tokenizer.lang_offsets", {14, 14});
            f.i32s(a + "tokenizer.lang_sizes", {6, 6});
        }
        // Each number is the index of the matching string in pieces.
        const std::pair<const char *, int> specials[] = {{"startoftranscript_id", 2},
                                                         {"startofcontext_id", 3},
                                                         {"endoftext_id", 1},
                                                         {"pad_id", 0},
                                                         {"pnc_id", 6},
                                                         {"nopnc_id", 7},
                                                         {"noitn_id", 8},
                                                         {"notimestamp_id", 9},
                                                         {"nodiarize_id", 10},
                                                         {"transcribe_id", 4},
                                                         {"translate_id", 5},
                                                         {"lang.en_id", 12},
                                                         {"lang.de_id", 13}};
        for (const auto & s : specials) U(a + "special." + s.first, static_cast<uint32_t>(s.second));
        f.strs("general.languages", {"en", "de"});
    }
    S("stt.frontend.type", "mel");
    U("stt.frontend.num_mels", mels);
    U("stt.frontend.sample_rate", 16000);
    U("stt.frontend.n_fft", 512);
    U("stt.frontend.win_length", 400);
    U("stt.frontend.hop_length", 160);
    S("stt.frontend.window", "hann");
    S("stt.frontend.normalize", "per_feature");
    F("stt.frontend.dither", 0.0f);
    F("stt.frontend.pre_emphasis", 0.97f);
    F("stt.frontend.f_min", 0.0f);
    F("stt.frontend.f_max", 8000.0f);
    f.str("tokenizer.ggml.model", "unigram");
    f.strs("tokenizer.ggml.tokens", pieces());
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (size_t i = 0; i < pieces().size(); ++i) {
        // Scores fall with the id, from 0 for the first piece to -20 for <unk>, so of two pieces
        // the earlier has the better score.
        scores.push_back(-static_cast<float>(i));
        // Ids 0 to 13 are control pieces, 20 is the unknown piece and 14 to 19 are normal text.
        types.push_back(i < 14 ? 3 : i == 20 ? 2 : 1);
    }
    f.f32s("tokenizer.ggml.scores", scores);
    f.i32s("tokenizer.ggml.token_type", types);
    if (omitted_keys.count("tokenizer.ggml.eos_token_id") == 0) f.u32("tokenizer.ggml.eos_token_id", k_eos);
    f.u32("tokenizer.ggml.unknown_token_id", 20);
    // Runs after the built-in keys and before the first tensor is added.
    if (extra_keys) extra_keys(f);

    // Every random tensor takes the next seed, starting at 1001 for seed 1. The counter moves on
    // even for a tensor that is omitted or overridden, so dropping one leaves the values of the
    // rest unchanged. Adding one in the middle, a second encoder layer for instance, shifts those
    // after it.
    uint32_t s = seed * 1000;
    auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, std::vector<float> v) {
        if (omitted_tensors.count(name) != 0) return;
        const auto given = values.find(name);
        // A supplied value is passed on without a length check here, so it has to match the shape.
        f.tensor(name, type, ne, given != values.end() ? given->second : v);
    };
    auto matrix = [&](const std::string & name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
        // A uniform value in ±r has variance r²/3, so this range gives about 0.96/ne[0], which
        // keeps a product over ne[0] inputs near unit scale. For 16 inputs r is 0.425. For the
        // convolutions ne[0] is just the kernel width.
        const float r = 1.7f / std::sqrt(static_cast<float>(ne[0]));
        add(name, type, ne, uniform(count(ne), ++s, -r, r));
    };
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, float lo, float hi) {
        add(name, GGML_TYPE_F32, ne, uniform(count(ne), ++s, lo, hi));
    };
    const int64_t E = enc_d, C = channels, D = dec_d;
    const std::string pe = "enc.pre_encode.conv.";
    // Convolutions 0, 2 and 5 have 3×3 filters that see one input channel each, while 3 and 6 are
    // 1×1 and mix all C channels.
    matrix(pe + "0.weight", {3, 3, 1, C}, conv_type);
    matrix(pe + "2.weight", {3, 3, 1, C}, conv_type);
    matrix(pe + "3.weight", {1, 1, C, C}, conv_type);
    matrix(pe + "5.weight", {3, 3, 1, C}, conv_type);
    matrix(pe + "6.weight", {1, 1, C, C}, conv_type);
    for (const char * n : {"0", "2", "3", "5", "6"}) vec(pe + n + ".bias", {C}, -0.1f, 0.1f);
    // The input width is channels times the Mel bins left after subsampling: 4 * (128 / 8) = 64.
    // The division is an integer one, so factor should divide mels.
    matrix("enc.pre_encode.out.weight", {C * (mels / factor), E});
    vec("enc.pre_encode.out.bias", {E}, -0.1f, 0.1f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            vec(p + n + ".weight", {E}, 0.8f, 1.2f);
            vec(p + n + ".bias", {E}, -0.1f, 0.1f);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            matrix(p + ff + ".linear1.weight", {E, enc_ff});
            vec(p + ff + ".linear1.bias", {enc_ff}, -0.1f, 0.1f);
            matrix(p + ff + ".linear2.weight", {enc_ff, E});
            vec(p + ff + ".linear2.bias", {E}, -0.1f, 0.1f);
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            matrix(p + "attn." + n + ".weight", {E, E});
            vec(p + "attn." + n + ".bias", {E}, -0.1f, 0.1f);
        }
        matrix(p + "attn.linear_pos.weight", {E, E});
        // One row per head, each as wide as the head: 16 / 2 = 8 values for 2 heads. enc_heads has
        // to divide enc_d.
        vec(p + "attn.pos_bias_u", {E / enc_heads, enc_heads}, -0.1f, 0.1f);
        vec(p + "attn.pos_bias_v", {E / enc_heads, enc_heads}, -0.1f, 0.1f);
        // The output is twice as wide as the E channels the depthwise convolution takes, because
        // the gate between them uses up one half.
        matrix(p + "conv.pointwise1.weight", {1, E, 2 * E}, conv_type);
        vec(p + "conv.pointwise1.bias", {2 * E}, -0.1f, 0.1f);
        matrix(p + "conv.depthwise.weight", {kernel, 1, E}, conv_type);
        vec(p + "conv.depthwise.bias", {E}, -0.1f, 0.1f);
        matrix(p + "conv.pointwise2.weight", {1, E, E}, conv_type);
        vec(p + "conv.pointwise2.bias", {E}, -0.1f, 0.1f);
        vec(p + "conv.bn.weight", {E}, 0.8f, 1.2f);
        vec(p + "conv.bn.bias", {E}, -0.1f, 0.1f);
        vec(p + "conv.bn.running_mean", {E}, -0.1f, 0.1f);
        // The range stays well above zero because a batch norm divides by the square root of the
        // variance.
        vec(p + "conv.bn.running_var", {E}, 0.5f, 1.5f);
    }
    if (cohere) {
        matrix("enc_dec_proj.weight", {E, D});
        vec("enc_dec_proj.bias", {D}, -0.1f, 0.1f);
    } else if (proj) {
        matrix("enc.proj.weight", {E, D});
        vec("enc.proj.bias", {D}, -0.1f, 0.1f);
    }
    matrix("dec.embed.token.weight", {D, V});
    // Learned-style random positions, with room for max_pos of them; script_hello swaps in its own
    // table of the same size.
    vec("dec.embed.pos_enc", {D, max_pos}, -1.0f, 1.0f);
    vec("dec.embed.norm.weight", {D}, 0.8f, 1.2f);
    vec("dec.embed.norm.bias", {D}, -0.1f, 0.1f);
    for (int i = 0; i < dec_layers; ++i) {
        // Both families have the same decoder shapes, and the names chosen here and below are what
        // differs.
        const std::string p = (cohere ? "dec.blocks." : "dec.layer.") + std::to_string(i) + ".";
        const char * n1 = cohere ? "norm_self" : "norm1";
        const char * n2 = cohere ? "norm_cross" : "norm2";
        const char * n3 = cohere ? "norm_ff" : "norm3";
        for (const char * n : {n1, n2, n3}) {
            vec(p + n + ".weight", {D}, 0.8f, 1.2f);
            vec(p + n + ".bias", {D}, -0.1f, 0.1f);
        }
        for (const char * at : {"self_attn.", "cross_attn."}) {
            for (const char * n : {"q", "k", "v", cohere ? "out" : "o"}) {
                matrix(p + at + n + ".weight", {D, D});
                vec(p + at + n + ".bias", {D}, -0.1f, 0.1f);
            }
        }
        const std::string up = cohere ? "ff.dense_in" : "ffn.up", down = cohere ? "ff.dense_out" : "ffn.down";
        matrix(p + up + ".weight", {D, dec_ff});
        vec(p + up + ".bias", {dec_ff}, -0.1f, 0.1f);
        matrix(p + down + ".weight", {dec_ff, D});
        vec(p + down + ".bias", {D}, -0.1f, 0.1f);
    }
    // Cohere gets a head bias but no head matrix of its own, so the dec.head and dec.norm entries
    // that script_hello stores match no tensor in it.
    if (cohere) {
        vec("dec.final_norm.weight", {D}, 0.8f, 1.2f);
        vec("dec.final_norm.bias", {D}, -0.1f, 0.1f);
        vec("head.bias", {V}, -0.1f, 0.1f);
    } else {
        vec("dec.norm.weight", {D}, 0.8f, 1.2f);
        vec("dec.norm.bias", {D}, -0.1f, 0.1f);
        matrix("dec.head.weight", {D, V});
        vec("dec.head.bias", {V}, -0.1f, 0.1f);
    }
    return f;
}

std::string TinyEncDec::write(const std::string & path) const {
    return fixture().write(path);
}

}  // namespace vocrit::testing
