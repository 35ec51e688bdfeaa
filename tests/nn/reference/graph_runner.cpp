/*
 * Runs ggml graphs on the CPU backend and exchanges data with them as reference arrays. Inputs are
 * declared first and their values queued, because the contexts hold only tensor descriptions; the
 * first run allocates them in one buffer and uploads the queue. Tensors created inside the graph
 * are filled through a second queue, which is written after the graph is allocated. run extends
 * one shared graph with the requested outputs, computes it and copies the results out.
 */
#include "nn/reference/graph_runner.h"

#include <cstring>
#include <stdexcept>

#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace vocrit::testkit {

namespace {

ggml_context * no_alloc_context(size_t n_tensors) {
    ggml_init_params p{};
    // Room for the tensor headers plus one graph of 16384 nodes, the size graph() requests; tensor
    // data is kept elsewhere.
    p.mem_size = n_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(16384, false);
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    return ggml_init(p);
}

}  // namespace

// Passes values through half precision and back, so a reference can use the same rounded numbers
// that an F16 tensor holds.
ref::Arr round_f16(const ref::Arr & a) {
    ref::Arr r = a;
    for (double & v : r.v) {
        v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v)));
    }
    return r;
}

GraphRunner::GraphRunner(int n_threads) {
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, n_threads);
    data_ctx_ = no_alloc_context(1024);
    graph_ctx_ = no_alloc_context(32768);
}

// Either buffer may be absent if run was never called. Buffers are released before the backend
// they were allocated from.
GraphRunner::~GraphRunner() {
    if (galloc_ != nullptr) {
        ggml_gallocr_free(galloc_);
    }
    if (data_buf_ != nullptr) {
        ggml_backend_buffer_free(data_buf_);
    }
    ggml_free(graph_ctx_);
    ggml_free(data_ctx_);
    ggml_backend_free(backend_);
}

ggml_tensor * GraphRunner::input(const ref::Arr & a, ggml_type type) {
    // All inputs share one buffer that is allocated once, so a tensor added later would have no
    // memory behind it.
    if (data_buf_ != nullptr) {
        throw std::logic_error("inputs must be created before the first run");
    }
    ggml_tensor * t = ggml_new_tensor(data_ctx_, type, 4, a.ne);
    Pending p{t, {}, {}};
    // Values wait as floats whatever the target type; allocate_inputs converts them to half
    // precision for F16 tensors.
    p.f32.reserve(a.v.size());
    for (double v : a.v) {
        p.f32.push_back(static_cast<float>(v));
    }
    pending_.push_back(std::move(p));
    return t;
}

ggml_tensor * GraphRunner::input_i32(const std::vector<int32_t> & values) {
    if (data_buf_ != nullptr) {
        throw std::logic_error("inputs must be created before the first run");
    }
    ggml_tensor * t = ggml_new_tensor_1d(data_ctx_, GGML_TYPE_I32, static_cast<int64_t>(values.size()));
    pending_.push_back(Pending{t, {}, values});
    return t;
}

ggml_tensor * GraphRunner::zeros(ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    ref::Arr z(n0, n1, n2, n3);
    return input(z, type);
}

// For tensors that belong to the graph rather than to the input buffer. Size and type are checked
// only in run.
void GraphRunner::fill_graph_input(ggml_tensor * t, const ref::Arr & a) {
    Pending p{t, {}, {}};
    for (double v : a.v) {
        p.f32.push_back(static_cast<float>(v));
    }
    graph_inputs_.push_back(std::move(p));
}

void GraphRunner::fill_graph_input_i32(ggml_tensor * t, const std::vector<int32_t> & values) {
    graph_inputs_.push_back(Pending{t, {}, values});
}

ggml_cgraph * GraphRunner::graph() {
    if (graph_ == nullptr) {
        graph_ = ggml_new_graph_custom(graph_ctx_, 16384, false);
    }
    return graph_;
}

void GraphRunner::allocate_inputs() {
    // Makes repeated runs keep the first upload, so input tensors are not refilled.
    if (data_buf_ != nullptr) {
        return;
    }
    data_buf_ = ggml_backend_alloc_ctx_tensors(data_ctx_, backend_);
    if (data_buf_ == nullptr) {
        throw std::runtime_error("input allocation failed");
    }
    for (const Pending & p : pending_) {
        if (p.tensor->type == GGML_TYPE_I32) {
            ggml_backend_tensor_set(p.tensor, p.i32.data(), 0, p.i32.size() * sizeof(int32_t));
        } else if (p.tensor->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(p.f32.size());
            ggml_fp32_to_fp16_row(p.f32.data(), h.data(), static_cast<int64_t>(h.size()));
            ggml_backend_tensor_set(p.tensor, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(p.tensor, p.f32.data(), 0, p.f32.size() * sizeof(float));
        }
    }
    pending_.clear();
}

std::vector<ref::Arr> GraphRunner::run(const std::vector<ggml_tensor *> & outputs) {
    allocate_inputs();
    ggml_cgraph * gf = graph();
    std::vector<ggml_tensor *> outs;
    for (ggml_tensor * t : outputs) {
        if (t == nullptr) {
            throw std::invalid_argument("null output");
        }
        // Reading copies one flat byte range, so a permuted or strided view is first made
        // contiguous by an extra graph node.
        ggml_tensor * o = ggml_is_contiguous(t) ? t : ggml_cont(graph_ctx_, t);
        // The output flag must be set before allocation; it stops the allocator from reusing this
        // memory for later nodes, which would overwrite the result before it is read.
        ggml_set_output(o);
        ggml_build_forward_expand(gf, o);
        outs.push_back(o);
    }
    // Earlier results survive this release because run returns copies, not tensors.
    if (galloc_ != nullptr) {
        ggml_gallocr_free(galloc_);
    }
    galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (!ggml_gallocr_alloc_graph(galloc_, gf)) {
        throw std::runtime_error("graph allocation failed");
    }
    // Graph tensors have memory only after the allocation above, so they are filled here. The
    // queue is kept, and every run writes it again.
    for (const Pending & p : graph_inputs_) {
        // An I32 tensor with the wrong element count falls through to the check below, where its
        // type makes it throw.
        if (p.tensor->type == GGML_TYPE_I32 && static_cast<int64_t>(p.i32.size()) == ggml_nelements(p.tensor)) {
            ggml_backend_tensor_set(p.tensor, p.i32.data(), 0, p.i32.size() * sizeof(int32_t));
            continue;
        }
        if (static_cast<int64_t>(p.f32.size()) != ggml_nelements(p.tensor) || p.tensor->type != GGML_TYPE_F32) {
            throw std::invalid_argument("graph input data does not match its tensor");
        }
        ggml_backend_tensor_set(p.tensor, p.f32.data(), 0, p.f32.size() * sizeof(float));
    }
    if (ggml_backend_graph_compute(backend_, gf) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("graph compute failed");
    }
    std::vector<ref::Arr> result;
    for (ggml_tensor * o : outs) {
        result.push_back(read(o));
    }
    return result;
}

// Types other than F16 are read as 32-bit floats, and the tensor must be contiguous, which run
// ensures for its outputs.
ref::Arr GraphRunner::read(ggml_tensor * t) const {
    ref::Arr a(t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
    std::vector<float> buf(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(buf.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), buf.data(), static_cast<int64_t>(h.size()));
    } else {
        ggml_backend_tensor_get(t, buf.data(), 0, buf.size() * sizeof(float));
    }
    for (size_t i = 0; i < buf.size(); ++i) {
        a.v[i] = buf[i];
    }
    return a;
}

}  // namespace vocrit::testkit
