// A tiny moonshine model written at test time: real keys and tensor names, seeded weights.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyMoonshine {
    int d_model = 16;
    int n_heads = 2;
    int enc_layers = 1;
    int dec_layers = 1;
    int enc_ffn = 24;
    int dec_ffn = 12;
    int max_pos = 24;
    std::vector<int> channels = {16, 24, 16};
    std::vector<int> kernels = {8, 3, 3};
    std::vector<int> strides = {4, 2, 2};
    // Pieces of the vocabulary; its size is the vocabulary size.
    std::vector<std::string> pieces = {"\xE2\x96\x81" "a", "</s>", "<s>", "\xE2\x96\x81hello", "\xE2\x96\x81world",
                                       "b", "c", "d"};
    int bos = 2;
    int eos = 1;
    int pad = 1;
    int start = 2;
    float partial_rotary = 0.9f;
    int pad_head_multiple = 0;
    uint32_t seed = 1;
    std::set<std::string> omitted_tensors;
    // Given values of single tensors, in place of seeded ones.
    std::map<std::string, std::vector<float>> values;
    // Called last: keys set here replace earlier ones.
    std::function<void(GgufFixture &)> extra_keys;

    // A decoder whose attention adds nothing and whose feed-forward block maps each token's
    // embedding to its successor's: from the start token it says "hello world" and ends,
    // whatever the audio.
    void script_hello_world();
    // The same with any successor rule; with attention_scale > 0 the attention output
    // projections get seeded values of that size instead of zeros, so attention takes part
    // without outweighing the rule.
    void script(const std::function<int(int)> & next, float attention_scale = 0.0f);

    GgufFixture fixture() const;
    std::string write(const std::string & path) const;
};

}  // namespace vocrit::testing
