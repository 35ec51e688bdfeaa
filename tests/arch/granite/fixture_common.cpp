/*
 * Turns names, shapes and a test's edits into the tensors and keys of a fixture. The add_
 * functions describe a model part as a series of TensorList::add() calls, and that method decides
 * whether each tensor is left out, replaced, given set values or filled by initial_values(). Keys
 * travel separately as stored writer functions, which set_key() keeps in order and make_fixture()
 * finally runs, before it adds the tensors.
 */
#include "arch/granite/fixture_common.h"

#include <cmath>
#include <stdexcept>

#include "arch/granite/fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing::granite_fixture {
namespace {

// 32-bit FNV-1a; the unsigned multiplication wraps by design. Unlike std::hash, it gives the same
// result with every standard library, so the weights derived from it can be reproduced.
uint32_t name_hash(const std::string & s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

// The generator's seed depends on the tensor's name and the fixture's seed, not on its place in
// the list, so leaving out or adding one tensor does not change the values of the others. Renaming
// a tensor does change its values.
std::vector<float> initial_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                  Init init) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed * 7919u + name_hash(name));
    // ne[0] is the input width of a matrix; a three-dimensional kernel also multiplies in ne[1]. A
    // {3, 1, 16} depthwise kernel has fan-in 3, and a {1, 8, 32} pointwise kernel has 8, the same
    // as the matrix {8, 32}.
    const float fan_in = ne.size() >= 2 ? static_cast<float>(ne[0] * (ne.size() >= 3 ? ne[1] : 1)) : 1.0f;
    for (float & x : v) {
        switch (init) {
            case Init::matrix: x /= std::sqrt(fan_in); break;
            case Init::norm_w: x = 1.0f + 0.1f * x; break;
            case Init::small: x *= 0.1f; break;
            case Init::var: x = 1.0f + 0.5f * x; break;
            case Init::embed: break;
            // The absolute value plus the offset keeps each result at 0.05 or more, whatever the
            // sign of the random number.
            case Init::positive: x = 0.05f + 0.5f * std::fabs(x); break;
        }
    }
    return v;
}

// The first match wins: omission, then replacement, then set values, then random ones. A
// replacement brings its own type and extents, while set values take those passed here, so their
// number must fit `ne`. The method can be const because it appends through a reference; the vector
// behind it must outlive the list.
void TensorList::add(const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) const {
    if (omitted_.count(name) != 0) return;
    if (replaced_ != nullptr) {
        auto r = replaced_->find(name);
        if (r != replaced_->end()) {
            out_.push_back(r->second);
            return;
        }
    }
    auto v = values_.find(name);
    out_.push_back({name, type, ne, v != values_.end() ? v->second : initial_values(name, seed_, ne, init)});
}

void set_key(std::map<std::string, KeyWriter> & keys, std::vector<std::string> & key_order, const std::string & key,
             KeyWriter fn) {
    // This test must come before the assignment, since keys[key] creates the entry and the key
    // would then never be added to the order. A key that is still present keeps its place when its
    // writer is replaced.
    if (keys.find(key) == keys.end()) key_order.push_back(key);
    keys[key] = std::move(fn);
}

GgufFixture make_fixture(const std::map<std::string, KeyWriter> & keys, const std::vector<std::string> & key_order,
                         const std::vector<TensorSpec> & tensors) {
    GgufFixture f;
    for (const std::string & k : key_order) {
        auto it = keys.find(k);
        // Erasing a writer, as omit_key() does, leaves the name in key_order, so a name without a
        // writer is passed over.
        if (it != keys.end()) it->second(f);
    }
    for (const TensorSpec & t : tensors) f.tensor(t.name, t.type, t.ne, t.values);
    return f;
}

std::vector<float> values_of(const std::vector<TensorSpec> & tensors, const std::string & name) {
    for (const TensorSpec & t : tensors) {
        if (t.name == name) return t.values;
    }
    throw std::runtime_error("no tensor " + name);
}

// Extents are {in, out}, as ggml puts the input width first. The projection and its bypass mirror
// each other: with the default sizes, 8 goes to 6 and back to 8.
void add_ctc_stem(const TensorList & list, ggml_type mt, int64_t in_dim, int64_t E, int64_t ctc_dim) {
    list.add("enc.input_linear.weight", mt, {in_dim, E}, Init::matrix);
    list.add("enc.input_linear.bias", GGML_TYPE_F32, {E}, Init::small);
    list.add("enc.ctc_proj.weight", mt, {E, ctc_dim}, Init::matrix);
    list.add("enc.ctc_proj.bias", GGML_TYPE_F32, {ctc_dim}, Init::small);
    list.add("enc.ctc_bypass.weight", mt, {ctc_dim, E}, Init::matrix);
    list.add("enc.ctc_bypass.bias", GGML_TYPE_F32, {E}, Init::small);
}

void add_conformer_block(const TensorList & list, const std::string & prefix, const BlockNames & n, ggml_type mt,
                         int64_t E, int64_t ff_inner, int64_t conv_inner, int64_t head_dim, int64_t max_pos,
                         int64_t kernel) {
    auto add = [&list, &prefix](const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) {
        list.add(prefix + name, type, std::move(ne), init);
    };
    // The separator goes into the attention, convolution and feed-forward names but not the norms:
    // '.' with "up" gives "ff1.up.weight", '_' with "linear1" gives "ff1_linear1.weight", and both
    // give "norm_ff1.weight".
    const std::string s(1, n.sep);
    const std::string attn = "attn" + s, conv = "conv" + s;
    const int64_t Ex = conv_inner;
    auto feed_forward = [&](const std::string & ff) {
        add("norm_" + ff + ".weight", GGML_TYPE_F32, {E}, Init::norm_w);
        add("norm_" + ff + ".bias", GGML_TYPE_F32, {E}, Init::small);
        add(ff + s + n.ff_in + ".weight", mt, {E, ff_inner}, Init::matrix);
        add(ff + s + n.ff_in + ".bias", GGML_TYPE_F32, {ff_inner}, Init::small);
        add(ff + s + n.ff_out + ".weight", mt, {ff_inner, E}, Init::matrix);
        add(ff + s + n.ff_out + ".bias", GGML_TYPE_F32, {E}, Init::small);
    };
    auto pointwise = [&](const std::string & name, int64_t in, int64_t out) {
        if (n.pointwise_kernels) {
            // The kernel form stays F32 even when `mt` is another type; only the matrix form
            // follows `mt`.
            add(conv + name, GGML_TYPE_F32, {1, in, out}, Init::matrix);
        } else {
            add(conv + name, mt, {in, out}, Init::matrix);
        }
    };
    feed_forward("ff1");
    add("norm_attn.weight", GGML_TYPE_F32, {E}, Init::norm_w);
    add("norm_attn.bias", GGML_TYPE_F32, {E}, Init::small);
    add(attn + "q.weight", mt, {E, E}, Init::matrix);
    // One matrix yields keys and values together, hence twice the width.
    add(attn + "kv.weight", mt, {E, 2 * E}, Init::matrix);
    add(attn + "out.weight", mt, {E, E}, Init::matrix);
    add(attn + "out.bias", GGML_TYPE_F32, {E}, Init::small);
    // One row for each relative distance from -max_pos to max_pos, zero included: 17 rows for
    // max_pos = 8.
    add(attn + "rel_pos_emb.weight", mt, {head_dim, 2 * max_pos + 1}, Init::embed);
    add("norm_conv.weight", GGML_TYPE_F32, {E}, Init::norm_w);
    add("norm_conv.bias", GGML_TYPE_F32, {E}, Init::small);
    // The first pointwise step produces 2 * Ex channels, but the depthwise kernel and the norm
    // work on Ex, because a gated unit between them halves the channels. With the defaults the
    // widths run 8, 32, 16, 8.
    pointwise("pointwise1.weight", E, 2 * Ex);
    add(conv + "pointwise1.bias", GGML_TYPE_F32, {2 * Ex}, Init::small);
    add(conv + "depthwise.weight", GGML_TYPE_F32, {kernel, 1, Ex}, Init::matrix);
    add(conv + "bn.weight", GGML_TYPE_F32, {Ex}, Init::norm_w);
    add(conv + "bn.bias", GGML_TYPE_F32, {Ex}, Init::small);
    add(conv + "bn.running_mean", GGML_TYPE_F32, {Ex}, Init::small);
    add(conv + "bn.running_var", GGML_TYPE_F32, {Ex}, Init::var);
    pointwise("pointwise2.weight", Ex, E);
    add(conv + "pointwise2.bias", GGML_TYPE_F32, {E}, Init::small);
    feed_forward("ff2");
    add(std::string(n.out_norm) + ".weight", GGML_TYPE_F32, {E}, Init::norm_w);
    add(std::string(n.out_norm) + ".bias", GGML_TYPE_F32, {E}, Init::small);
}

// The writers run later, in make_fixture(), when these locals are gone, so the lambdas must
// capture the lists by value.
void set_byte_level_vocab(const KeySetter & set, const std::vector<std::string> & toks) {
    std::vector<int32_t> types;
    // The length test comes first so that s[1] is not read on a one-character piece such as "<",
    // which remains an ordinary token of type 1.
    for (const std::string & s : toks) types.push_back(s.size() > 2 && s[0] == '<' && s[1] == '|' ? 3 : 1);
    set("tokenizer.ggml.model", [](GgufFixture & f) { f.str("tokenizer.ggml.model", "gpt2"); });
    set("tokenizer.ggml.pre", [](GgufFixture & f) { f.str("tokenizer.ggml.pre", "qwen2"); });
    set("tokenizer.ggml.tokens", [toks](GgufFixture & f) { f.strs("tokenizer.ggml.tokens", toks); });
    set("tokenizer.ggml.token_type", [types](GgufFixture & f) { f.i32s("tokenizer.ggml.token_type", types); });
    // A merge is written as two symbols with a space between them, so the space being merged must
    // appear in its mapped form (U+0120). The merged results must exist as tokens, and pieces()
    // ends with both.
    const std::vector<std::string> merges = {byte_level(" ") + " " + "t", "e r"};
    set("tokenizer.ggml.merges", [merges](GgufFixture & f) { f.strs("tokenizer.ggml.merges", merges); });
}

void add_lm_tensors(const TensorList & list, ggml_type mt, int64_t D, int64_t V, int layers, int heads, int kv_heads,
                    int64_t F) {
    // D should be a multiple of `heads`: pass_through_lm() sizes the attention output as D * D
    // values, which matches {heads * hd, D} only then.
    const int64_t hd = D / heads;
    list.add("dec.token_embd.weight", mt, {D, V}, Init::embed);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        list.add(p + "norm_attn.weight", GGML_TYPE_F32, {D}, Init::norm_w);
        list.add(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, Init::norm_w);
        list.add(p + "attn.q.weight", mt, {D, heads * hd}, Init::matrix);
        // Keys and values have kv_heads heads where queries have `heads`. With D = 8, two heads
        // and one key-value head, the query matrix is {8, 8} and these two are {8, 4}.
        list.add(p + "attn.k.weight", mt, {D, kv_heads * hd}, Init::matrix);
        list.add(p + "attn.v.weight", mt, {D, kv_heads * hd}, Init::matrix);
        list.add(p + "attn.o.weight", mt, {heads * hd, D}, Init::matrix);
        list.add(p + "ffn.gate.weight", mt, {D, F}, Init::matrix);
        list.add(p + "ffn.up.weight", mt, {D, F}, Init::matrix);
        list.add(p + "ffn.down.weight", mt, {F, D}, Init::matrix);
    }
    // The output head is not listed here; TinyGranite::tensors() adds it itself when the
    // embeddings are not tied.
    list.add("dec.output_norm.weight", GGML_TYPE_F32, {D}, Init::norm_w);
}

}  // namespace vocrit::testing::granite_fixture
