// Tiny granite model files for tests: every key and tensor of the real format at toy sizes
// (encoder width 8 with 2 heads, blocks of 4 frames, two encoder blocks, one Q-Former block,
// two decoder layers of width 8) over a byte-level BPE vocabulary that holds the chat pieces,
// with seeded random weights a test may replace.
//
//   TinyGranite m;
//   m.u32("stt.granite.window_size", 0);
//   m.write(dir.file("m.gguf"));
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

struct TinyGranite : granite_fixture::FixtureBuilder<TinyGranite> {
    // Sizes (the keys follow them).
    int enc_layers = 2, E = 8, enc_heads = 2, ff_mult = 2, kernel = 3, conv_exp = 2, max_pos = 8, S = 4;
    int ctc_dim = 6;
    std::vector<int32_t> cat_layers;  // written only when non-empty
    int prj_layers = 1, P = 8, prj_heads = 2, prj_inter = 16;
    int dec_layers = 2, D = 8, dec_heads = 2, dec_kv_heads = 1, F = 16, max_positions = 2048;
    bool tied = false;
    int num_mels = 8, window = 15, downsample = 5;
    std::string variant;  // "stt.variant" when non-empty
    bool role_template = true;  // a chat template that holds "<|start_of_role|>"
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 1;

    // Vocabulary: the 256 byte symbols, then the chat pieces, then a merge or two.
    static constexpr int k_eot = 256;
    static constexpr int k_audio = 257;
    static constexpr int k_pad = 258;
    static constexpr int k_sor = 259;
    static constexpr int k_eor = 260;
    static const std::vector<std::string> & pieces();
    static int vocab_size() { return static_cast<int>(pieces().size()); }
    // Pieces left out of the vocabulary (their ids then shift down).
    std::set<std::string> dropped_pieces;

    TinyGranite();
    // Re-derives the size keys from the fields (call after changing a size field).
    TinyGranite & refresh_keys();

    // A successor decoder: attention and feed-forward outputs are zero and the embedding and
    // head make token `next[t]` follow token t.
    TinyGranite & successor(const std::map<int, int> & next);

    using TensorSpec = granite_fixture::TensorSpec;
    std::vector<TensorSpec> tensors() const;
};

// The byte-level spelling (GPT-2 byte map) of a text.
std::string byte_level(const std::string & text);

}  // namespace vocrit::testing
