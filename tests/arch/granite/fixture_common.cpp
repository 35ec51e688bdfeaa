#include "arch/granite/fixture_common.h"

#include <cmath>
#include <stdexcept>

#include "arch/granite/fixture.h"
#include "support/random_floats.h"

namespace vocrit::testing::granite_fixture {
namespace {

uint32_t name_hash(const std::string & s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

std::vector<float> initial_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                  Init init) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed * 7919u + name_hash(name));
    const float fan_in = ne.size() >= 2 ? static_cast<float>(ne[0] * (ne.size() >= 3 ? ne[1] : 1)) : 1.0f;
    for (float & x : v) {
        switch (init) {
            case Init::matrix: x /= std::sqrt(fan_in); break;
            case Init::norm_w: x = 1.0f + 0.1f * x; break;
            case Init::small: x *= 0.1f; break;
            case Init::var: x = 1.0f + 0.5f * x; break;
            case Init::embed: break;
            case Init::positive: x = 0.05f + 0.5f * std::fabs(x); break;
        }
    }
    return v;
}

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
    if (keys.find(key) == keys.end()) key_order.push_back(key);
    keys[key] = std::move(fn);
}

GgufFixture make_fixture(const std::map<std::string, KeyWriter> & keys, const std::vector<std::string> & key_order,
                         const std::vector<TensorSpec> & tensors) {
    GgufFixture f;
    for (const std::string & k : key_order) {
        auto it = keys.find(k);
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

void set_byte_level_vocab(const KeySetter & set, const std::vector<std::string> & toks) {
    std::vector<int32_t> types;
    for (const std::string & s : toks) types.push_back(s.size() > 2 && s[0] == '<' && s[1] == '|' ? 3 : 1);
    set("tokenizer.ggml.model", [](GgufFixture & f) { f.str("tokenizer.ggml.model", "gpt2"); });
    set("tokenizer.ggml.pre", [](GgufFixture & f) { f.str("tokenizer.ggml.pre", "qwen2"); });
    set("tokenizer.ggml.tokens", [toks](GgufFixture & f) { f.strs("tokenizer.ggml.tokens", toks); });
    set("tokenizer.ggml.token_type", [types](GgufFixture & f) { f.i32s("tokenizer.ggml.token_type", types); });
    const std::vector<std::string> merges = {byte_level(" ") + " " + "t", "e r"};
    set("tokenizer.ggml.merges", [merges](GgufFixture & f) { f.strs("tokenizer.ggml.merges", merges); });
}

void add_lm_tensors(const TensorList & list, ggml_type mt, int64_t D, int64_t V, int layers, int heads, int kv_heads,
                    int64_t F) {
    const int64_t hd = D / heads;
    list.add("dec.token_embd.weight", mt, {D, V}, Init::embed);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        list.add(p + "norm_attn.weight", GGML_TYPE_F32, {D}, Init::norm_w);
        list.add(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, Init::norm_w);
        list.add(p + "attn.q.weight", mt, {D, heads * hd}, Init::matrix);
        list.add(p + "attn.k.weight", mt, {D, kv_heads * hd}, Init::matrix);
        list.add(p + "attn.v.weight", mt, {D, kv_heads * hd}, Init::matrix);
        list.add(p + "attn.o.weight", mt, {heads * hd, D}, Init::matrix);
        list.add(p + "ffn.gate.weight", mt, {D, F}, Init::matrix);
        list.add(p + "ffn.up.weight", mt, {D, F}, Init::matrix);
        list.add(p + "ffn.down.weight", mt, {F, D}, Init::matrix);
    }
    list.add("dec.output_norm.weight", GGML_TYPE_F32, {D}, Init::norm_w);
}

}  // namespace vocrit::testing::granite_fixture
