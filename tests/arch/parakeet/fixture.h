// Tiny parakeet model files for tests: every key and tensor of the real format at toy sizes
// (2 layers, d_model 16, 2 heads, 16 Mel bands, a ten-piece unigram vocabulary), with seeded
// random weights that any test may replace to script the model's output.
//
//   TinyParakeet m;                    // TDT head
//   m.head = "ctc";
//   m.omit_key("stt.frontend.window");  // a rejection case
//   m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/fixture_edits.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyParakeet : FixtureEdits<TinyParakeet> {
    std::string head = "tdt";  // "tdt", "rnnt", "ctc"
    int n_layers = 2;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 32;
    int conv_kernel = 3;
    int subsampling_channels = 4;
    int num_mels = 16;
    int pred_hidden = 8;
    int pred_layers = 1;
    int joint_hidden = 8;
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    bool use_bias = false;
    bool xscaling = true;
    std::string conv_norm = "batch_norm";
    // Attention: "regular", "chunked_limited" or "chunked_limited_with_rc".
    std::string att_style = "regular";
    int att_left = -1;
    int att_right = -1;
    std::vector<int32_t> chunk_left = {};
    std::vector<int32_t> chunk_chunk = {};
    std::vector<int32_t> chunk_right = {};
    bool vad = false;
    // The segmenter of the voice-activity head (seconds).
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float scan_block_seconds = 120.0f;
    bool prompt = false;
    int num_prompts = 3;
    bool spk_kernel = false;
    bool bg_spk_kernel = false;
    // The vocabulary (pred_vocab is its size plus the blank, which is last).
    std::vector<std::string> pieces = {"<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81wor", "ld",  "\xE2\x96\x81the",
                                       "s",     "\xE2\x96\x81" "a",     "<en-US>",         "\xE2\x96\x81" "cat", "t"};
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 1;

    // Extra keys, set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> extra_keys;

    // Scripts the head so that the output is known whatever the audio (the encoder output
    // does not reach the decision): "hello world" as the pieces 1 "▁hello", 2 "▁wor", 3 "ld",
    // every confidence exactly 1. TDT: at frames 0, 2 and 3 with durations 2, 1, 2 (0-160,
    // 160-240, 240-400 ms); RNN-T: all three at frame 0 (0-80 ms each). CTC: only "▁hello",
    // at frame 0 (0-80 ms). Uses the default sizes (pred_hidden and joint_hidden 8, one layer).
    TinyParakeet & script_hello_world();
    // Scripts the voice-activity head to a constant answer: every frame speech (or none),
    // whatever the audio.
    TinyParakeet & script_speech(bool speech);

    int pred_vocab() const { return static_cast<int>(pieces.size()) + 1; }
    // The pre-encoder's frequency size after three stages.
    int64_t freq_after_subsampling() const;

    // Name, type, extents of every catalogue tensor in catalogue order (after edits).
    std::vector<TensorSpec> tensors() const;

    GgufFixture fixture() const;
};

}  // namespace vocrit::testing
