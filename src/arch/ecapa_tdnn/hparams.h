// ECAPA-TDNN hyper-parameters: the "stt.frontend.*" and "stt.ecapa_tdnn.*" keys of a model
// file, read and checked into one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vocrit.h"

struct gguf_context;

namespace vocrit::ecapa_tdnn {

// Five stages: 0 the first TDNN block, 1..3 the SE-Res2Net blocks, 4 the feature aggregation.
constexpr int k_stages = 5;
constexpr int k_res2net_scale = 8;

// The largest reflect padding a stage may have: T + 2P must fit the 32-bit index vectors
// for every T the front-end can produce, and a padding this large could never run anyway.
constexpr int64_t k_max_padding = 1 << 28;

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t n_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::vector<int32_t> channels;
    std::vector<int32_t> kernel_sizes;
    std::vector<int32_t> dilations;
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float leaky_slope = 0.0f;
    int32_t n_classes = 0;  // the number of label codes

    int64_t block_channels() const { return channels.empty() ? 0 : channels[0]; }  // Cb
    int64_t mfa_channels() const { return channels.size() < 5 ? 0 : channels[4]; }  // Cm = 3·Cb
    int64_t chunk_width() const { return block_channels() / k_res2net_scale; }       // W
    // Reflect padding of a stage: (K − 1)·D / 2.
    int64_t padding(int stage) const {
        return (static_cast<int64_t>(kernel_sizes[stage]) - 1) * static_cast<int64_t>(dilations[stage]) / 2;
    }
    // K_0 × mel count rounded up to a multiple of 32: the width of a block-0 im2col row.
    int64_t im2col_width() const {
        const int64_t n = static_cast<int64_t>(kernel_sizes[0]) * static_cast<int64_t>(n_mels);
        return (n + 31) / 32 * 32;
    }
};

// Reads the keys in table order and checks them; 1 for a null context, 4 (logged) on the
// first missing, mistyped or invalid key.
vocrit_status read_hparams(const gguf_context * g, HParams & hp);

// A required ARRAY of INT32 with exactly `expected` entries; 4 (logged) otherwise.
vocrit_status read_required_i32_array_kv(const gguf_context * g, const char * key, size_t expected,
                                         std::vector<int32_t> & out);

}  // namespace vocrit::ecapa_tdnn
