// Tiny ECAPA-TDNN model files for tests: every key and tensor of the real format at toy
// sizes (8 mel bands, block width 32, other widths 32, three labels with an alias), with
// seeded random weights scaled so that activations stay near 1.
//
//   TinyEcapa m;
//   m.matrix_type = GGML_TYPE_Q8_0;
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

struct TinyEcapa : FixtureEdits<TinyEcapa> {
    int n_mels = 8;
    int n_fft = 400;
    int win_length = 400;
    int hop_length = 160;
    std::vector<int32_t> channels = {32, 32, 32, 32, 96};
    std::vector<int32_t> kernels = {5, 3, 3, 3, 1};
    std::vector<int32_t> dilations = {1, 2, 3, 4, 1};
    int se_channels = 32;
    int attention_channels = 32;
    int embedding_dim = 32;
    int classifier_hidden = 32;
    float asp_eps = 1e-12f;
    float leaky_slope = 0.1f;
    std::vector<std::string> codes = {"en", "de", "fr"};
    std::vector<std::string> names = {"English", "German", "French"};
    std::vector<std::string> aliases = {"eng=en"};
    std::string variant;  // "stt.variant" when set
    // Types of the 1x1 matrices (tdnn, SE, MFA, pooling, embedding, classifier) and of the
    // convolution kernels (block 0 and the Res2Net sub-convolutions).
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 1;

    // Keys set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> extra_keys;

    // Every catalogue tensor in catalogue order, after the edits.
    std::vector<TensorSpec> tensors() const;
    // The values a tensor holds once written in its type and read back as floats.
    std::vector<float> stored_values(const std::string & name) const;

    GgufFixture fixture() const;
};

// A value of type `type` read back as float, for each input value.
std::vector<float> round_trip(ggml_type type, int64_t row, const std::vector<float> & values);

}  // namespace vocrit::testing
