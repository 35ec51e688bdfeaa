// Tiny gigaam model files for tests: every key and tensor of the real format at toy sizes
// (2 blocks, d_model 16, 2 heads, 16 Mel bands, a ten-piece unigram vocabulary, a 320-point
// front-end with hop 160), with seeded random weights that a test may replace.
//
//   TinyGigaam m;                         // RNN-T head
//   m.head = "ctc";
//   m.keys = [](GgufFixture & f) { f.u32("stt.gigaam.encoder.n_heads", 7); };  // a rejection
//   m.edits.omit_tensor("head.ctc.bias");
//   m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/catalog_edits.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyGigaam {
    std::string head = "rnnt";  // "rnnt" or "ctc"
    int n_layers = 2;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 32;
    int conv_kernel = 3;
    int subs_kernel = 3;
    int num_mels = 16;
    int n_fft = 320;
    int win_length = 320;
    int hop_length = 160;
    int pred_hidden = 8;
    int pred_layers = 1;
    int joint_hidden = 8;
    std::vector<std::string> pieces = {"<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81wor", "ld",  "\xE2\x96\x81the",
                                       "s",     "\xE2\x96\x81" "a",     "x",               "\xE2\x96\x81" "cat", "t"};
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 1;
    // Keys set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> keys;

    CatalogEdits edits;

    // Scripts the head whatever the audio: RNN-T emits the pieces 1, 2, 3 ("hello world") at
    // encoder frame 0; CTC emits piece 1 ("hello") at frame 0 only.
    TinyGigaam & script_hello_world();

    int classes() const { return static_cast<int>(pieces.size()) + 1; }  // blank last

    std::vector<CatalogTensor> tensors();
    std::vector<float> values(const std::string & name);

    GgufFixture fixture();
    std::string write(const std::string & path);
};

}  // namespace vocrit::testing
