// Pieces shared by the tiny model files of the recognisers that end in a Qwen-style language
// model (canary_qwen, funasr_nano, moss, qwen3_asr, voxtral, voxtral_realtime): the edits a test
// makes before writing, keys that a test may leave out, seeded tensors that a test may replace,
// retype or reshape, a byte-level vocabulary, the decoder blocks, and embeddings that steer a
// decoder whose blocks add nothing (the scripted answers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "support/gguf_fixture.h"
#include "text/byte_map.h"

namespace vocrit::testing {

using ReplacedValues = std::vector<std::pair<std::string, std::vector<float>>>;

// Sets keys on a fixture, passing over the ones a test left out.
class OmittableKeys {
public:
    OmittableKeys(GgufFixture & f, const std::set<std::string> & omitted) : f_(f), omitted_(omitted) {}
    bool keep(const std::string & k) const { return omitted_.count(k) == 0; }
    void u32(const std::string & k, uint32_t v);
    void f32(const std::string & k, float v);
    void str(const std::string & k, const std::string & v);
    void boolean(const std::string & k, bool v);
    void i32s(const std::string & k, const std::vector<int32_t> & v);
    void strs(const std::string & k, const std::vector<std::string> & v);
    GgufFixture & fixture() { return f_; }

private:
    GgufFixture & f_;
    const std::set<std::string> & omitted_;
};

// Adds tensors with seeded values (each tensor the next seed after `seed`), passing over the
// omitted ones; a tensor a test retyped takes its new type, one it reshaped its new type and
// extents (still seeded), one it replaced its given values.
class SeededTensors {
public:
    using Shapes = std::vector<std::pair<std::string, std::pair<ggml_type, std::vector<int64_t>>>>;
    using Types = std::vector<std::pair<std::string, ggml_type>>;

    SeededTensors(GgufFixture & f, uint32_t seed, const std::set<std::string> & omitted,
                  const ReplacedValues & replaced, const Types * retyped = nullptr, const Shapes * reshaped = nullptr)
        : seed(seed), f_(f), omitted_(omitted), replaced_(replaced), retyped_(retyped), reshaped_(reshaped) {}

    void operator()(const std::string & name, ggml_type type, const std::vector<int64_t> & ne);

    uint32_t seed;  // the last seed given out

private:
    GgufFixture & f_;
    const std::set<std::string> & omitted_;
    const ReplacedValues & replaced_;
    const Types * retyped_;
    const Shapes * reshaped_;
};

// The 256 byte pieces of a byte-level vocabulary, between `before` and `after`.
inline std::vector<std::string> byte_level_pieces(const std::vector<std::string> & before,
                                                  const std::vector<std::string> & after) {
    std::vector<std::string> p = before;
    for (int b = 0; b < 256; ++b) p.push_back(unicode::byte_map().utf8[b]);
    p.insert(p.end(), after.begin(), after.end());
    return p;
}

// The id of `piece`; std::out_of_range when there is none.
inline int piece_id(const std::vector<std::string> & pieces, const std::string & piece) {
    const auto it = std::find(pieces.begin(), pieces.end(), piece);
    if (it == pieces.end()) throw std::out_of_range("no piece " + piece);
    return static_cast<int>(it - pieces.begin());
}

// The tokenizer keys of a byte-level vocabulary: pieces in <...> (and in [...] when
// `bracketed_special`) are control pieces, the rest normal ones; no merges key when `merges` is
// empty.
void byte_level_tokenizer(OmittableKeys & k, const std::vector<std::string> & pieces,
                          const std::vector<std::string> & merges, bool bracketed_special = false);

// The frontend keys of a Whisper-style log-Mel front: 16 kHz, 25 ms Hann windows every 10 ms,
// `mels` bands up to 8 kHz, global normalisation.
void whisper_mel_frontend(OmittableKeys & k, int mels);

// The decoder's size keys under `prefix`, from `m`'s decoder sizes (`dec_layers`, `hidden`,
// `intermediate`, `dec_heads`, `kv_heads`, `head_dim`).
template <class Model>
void qwen_decoder_size_keys(OmittableKeys & k, const std::string & prefix, const Model & m) {
    k.u32(prefix + "n_layers", (uint32_t) m.dec_layers);
    k.u32(prefix + "hidden_size", (uint32_t) m.hidden);
    k.u32(prefix + "intermediate_size", (uint32_t) m.intermediate);
    k.u32(prefix + "n_heads", (uint32_t) m.dec_heads);
    k.u32(prefix + "n_kv_heads", (uint32_t) m.kv_heads);
    k.u32(prefix + "head_dim", (uint32_t) m.head_dim);
}

struct QwenDecoderDims {
    int layers;
    int hidden;
    int heads;
    int kv_heads;
    int head_dim;
    int intermediate;
};

// The tensors of the decoder blocks `prefix`0., `prefix`1., ...: matrices of type `M`, norms F32,
// and the per-head query and key norms when `qk_norm`.
void qwen_decoder_blocks(SeededTensors & t, const std::string & prefix, const QwenDecoderDims & d, ggml_type M,
                         bool qk_norm = true);

// Makes the blocks `prefix`0., `prefix`1., ... of `m` add nothing to the residual stream (and
// the output norm pass it on), so that the last hidden state is the embedding of the input token.
template <class Model>
void silence_decoder_blocks(Model & m, const std::string & prefix) {
    m.set_values("dec.output_norm.weight", std::vector<float>((size_t) m.hidden, 1.0f));
    for (int i = 0; i < m.dec_layers; ++i) {
        m.set_values(prefix + std::to_string(i) + ".attn.o.weight",
                     std::vector<float>((size_t) m.dec_heads * m.head_dim * m.hidden, 0.0f));
        m.set_values(prefix + std::to_string(i) + ".ffn.down.weight",
                     std::vector<float>((size_t) m.intermediate * m.hidden, 0.0f));
    }
}

// Tied embeddings under which a silent decoder always chooses `target`: every row 0.25 but the
// target's, 0.5.
std::vector<float> steer_to_piece(int vocab, int hidden, int target);

// Tied embeddings under which a silent decoder chooses `hi` after any of `starts` and `end` after
// `hi`: each start is e0, hi is 2 e0 + e1 (closest to e0), end is 10 e1 (closest to hi).
std::vector<float> steer_to_hi(int vocab, int hidden, const std::vector<int> & starts, int hi, int end);

// What every such fixture shares: the edits a test makes before writing (`Self` is the
// fixture, so that they chain), its vocabulary's ids, writing the file, and decoders scripted
// through the embeddings. `Self` has `pieces()`, `fixture()`, the decoder sizes (`hidden`,
// `dec_layers`, `dec_heads`, `head_dim`, `intermediate`) and `k_blocks`, the prefix of its
// decoder blocks.
template <class Self>
struct LmFixtureEdits {
    Self & omit_key(const std::string & key) {
        omitted_keys.insert(key);
        return static_cast<Self &>(*this);
    }
    Self & omit_tensor(const std::string & name) {
        omitted_tensors.insert(name);
        return static_cast<Self &>(*this);
    }
    Self & set_values(const std::string & name, const std::vector<float> & values) {
        replaced.emplace_back(name, values);
        return static_cast<Self &>(*this);
    }

    // The id of `piece`; std::out_of_range when there is none.
    int id_of(const std::string & piece) const { return piece_id(self().pieces(), piece); }
    int vocab() const { return static_cast<int>(self().pieces().size()); }
    std::string write(const std::string & path) const { return self().fixture().write(path); }

    // Scripts the answer "hi" then the end token: decoder blocks that add nothing, and
    // embeddings (the head tied to them) chosen so that the prompt's last piece (a line feed)
    // leads to "hi" and "hi" to "<|endoftext|>".
    Self & script_hi() {
        set_values("dec.token_embd.weight", steer_to_hi(vocab(), self().hidden, {id_of("\xC4\x8A")}, id_of("hi"),
                                                        id_of("<|endoftext|>")));
        silence_decoder_blocks(self(), Self::k_blocks);
        return self();
    }
    // Scripts a decoder that always chooses `piece`, whatever the audio and the prompt: the same
    // silent blocks, every embedding row the same vector except the piece's, twice as long.
    Self & script_piece(const std::string & piece) {
        set_values("dec.token_embd.weight", steer_to_piece(vocab(), self().hidden, id_of(piece)));
        silence_decoder_blocks(self(), Self::k_blocks);
        return self();
    }

    std::set<std::string> omitted_keys;
    std::set<std::string> omitted_tensors;
    ReplacedValues replaced;

private:
    Self & self() { return static_cast<Self &>(*this); }
    const Self & self() const { return static_cast<const Self &>(*this); }
};

}  // namespace vocrit::testing
