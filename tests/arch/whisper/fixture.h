// Tiny whisper models for tests, written at test time: a GGUF file with every key and tensor
// of the real format at toy sizes, and the legacy binary twin of the same weights.
//
//   TinyWhisper m;                              // 2+2 layers, width 16, 64 tokens
//   m.omit_key("stt.frontend.window");          // a rejection case
//   m.write(dir.file("m.gguf"));
//   TinyWhisper r = TinyWhisper::real_geometry(); // 51865 tokens, 80 Mel bins, 1500 positions
//   r.write_legacy(dir.file("m.bin"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyWhisper {
    int enc_layers = 2;
    int dec_layers = 2;
    int d_model = 16;
    int n_heads = 2;
    int ffn = 64;  // 4 x d_model, as the legacy format implies
    int n_mels = 80;
    int max_source = 8;
    int max_target = 24;
    int window_frames = 16;  // "stt.frontend.nb_max_frames"
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 7;

    // Vocabulary: text pieces (GPT-2 byte alphabet) then the specials at these ids.
    int n_vocab = 64;
    int n_text = 40;
    int eot = 40;
    int sot = 41;
    int lang0 = 42;  // "<|en|>", then "<|de|>"
    int translate = 44;
    int transcribe = 45;
    int prev = 46;
    int nospeech = 47;
    int notimestamps = 48;  // timestamps follow
    std::vector<std::string> languages = {"en", "de"};

    // The geometry of a real multilingual file (special ids where the real ones are),
    // keeping the toy widths.
    static TinyWhisper real_geometry();

    int first_timestamp() const { return notimestamps + 1; }
    std::vector<std::string> pieces() const;  // GGUF token texts

    TinyWhisper & omit_key(const std::string & key);
    TinyWhisper & omit_tensor(const std::string & name);
    // Replaces a tensor (or adds one the catalogue does not have).
    TinyWhisper & set_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                             const std::vector<float> & values);
    // Keys set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> extra_keys;

    struct TensorSpec {
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<float> values;
    };
    // Fixed logits: the final norm's weight is zero and its bias picks column 0 of the tied
    // head, whose entries become `logits` (one per token), so every position scores them.
    TinyWhisper & steer(const std::vector<float> & logits);

    // Every catalogue tensor in catalogue order with its values (after edits).
    std::vector<TensorSpec> tensors() const;
    std::vector<float> values(const std::string & name) const;

    GgufFixture fixture() const;
    std::string write(const std::string & path) const;

    // The legacy file of the same weights (F32 records). Field offsets are recorded in
    // `legacy_fields` (name, byte offset) for truncation tests.
    std::vector<unsigned char> legacy_bytes(std::vector<std::pair<std::string, size_t>> * legacy_fields = nullptr) const;
    std::string write_legacy(const std::string & path) const;

private:
    std::set<std::string> omitted_keys_;
    std::set<std::string> omitted_tensors_;
    std::map<std::string, TensorSpec> replaced_;
};

// The legacy record name of a catalogue tensor ("" for the two front-end tables).
std::string legacy_name_of(const std::string & catalog_name);

}  // namespace vocrit::testing
