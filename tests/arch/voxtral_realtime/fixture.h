// Tiny voxtral_realtime model files for tests: every key and tensor of the real format at toy
// sizes (two encoder blocks of width 16, a two-layer decoder of width 48, 16 Mel bands, two
// encoder frames per audio token, 64 samples per audio token) with a small byte-level
// vocabulary and seeded weights.
//
// The decoder is steered: its first layer's feed-forward maps the embedding of the token at a
// position onto the embedding of a chosen successor, its other parts (attention output, the
// second layer's feed-forward, the delay scales, the audio rows) are small, so the tokens it
// writes follow the `next` table whatever the audio: the streaming pad leads to "hi", and so
// on. The encoder and projector weights are random.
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

struct TinyVoxtralRealtime {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int enc_head_dim = 8;
    int enc_ffn = 32;
    int mels = 16;
    int enc_window = 24;
    int downsample = 2;
    int dec_layers = 2;
    int hidden = 48;
    int dec_heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int intermediate = 48;
    int dec_window = 4096;
    int max_positions = 8192;
    int default_delay = 6;
    int ada_hidden = 8;
    int vocab = 40;   // pieces; the streaming pad sits at `pad_id`
    int pad_id = 32;
    uint32_t seed = 1;
    // Successor of each token; tokens not listed lead to the streaming pad.
    std::map<int, int> next;

    TinyVoxtralRealtime();

    // Edits before writing.
    TinyVoxtralRealtime & omit_key(const std::string & key);
    TinyVoxtralRealtime & omit_tensor(const std::string & name);
    TinyVoxtralRealtime & tensor_type(const std::string & name, ggml_type type);
    std::function<void(GgufFixture &)> extra_keys;  // applied after the model's keys

    // Ids of the pieces the steered decoder writes.
    static constexpr int k_bos = 1;
    static constexpr int k_eos = 2;
    int hi() const { return pad_id + 2; }
    int there() const { return pad_id + 3; }
    int friend_() const { return pad_id + 4; }
    // hi → there → friend → pad → hi ...; with `end`, friend → end of sequence.
    TinyVoxtralRealtime & loop_chain();
    TinyVoxtralRealtime & ending_chain();

    std::vector<std::string> pieces() const;
    GgufFixture fixture() const;
    std::string write(const std::string & path) const;

    std::set<std::string> omitted_keys;
    std::set<std::string> omitted_tensors;
    std::map<std::string, ggml_type> types;
};

// The tokens the steered decoder writes for a clip of n_audio audio tokens with the offline
// delay, as the offline step loop would (the first after the prefill included).
std::vector<int> expected_tokens(const TinyVoxtralRealtime & m, int n_audio);

}  // namespace vocrit::testing
