// A tiny random two-layer decoder on the CPU backend (hidden 16, 4 heads of 8, 2 KV heads,
// feed-forward 24) and a small graph runner, shared by the causal language-model tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/fused_rows.h"
#include "support/random_floats.h"

namespace causal_lm_test {

constexpr int kHidden = 16;
constexpr int kHeads = 4;
constexpr int kKvHeads = 2;
constexpr int kHeadDim = 8;
constexpr int kFfn = 24;
constexpr int kLayers = 2;
constexpr int kRow = kKvHeads * kHeadDim;

// Log lines captured from the engine's logger (capture_logs() installs the sink once).
void capture_logs();
std::vector<std::string> & logs();
bool log_has(const std::string & needle);

using vocrit::testing::random_floats;

// How a TinyDecoder lays out its weights: as separate matrices (gate and up also packed as
// copies), as the loader fuses them (q, k, v one matrix, gate and up another), or fused with
// the head norms also stacked. The values are the same for one seed.
enum class Fuse { none, rows, rows_and_norms };

struct TinyDecoder {
    // Matrices of `wtype` (F32 or F16); norms F32. With `extras`, per-head q/k norms and the
    // feed-forward input scale are present.
    TinyDecoder(ggml_type wtype, bool extras, uint32_t seed = 7, Fuse fuse = Fuse::none);
    ~TinyDecoder();
    TinyDecoder(const TinyDecoder &) = delete;
    TinyDecoder & operator=(const TinyDecoder &) = delete;

    ggml_backend_t backend = nullptr;
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    vocrit::causal_lm::PackedGateUpHandles packed;
    vocrit::nn::WeightHandles fused;
    vocrit::nn::WeightHandles stacked;
    vocrit::causal_lm::BlockView layers[kLayers];
    vocrit::causal_lm::BlockParams hp;
};

// One graph: inputs are created in its context and uploaded after allocation.
class Graph {
public:
    explicit Graph(ggml_backend_t backend);
    ~Graph();
    Graph(const Graph &) = delete;
    Graph & operator=(const Graph &) = delete;

    ggml_context * ctx() const { return ctx_; }
    ggml_cgraph * gf() const { return gf_; }

    ggml_tensor * input_f32(const std::vector<float> & data, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1);
    ggml_tensor * input_i32(const std::vector<int32_t> & data);
    ggml_tensor * input_i64(const std::vector<int64_t> & data, int64_t ne0, int64_t ne1 = 1);
    ggml_tensor * input_f16(const std::vector<ggml_fp16_t> & data, int64_t ne0, int64_t ne1 = 1,
                            int64_t ne2 = 1, int64_t ne3 = 1);

    // Expands `out`, allocates, uploads the inputs, computes and returns out's values.
    std::vector<float> run(ggml_tensor * out);

private:
    ggml_tensor * input(ggml_type type, const void * data, size_t bytes, int64_t ne0, int64_t ne1,
                        int64_t ne2, int64_t ne3);

    ggml_backend_t backend_;
    ggml_context * ctx_ = nullptr;
    ggml_cgraph * gf_ = nullptr;
    ggml_gallocr_t alloc_ = nullptr;
    std::vector<std::pair<ggml_tensor *, std::vector<uint8_t>>> pending_;
};

// Causal mask rows: rows x cols F16, row i open in its first open0 + i + 1 columns.
std::vector<ggml_fp16_t> causal_mask(int cols, int rows, int open0);

// from, from + 1, ..., n values.
std::vector<int32_t> iota32(int from, int n);
std::vector<int64_t> iota64(int from, int n);

// Runs both layers of `dec` through `layer_fn(graph, x, layer)`; returns the final output.
template <class F>
std::vector<float> run_layers(TinyDecoder & dec, const std::vector<float> & x_data, int64_t ne1, int64_t ne2,
                              F layer_fn) {
    Graph g(dec.backend);
    ggml_tensor * x = g.input_f32(x_data, kHidden, ne1, ne2);
    for (int l = 0; l < kLayers && x != nullptr; ++l) {
        x = layer_fn(g, x, l);
    }
    if (x == nullptr) {
        return {};
    }
    return g.run(x);
}

// The whole K (which = 0) or V (1) tensor of a cache as floats.
std::vector<float> cache_values(const vocrit::causal_lm::KvCache & cache, int which);

}  // namespace causal_lm_test
