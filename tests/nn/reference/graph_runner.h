// Runs small ggml graphs on the CPU backend for the builder tests: inputs from reference
// arrays, one graph context for the builders, results read back as arrays.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/reference/arr.h"

namespace vocrit::testkit {

// The array rounded through F16, as a tensor of that type holds it.
ref::Arr round_f16(const ref::Arr & a);

class GraphRunner {
public:
    explicit GraphRunner(int n_threads = 2);
    ~GraphRunner();
    GraphRunner(const GraphRunner &) = delete;
    GraphRunner & operator=(const GraphRunner &) = delete;

    // A weight or input tensor of a's shape holding `a` (F32 or F16; F16 rounds).
    ggml_tensor * input(const ref::Arr & a, ggml_type type = GGML_TYPE_F32);
    ggml_tensor * input_i32(const std::vector<int32_t> & values);
    // A zero-filled tensor (cache outputs, zero padding).
    ggml_tensor * zeros(ggml_type type, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1);

    // Data for an input tensor a builder created in the graph context; uploaded after the
    // graph is allocated.
    void fill_graph_input(ggml_tensor * t, const ref::Arr & a);
    void fill_graph_input_i32(ggml_tensor * t, const std::vector<int32_t> & values);

    // The context the builders add their nodes to, and the graph they may expand into.
    ggml_context * ctx() const { return graph_ctx_; }
    ggml_cgraph * graph();

    // Computes the graph with every output expanded and returns them as arrays.
    std::vector<ref::Arr> run(const std::vector<ggml_tensor *> & outputs);
    ref::Arr run1(ggml_tensor * output) { return run({output}).front(); }

    // Reads any allocated F32 tensor after run() (cache outputs).
    ref::Arr read(ggml_tensor * t) const;

private:
    struct Pending {
        ggml_tensor * tensor;
        std::vector<float> f32;
        std::vector<int32_t> i32;
    };
    void allocate_inputs();

    ggml_backend_t backend_ = nullptr;
    ggml_context * data_ctx_ = nullptr;
    ggml_context * graph_ctx_ = nullptr;
    ggml_backend_buffer_t data_buf_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    ggml_cgraph * graph_ = nullptr;
    std::vector<Pending> pending_;
    std::vector<Pending> graph_inputs_;
};

}  // namespace vocrit::testkit
