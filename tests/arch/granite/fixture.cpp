/*
 * Builds a toy granite speech model: refresh_keys() turns the size fields into metadata key
 * writers, tensors() turns the same fields into a tensor list, and the base class joins the two
 * into one fixture. Keys are fixed when refreshed but shapes are computed when asked for, so a
 * size changed without a refresh leaves the two in disagreement. pieces() feeds both the token
 * list and the vocabulary width, and successor() replaces random decoder weights with a
 * predictable chain of tokens.
 */
#include "arch/granite/fixture.h"

#include <cmath>
#include <stdexcept>

#include "support/random_floats.h"

namespace vocrit::testing {

using granite_fixture::Init;

namespace {

// GPT-2's byte-to-symbol map.
std::vector<std::string> byte_symbols() {
    std::vector<int> cps(256, -1);
    for (int b = 0; b < 256; ++b) {
        // These bytes stand for themselves; the others, such as controls and the space, stay at -1
        // for the next loop to fill.
        if ((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF)) cps[b] = b;
    }
    // The remaining bytes take code points from 256 upwards in byte order. Space is byte 32 and
    // the 33rd such byte, so it becomes 256 + 32 = 288 (U+0120).
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        if (cps[b] < 0) cps[b] = 256 + extra++;
    }
    std::vector<std::string> out;
    for (int cp : cps) {
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else {
            // Two UTF-8 bytes are enough, because the highest code point assigned is 323, well
            // below 0x800. U+0120 becomes C4 A0.
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::string byte_level(const std::string & text) {
    static const std::vector<std::string> sym = byte_symbols();
    std::string out;
    // The unsigned loop variable matters: a plain char may be negative for bytes from 0x80 up and
    // would index outside the table.
    for (unsigned char c : text) out += sym[c];
    return out;
}

// The position in this list is the token id, so byte b has id b, and the chat pieces must keep the
// order of the k_ constants (256 to 260). The last two entries, ids 261 and 262, are the results
// of the two merges that set_byte_level_vocab() writes, so the two places must change together.
const std::vector<std::string> & TinyGranite::pieces() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> v = byte_symbols();
        for (const char * s : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"}) {
            v.push_back(s);
        }
        v.push_back(byte_level(" t"));
        v.push_back(byte_level("er"));
        return v;
    }();
    return p;
}

TinyGranite::TinyGranite() { refresh_keys(); }

// Running this again overwrites each key it writes, so a test that sets one of them by hand, such
// as the window size, must do so after the refresh.
TinyGranite & TinyGranite::refresh_keys() {
    str("general.architecture", "granite_speech");
    if (!variant.empty()) str("stt.variant", variant);
    const std::string e = "stt.granite.encoder.";
    u32(e + "n_layers", enc_layers);
    u32(e + "hidden", E);
    u32(e + "n_heads", enc_heads);
    u32(e + "head_dim", E / enc_heads);
    u32(e + "input_dim", 2 * num_mels);
    u32(e + "output_dim", ctc_dim);
    u32(e + "feedforward_mult", ff_mult);
    u32(e + "conv_kernel_size", kernel);
    u32(e + "conv_expansion", conv_exp);
    u32(e + "max_pos_emb", max_pos);
    u32(e + "context_size", S);
    i32s_or_none(e + "cat_hidden_layers", cat_layers);
    const std::string p = "stt.granite.projector.";
    u32(p + "n_layers", prj_layers);
    u32(p + "hidden", P);
    u32(p + "intermediate", prj_inter);
    u32(p + "n_heads", prj_heads);
    // The projector sees the encoder output joined with one more vector of width E per entry in
    // cat_layers: two entries give 8 * 3 = 24. tensors() computes the same width as W.
    u32(p + "encoder_hidden_size", E * (1 + static_cast<int>(cat_layers.size())));
    u32(p + "cross_attn_frequency", 1);
    str(p + "hidden_act", "gelu");
    f32(p + "layer_norm_eps", 1e-12f);
    u32(p + "max_pos_emb", 2048);
    str(p + "position_embedding_type", "absolute");
    const std::string d = "stt.granite.decoder.";
    lm_shape_keys(d, "hidden_size", "intermediate_size", dec_layers, D, F, dec_heads, dec_kv_heads, max_positions);
    boolean(d + "tie_word_embeddings", tied);
    // The count subtracts the size of dropped_pieces while the token list below filters by
    // membership, so the two agree only if each dropped name really occurs in pieces().
    u32(d + "vocab_size", vocab_size() - static_cast<int>(dropped_pieces.size()));
    lm_scale_keys(d, 2.0f, 4.0f);
    u32("stt.granite.audio_token_id", k_audio);
    u32("stt.granite.downsample_rate", downsample);
    u32("stt.granite.window_size", window);
    granite_fixture::mel_frontend_keys(*this, num_mels, 512, 400, 160);
    f32("stt.frontend.dither", 0.0f);
    f32("stt.frontend.pre_emphasis", 0.97f);
    f32("stt.frontend.f_min", 0.0f);
    f32("stt.frontend.f_max", 8000.0f);
    for (const char * c : {"word_timestamps", "speaker_diarization", "vocabulary", "transcript_prefix"}) {
        boolean(std::string("stt.capability.") + c, true);
    }

    // Vocabulary.
    std::vector<std::string> toks;
    for (const std::string & s : pieces()) {
        if (dropped_pieces.count(s) == 0) toks.push_back(s);
    }
    // The id is searched for in the filtered list instead of taken from k_eot, because dropping an
    // earlier piece shifts it down. Without the piece, no end or start id is set here.
    int eot = -1;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i] == "<|end_of_text|>") eot = static_cast<int>(i);
    }
    byte_level_vocab(toks);
    if (eot >= 0) {
        u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eot));
        u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(eot));
    }
    const std::string tmpl = role_template ? "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>"
                                             "{{ m.content }}<|end_of_text|>\n{% endfor %}"
                                           : "{% for m in messages %}{{ m.role }}: {{ m.content }}{% endfor %}";
    str("tokenizer.chat_template", tmpl);
    return *this;
}

// Each pair in `next` gets its own slot of the width: the embedding of the first token is one-hot
// there, and the head row of the second responds to it. With D = 8, {5: 9, 7: 9} sets emb[5*8+0]
// and emb[7*8+1] to 1, and head[9*8+0] and head[9*8+1] to 10, so two tokens may share a successor.
// The arrays are sized from the current fields, so set those first, and leave `tied` false, since
// tensors() lists the output head only then.
TinyGranite & TinyGranite::successor(const std::map<int, int> & next) {
    const int V = vocab_size();
    std::vector<float> emb(static_cast<size_t>(D) * V, 0.0f);
    std::vector<float> head(static_cast<size_t>(D) * V, 0.0f);
    int slot = 0;
    for (const auto & kv : next) {
        // A width of D has room for D pairs. The throw comes before any weights are set, so a
        // failed call leaves the fixture as it was.
        if (slot >= D) throw std::runtime_error("successor: more tokens than the width");
        emb[static_cast<size_t>(kv.first) * D + slot] = 1.0f;
        head[static_cast<size_t>(kv.second) * D + slot] = 10.0f;
        ++slot;
    }
    set_values("dec.token_embd.weight", emb);
    set_values("dec.output.weight", head);
    return pass_through_lm(dec_layers, D, F);
}

std::vector<TinyGranite::TensorSpec> TinyGranite::tensors() const {
    std::vector<TensorSpec> out;
    const ggml_type mt = matrix_type;
    const granite_fixture::TensorList list = tensor_list(out, seed);
    auto add = [&list](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(name, type, std::move(ne), init);
    };
    // With the default sizes the head width is 8 / 2 = 4, and both the feed-forward and
    // convolution inner widths are 8 * 2 = 16. The int64_t casts make the products 64-bit, as
    // tensor extents are.
    const int64_t h = E / enc_heads, Em = int64_t{E} * ff_mult, Ex = int64_t{E} * conv_exp;
    const int64_t W = int64_t{E} * (1 + static_cast<int64_t>(cat_layers.size()));
    const int64_t V = vocab_size() - static_cast<int64_t>(dropped_pieces.size());
    granite_fixture::add_ctc_stem(list, mt, 2 * num_mels, E, ctc_dim);
    const granite_fixture::BlockNames names{'.', "up", "down", "norm_post", true};
    for (int i = 0; i < enc_layers; ++i) {
        granite_fixture::add_conformer_block(list, "enc.blocks." + std::to_string(i) + ".", names, mt, E, Em, Ex, h,
                                             max_pos, kernel);
    }
    add("proj.query", mt, {P, 3, 1}, Init::embed);
    add("proj.linear.weight", mt, {P, D}, Init::matrix);
    add("proj.linear.bias", GGML_TYPE_F32, {D}, Init::small);
    add("proj.qformer.final_norm.weight", GGML_TYPE_F32, {P}, Init::norm_w);
    add("proj.qformer.final_norm.bias", GGML_TYPE_F32, {P}, Init::small);
    for (int i = 0; i < prj_layers; ++i) {
        const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * m : {"q", "k", "v", "out"}) {
                // In cross attention, keys and values are read from the encoder side, so their
                // input width is W; queries come from the Q-Former itself and stay at P. With two
                // cat_layers entries, the key matrix is {24, 8} and the query matrix {8, 8}.
                const bool from_enc = std::string(a) == "cross_attn" && (std::string(m) == "k" || m[0] == 'v');
                add(p + a + "." + m + ".weight", mt, {from_enc ? W : P, P}, Init::matrix);
                add(p + a + "." + m + ".bias", GGML_TYPE_F32, {P}, Init::small);
            }
            add(p + "norm_" + a + ".weight", GGML_TYPE_F32, {P}, Init::norm_w);
            add(p + "norm_" + a + ".bias", GGML_TYPE_F32, {P}, Init::small);
        }
        add(p + "ffn.up.weight", mt, {P, prj_inter}, Init::matrix);
        add(p + "ffn.up.bias", GGML_TYPE_F32, {prj_inter}, Init::small);
        add(p + "ffn.down.weight", mt, {prj_inter, P}, Init::matrix);
        add(p + "ffn.down.bias", GGML_TYPE_F32, {P}, Init::small);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {P}, Init::norm_w);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {P}, Init::small);
    }
    granite_fixture::add_lm_tensors(list, mt, D, V, dec_layers, dec_heads, dec_kv_heads, F);
    if (!tied) add("dec.output.weight", mt, {D, V}, Init::matrix);
    // TensorList::add() applies a replacement only when its name comes up in the list. This pass
    // appends the replacements whose names did not, which lets a test add a tensor the model does
    // not normally have.
    for (const auto & r : replaced_) {
        bool present = false;
        for (const TensorSpec & t : out) present = present || t.name == r.first;
        if (!present) out.push_back(r.second);
    }
    return out;
}

}  // namespace vocrit::testing
