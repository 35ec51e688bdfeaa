// Tiny granite_nar model files for tests: every key and tensor of the real format at toy sizes
// (encoder width 8 with 2 heads, blocks of 4 frames, two encoder blocks, a one-block Q-Former
// of width 8 with windows of 6 frames and 2 queries, two language-model layers of width 8) over
// the byte-level vocabulary of the granite fixture. Seeded random weights a test may replace.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "arch/granite/fixture_common.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyGraniteNar : granite_fixture::FixtureBuilder<TinyGraniteNar> {
    int enc_layers = 2, E = 8, enc_heads = 2, ff_mult = 2, kernel = 3, conv_exp = 2, max_pos = 4, S = 4;
    int ctc_dim = 6, bpe_dim = 121, bpe_window = 2, bpe_blank = 0;
    std::vector<int32_t> layer_indices;  // written only when non-empty (absent: the last block)
    int prj_layers = 1, P = 8, prj_heads = 2, mlp_ratio = 2, block = 6, downsample = 3;
    int dec_layers = 2, D = 8, dec_heads = 2, dec_kv_heads = 1, F = 16, max_positions = 512;
    float emb_mult = 2.0f, logits_scaling = 4.0f;
    int num_mels = 8;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 5;

    static constexpr int k_eot = 256;

    TinyGraniteNar();
    TinyGraniteNar & refresh_keys();
    // A BPE head whose every frame argmaxes to `head_id` (hypothesis: head_id - 1 with blank 0),
    // and a language model that hands each text position's token back: zero attention and
    // feed-forward outputs, unit output norm, token embeddings of equal norm.
    TinyGraniteNar & echo_decoder(int head_id);

    using TensorSpec = granite_fixture::TensorSpec;
    std::vector<TensorSpec> tensors() const;
};

}  // namespace vocrit::testing
