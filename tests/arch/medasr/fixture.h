// Tiny medasr model files for tests: every key and tensor of the real format at toy sizes
// (2 blocks, hidden 16, 2 heads, 16 Mel bands, a ten-piece unigram vocabulary whose ids 1 to 3
// are specials, blank 0), with seeded random weights that a test may replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/catalog_edits.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyMedAsr {
    int n_layers = 2;
    int hidden = 16;
    int n_heads = 2;
    int intermediate = 32;
    int conv_kernel = 3;
    int sub_kernel = 3;
    int sub_channels = 8;
    int num_mels = 16;
    int n_fft = 512;
    int win_length = 400;
    int hop_length = 160;
    int max_pos_emb = 1500;
    float conv_residual_w0 = 1.0f, conv_residual_w1 = 0.5f;
    float ff_residual_w0 = 1.0f, ff_residual_w1 = 0.5f;
    std::vector<std::string> pieces = {"<blank>", "<s>", "</s>", "<unk>", "\xE2\x96\x81hello",
                                       "\xE2\x96\x81wor", "ld", "\xE2\x96\x81the", "s", "x"};
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 1;
    std::function<void(GgufFixture &)> keys;  // set after the standard keys
    CatalogEdits edits;

    // The projection ignores the encoder: piece 4 ("hello") wins every frame.
    TinyMedAsr & script_hello();

    int vocab() const { return static_cast<int>(pieces.size()); }
    std::vector<CatalogTensor> tensors();
    std::vector<float> values(const std::string & name);
    GgufFixture fixture();
    std::string write(const std::string & path);
};

}  // namespace vocrit::testing
