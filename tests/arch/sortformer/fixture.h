// Tiny sortformer diarizers for tests: every key and tensor of the real format at toy sizes
// (one conformer block of width 16, one transformer block of width 8, 16 Mel bands), with
// seeded random weights. The head can be scripted so that every frame gets known speaker
// probabilities whatever the audio. The same diarizer can be written as a model file of its
// own or embedded in a parakeet fixture under a tensor-name prefix.
//
//   TinySortformer d;
//   d.script_slots({8, -8, 8, -8});     // slots 0 and 2 active on every frame
//   d.write(dir.file("d.gguf"));
//   TinyParakeet p;  d.embed_into(p);  p.write(dir.file("p.gguf"));
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "ggml.h"
#include "support/fixture_edits.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinySortformer : FixtureEdits<TinySortformer> {
    int max_speakers = 4;
    int frame_hop = 1280;
    int n_layers = 1;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 32;
    int conv_kernel = 3;
    int subsampling_channels = 4;
    int num_mels = 16;
    int tf_layers = 1;
    int tf_d_model = 8;
    int tf_heads = 2;
    int tf_d_ff = 16;
    int chunk_len = 4;
    int fifo_len = 4;
    int spkcache_len = 16;
    int update_period = 4;
    std::string normalize = "per_feature";
    uint32_t seed = 3;

    // The head ignores the network: speaker s gets sigmoid(logits[s]) on every frame.
    TinySortformer & script_slots(const std::vector<float> & logits);

    // Every tensor, unprefixed, after edits.
    std::vector<TensorSpec> tensors() const;
    // The "stt.sortformer.*" keys (and, for a file of its own, the front-end keys).
    void add_keys(GgufFixture & f, bool frontend) const;

    GgufFixture fixture() const;
    // Adds the diarizer's keys and "<prefix>"-named tensors to a parakeet fixture, with
    // "stt.parakeet.diarizer.embedded" true; an empty prefix_key leaves the prefix key out.
    void embed_into(TinyParakeet & p, const std::string & prefix = "sortformer.", bool write_prefix_key = false) const;
};

}  // namespace vocrit::testing
