// What the granite-family fixture builders (granite, granite5_ctc, granite_nar) share: the
// seeded initial weights, a tensor list that honours a test's omitted, replaced and
// re-valued tensors, the key writers kept in file order, the byte-level vocabulary keys and
// the granite language model's tensors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/catalog_edits.h"
#include "support/fixture_edits.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing::granite_fixture {

enum class Init { matrix, norm_w, small, var, embed, positive };

// Seeded random values for a tensor of extents `ne`, scaled by kind (matrices by their fan-in).
std::vector<float> initial_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                  Init init);

using TensorSpec = CatalogTensor;

// Builds a fixture's tensor list: an omitted name is skipped, a replaced one stands as given,
// and a re-valued one keeps its type and extents with the test's values.
class TensorList {
public:
    TensorList(std::vector<TensorSpec> & out, uint32_t seed, const std::set<std::string> & omitted,
               const std::map<std::string, std::vector<float>> & values,
               const std::map<std::string, TensorSpec> * replaced = nullptr)
        : out_(out), seed_(seed), omitted_(omitted), values_(values), replaced_(replaced) {}
    void add(const std::string & name, ggml_type type, std::vector<int64_t> ne, Init init) const;

private:
    std::vector<TensorSpec> & out_;
    uint32_t seed_;
    const std::set<std::string> & omitted_;
    const std::map<std::string, std::vector<float>> & values_;
    const std::map<std::string, TensorSpec> * replaced_;
};

using KeyWriter = std::function<void(GgufFixture &)>;
using KeySetter = std::function<void(const std::string &, KeyWriter)>;

// Sets one key writer; a key not seen before goes to the end of the file's keys.
void set_key(std::map<std::string, KeyWriter> & keys, std::vector<std::string> & key_order, const std::string & key,
             KeyWriter fn);

// The keys in file order, then the tensors.
GgufFixture make_fixture(const std::map<std::string, KeyWriter> & keys, const std::vector<std::string> & key_order,
                         const std::vector<TensorSpec> & tensors);

// The values of the named tensor; throws when the list has none.
std::vector<float> values_of(const std::vector<TensorSpec> & tensors, const std::string & name);

// What every family member's builder holds: key writers by key in file order, and the tests'
// omitted, replaced and re-valued tensors. `Self` lists its tensors (`tensors()`) and keys.
template <class Self>
class FixtureBuilder : public FixtureEdits<Self> {
public:
    // Key writers by key, in file order; a test replaces or erases entries.
    std::map<std::string, KeyWriter> keys;
    std::vector<std::string> key_order;

    // Sets (or adds, at the end of the file's keys) one key writer.
    Self & put(const std::string & key, KeyWriter fn) {
        set_key(keys, key_order, key, std::move(fn));
        return self();
    }
    Self & u32(const std::string & key, uint32_t v) {
        return put(key, [key, v](GgufFixture & f) { f.u32(key, v); });
    }
    Self & f32(const std::string & key, float v) {
        return put(key, [key, v](GgufFixture & f) { f.f32(key, v); });
    }
    Self & str(const std::string & key, const std::string & v) {
        return put(key, [key, v](GgufFixture & f) { f.str(key, v); });
    }
    Self & boolean(const std::string & key, bool v) {
        return put(key, [key, v](GgufFixture & f) { f.boolean(key, v); });
    }
    // Writes `v` when non-empty and drops the key otherwise.
    Self & i32s_or_none(const std::string & key, const std::vector<int32_t> & v) {
        if (v.empty()) {
            keys.erase(key);
            return self();
        }
        return put(key, [key, v](GgufFixture & f) { f.i32s(key, v); });
    }
    // The language model's shape keys under `prefix`: blocks, width and inner width (under the
    // member's own key names), heads, SiLU, RMS norm, RoPE and positions.
    Self & lm_shape_keys(const std::string & prefix, const std::string & width_key, const std::string & inner_key,
                         int layers, int D, int F, int heads, int kv_heads, int max_positions) {
        u32(prefix + "n_layers", static_cast<uint32_t>(layers));
        u32(prefix + width_key, static_cast<uint32_t>(D));
        u32(prefix + inner_key, static_cast<uint32_t>(F));
        u32(prefix + "n_heads", static_cast<uint32_t>(heads));
        u32(prefix + "n_kv_heads", static_cast<uint32_t>(kv_heads));
        u32(prefix + "head_dim", static_cast<uint32_t>(D / heads));
        str(prefix + "hidden_act", "silu");
        f32(prefix + "rms_norm_eps", 1e-5f);
        f32(prefix + "rope_theta", 10000.0f);
        return u32(prefix + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    }
    // The language model's scale keys under `prefix`.
    Self & lm_scale_keys(const std::string & prefix, float embedding, float logits) {
        f32(prefix + "embedding_multiplier", embedding);
        f32(prefix + "logits_scaling", logits);
        f32(prefix + "attention_multiplier", 0.3f);
        return f32(prefix + "residual_multiplier", 0.5f);
    }
    // Leaves a key out (its writer goes).
    Self & omit_key(const std::string & key) {
        keys.erase(key);
        return self();
    }

    // Language-model blocks that pass their input through: zero attention and feed-forward
    // outputs in `layers` blocks of width `D` (inner width `F`), and a unit output norm.
    Self & pass_through_lm(int layers, int D, int F) {
        this->set_values("dec.output_norm.weight", std::vector<float>(static_cast<size_t>(D), 1.0f));
        for (int l = 0; l < layers; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            this->set_values(p + "attn.o.weight", std::vector<float>(static_cast<size_t>(D) * D, 0.0f));
            this->set_values(p + "ffn.down.weight", std::vector<float>(static_cast<size_t>(F) * D, 0.0f));
        }
        return self();
    }

    std::vector<float> values(const std::string & name) const { return values_of(self().tensors(), name); }
    GgufFixture fixture() const { return make_fixture(keys, key_order, self().tensors()); }

protected:
    // A tensor list over `out` honouring the test's edits.
    TensorList tensor_list(std::vector<TensorSpec> & out, uint32_t seed) const {
        return TensorList(out, seed, this->omitted_tensors_, this->values_, &this->replaced_);
    }
    // The byte-level vocabulary keys over `toks`.
    void byte_level_vocab(const std::vector<std::string> & toks) {
        set_byte_level_vocab([this](const std::string & k, KeyWriter fn) { put(k, std::move(fn)); }, toks);
    }

private:
    Self & self() { return static_cast<Self &>(*this); }
    const Self & self() const { return static_cast<const Self &>(*this); }
};

// The CTC stem of a family member's encoder: the input projection to width `E`, the CTC
// projection to `ctc_dim` and its bypass back.
void add_ctc_stem(const TensorList & list, ggml_type mt, int64_t in_dim, int64_t E, int64_t ctc_dim);

// How a family member names the parts of its conformer block.
struct BlockNames {
    char sep;               // between a module and its part: "attn.q" or "attn_q"
    const char * ff_in;     // "up" or "linear1"
    const char * ff_out;    // "down" or "linear2"
    const char * out_norm;  // "norm_post" or "norm_out"
    bool pointwise_kernels; // pointwise convolutions as F32 kernels {1, in, out}, else matrices {in, out}
};

// One conformer block at `prefix` ("enc.blocks.<i>."): two half feed-forwards of inner width
// `ff_inner`, relative-position attention (head width `head_dim`, positions up to `max_pos`),
// the convolution module (inner width `conv_inner`, depthwise `kernel`) and the output norm.
void add_conformer_block(const TensorList & list, const std::string & prefix, const BlockNames & n, ggml_type mt,
                         int64_t E, int64_t ff_inner, int64_t conv_inner, int64_t head_dim, int64_t max_pos,
                         int64_t kernel);

// The log-Mel front-end keys every family member writes: type, rate, bands, transform sizes,
// the periodic Hann window and per-utterance normalisation.
template <class Self>
void mel_frontend_keys(FixtureBuilder<Self> & b, int num_mels, int n_fft, int win, int hop) {
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft));
    b.u32("stt.frontend.win_length", static_cast<uint32_t>(win));
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop));
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "per_utterance");
}

// The byte-level BPE vocabulary keys (model, pre-tokenizer, tokens and types, merges) over
// `toks`; chat pieces ("<|...") are control tokens.
void set_byte_level_vocab(const KeySetter & set, const std::vector<std::string> & toks);

// The granite language model's tensors: token embedding (D x V), `layers` blocks of grouped
// attention and a gated feed-forward, and the output norm.
void add_lm_tensors(const TensorList & list, ggml_type mt, int64_t D, int64_t V, int layers, int heads, int kv_heads,
                    int64_t F);

}  // namespace vocrit::testing::granite_fixture
