// Tiny granite5_ctc model files for tests: every key and tensor of the real format at toy sizes
// (width 8 with 2 heads, blocks of 4 frames, three encoder blocks, 8 Mel bands with deltas)
// over the byte-level vocabulary of the granite fixture, with a CTC width one larger (the extra
// id is the blank). Seeded random weights a test may replace.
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

struct TinyGranite5Ctc : granite_fixture::FixtureBuilder<TinyGranite5Ctc> {
    int layers = 3, E = 8, heads = 2, inter = 16, kernel = 3, conv_exp = 2, S = 4, max_pos = 4;
    int self_cond = 2;
    std::vector<int32_t> subsample = {1};  // written only when non-empty
    int num_mels = 8;
    bool deltas = true;
    int n_fft = 256, win = 256, hop = 160;
    int ctc_dim = 264;  // the vocabulary (263 pieces) and the blank
    int blank = 263;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 3;

    TinyGranite5Ctc();
    TinyGranite5Ctc & refresh_keys();
    // Zero CTC projection and a bias whose largest entry is `id`: every frame argmaxes to it.
    TinyGranite5Ctc & force_token(int id);

    using TensorSpec = granite_fixture::TensorSpec;
    std::vector<TensorSpec> tensors() const;
};

}  // namespace vocrit::testing
