// A tiny moonshine_streaming model written at test time: real keys and tensor names, seeded
// weights, and optionally a scripted decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_fixture.h"
#include "vocrit.h"

namespace vocrit::testing {

struct TinyStreaming {
    int d = 16;  // encoder and decoder width (no adapter projection)
    int n_heads = 2;
    int enc_ffn = 24;
    int dec_ffn = 12;
    int dec_layers = 1;
    int frame_len = 16;  // 64 samples per encoder frame
    int max_pos = 64;
    // (left, right) per encoder layer: left context 2 + 1, look-ahead 1 + 0.
    std::vector<int> windows = {3, 2, 2, 1};
    std::vector<std::string> pieces = {"\xE2\x96\x81" "a", "</s>", "<s>", "\xE2\x96\x81hello", "\xE2\x96\x81world",
                                       "b", "c", "d"};
    int eos = 1;
    int start = 2;
    int pad_head_multiple = 0;
    uint32_t seed = 1;
    std::map<std::string, std::vector<float>> values;
    std::function<void(GgufFixture &)> extra_keys;

    // A decoder whose feed-forward block maps each token's embedding to its successor's; with
    // attention_scale > 0 the attention output projections take seeded values of that size,
    // so the audio takes part without outweighing the rule.
    void script(const std::function<int(int)> & next, float attention_scale = 0.0f);
    // From the start token: "hello world", then the end token.
    void script_hello_world();

    GgufFixture fixture() const;
    std::string write(const std::string & path) const;

    // Writes the model to path and opens a session on it on the CPU with two threads.
    vocrit_status open_cpu(const std::string & path, vocrit_session ** out) const {
        write(path);
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 2;
        return vocrit_open(path.c_str(), &lp, &sp, out);
    }
};

}  // namespace vocrit::testing
