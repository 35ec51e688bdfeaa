/*
 * Builds a decoder's weights from a seed on the CPU backend and runs single ggml graphs against
 * them. The constructor first creates tensor headers, then fuses rows if asked, allocates the
 * buffer, uploads random values, and last packs or stacks what needs those values. A Graph works
 * in a similar order: inputs are declared with a copy of their bytes, and run() allocates, uploads
 * and computes. Log lines from the engine gather in one process-wide list that log_has() searches.
 */
#include "nn/causal_lm/tiny_decoder.h"

#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "ggml-cpu.h"
#include "vocrit.h"

namespace causal_lm_test {

using namespace vocrit::causal_lm;

namespace {

// Drops the level and user pointer and keeps a copy of the text, so the engine's string need not
// outlive the call.
void on_log(vocrit_log_level, const char * text, void *) { logs().emplace_back(text); }

// Needs a tensor that already has a backend buffer. F16 tensors get the values rounded to half
// precision; any other type receives the raw float bytes, so it has to be F32.
void upload(ggml_tensor * t, const std::vector<float> & v) {
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

}  // namespace

void capture_logs() {
    // The initializer of a local static runs once, so repeated calls register the sink a single
    // time; the comma operator turns the call into a bool.
    static const bool installed = (vocrit_log_set(on_log, nullptr), true);
    (void) installed;
}

std::vector<std::string> & logs() {
    // Lines pile up across tests in one process until a caller clears them through the returned
    // reference, so a search can also match an earlier test's output.
    static std::vector<std::string> lines;
    return lines;
}

bool log_has(const std::string & needle) {
    for (const auto & l : logs()) {
        if (l.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TinyDecoder::TinyDecoder(ggml_type wtype, bool extras, uint32_t seed, Fuse fuse) {
    backend = ggml_backend_cpu_init();
    // With no_alloc set, the context holds headers only. A layer creates 9 tensors, or 12 with
    // extras, so 16 slots per layer are enough.
    ggml_init_params params = {ggml_tensor_overhead() * 16 * kLayers, nullptr, true};
    wctx = ggml_init(params);
    const int Q = kHeads * kHeadDim;
    struct Pending {
        ggml_tensor * t;
        float scale;
        float offset;
    };
    // Creation order decides which seed a tensor gets. Fusing does not alter that order, but
    // extras do: they come before gate, up and down and shift the seeds of everything after them.
    std::vector<Pending> fill;
    auto vec = [&](int n, float scale) {
        ggml_tensor * t = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, n);
        // Norms and scales multiply their input, so 1 is added to each random value.
        fill.push_back({t, scale, 1.0f});
        return t;
    };
    auto mat = [&](int cols, int rows) {
        ggml_tensor * t = ggml_new_tensor_2d(wctx, wtype, cols, rows);
        // Dividing by the square root of the input width keeps product sizes similar across
        // shapes: 16 columns give a scale of 0.375, 24 give about 0.306.
        fill.push_back({t, 1.5f / std::sqrt((float) cols), 0.0f});
        return t;
    };
    std::vector<GateUpEntry> entries;
    for (int l = 0; l < kLayers; ++l) {
        BlockView & w = layers[l];
        w.attn_norm = vec(kHidden, 0.2f);
        w.ffn_norm = vec(kHidden, 0.2f);
        w.wq = mat(kHidden, Q);
        w.wk = mat(kHidden, kRow);
        w.wv = mat(kHidden, kRow);
        w.wo = mat(Q, kHidden);
        if (extras) {
            w.q_norm = vec(kHeadDim, 0.3f);
            w.k_norm = vec(kHeadDim, 0.3f);
            w.ffn_scale = vec(kHidden, 0.3f);
        }
        // Braced initialization evaluates left to right, so gate is created, and seeded, before
        // up. The stored address stays valid because layers is a member array.
        entries.push_back({mat(kHidden, kFfn), mat(kHidden, kFfn), &w.ffn_gate_up});
        w.ffn_gate = entries.back().gate;
        w.ffn_up = entries.back().up;
        w.ffn_down = mat(kFfn, kHidden);
    }
    std::vector<vocrit::nn::RowFusion> fusions;
    if (fuse != Fuse::none) {
        for (int l = 0; l < kLayers; ++l) {
            BlockView & w = layers[l];
            fusions.push_back({{w.wq, w.wk, w.wv}, &w.wqkv, "qkv"});
            fusions.push_back({{entries[(size_t) l].gate, entries[(size_t) l].up}, &w.ffn_gate_up, "gate_up"});
        }
        // Runs before wctx is allocated and before any upload. The loop further down still writes
        // q, k, v, gate and up through their own tensors.
        if (vocrit::nn::fuse_rows(backend, fusions, fused, "tiny") != VOCRIT_OK) {
            throw std::runtime_error("fuse_rows failed");
        }
        // Emptying the list skips pack_gate_up below, since ffn_gate_up has already been set by
        // the fusion.
        entries.clear();
    }
    wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
    uint32_t s = seed;
    // Seeds count up by one per tensor: with seed 7 the first tensor is drawn from 8, the second
    // from 9.
    for (const Pending & p : fill) {
        std::vector<float> v = random_floats((size_t) ggml_nelements(p.t), ++s, p.scale);
        for (auto & x : v) {
            x += p.offset;
        }
        upload(p.t, v);
    }
    // Packing copies gate and up, so it has to follow the uploads.
    if (!entries.empty() && pack_gate_up(backend, kHidden, kFfn, entries, packed, "tiny") != VOCRIT_OK) {
        throw std::runtime_error("pack_gate_up failed");
    }
    // Use this mode with extras, as q_norm and k_norm are created only then. The row counts follow
    // the heads: 4 for q, 2 for k.
    if (fuse == Fuse::rows_and_norms) {
        std::vector<vocrit::nn::RowStack> stacks;
        for (BlockView & w : layers) {
            stacks.push_back({{{w.q_norm, kHeads}, {w.k_norm, kKvHeads}}, &w.qk_norm, "qk"});
        }
        if (vocrit::nn::stack_rows(backend, stacks, stacked, "tiny") != VOCRIT_OK) {
            throw std::runtime_error("stack_rows failed");
        }
    }
    hp.n_head = kHeads;
    hp.n_kv_head = kKvHeads;
    hp.head_dim = kHeadDim;
    hp.rope_n_ctx_orig = 4096;
    hp.rms_eps = 1e-5f;
    hp.rope_freq_base = 10000.0f;
}

// The backend goes last because the buffers released before it were allocated from it.
TinyDecoder::~TinyDecoder() {
    packed.free();
    stacked.free();
    fused.free();
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    ggml_backend_free(backend);
}

Graph::Graph(ggml_backend_t backend) : backend_(backend) {
    const size_t n_nodes = 4096;
    ggml_init_params params = {ggml_tensor_overhead() * n_nodes + ggml_graph_overhead_custom(n_nodes, false),
                               nullptr, true};
    ctx_ = ggml_init(params);
    gf_ = ggml_new_graph_custom(ctx_, n_nodes, false);
}

Graph::~Graph() {
    // A graph that was built but never run has no allocator.
    if (alloc_ != nullptr) {
        ggml_gallocr_free(alloc_);
    }
    ggml_free(ctx_);
}

ggml_tensor * Graph::input(ggml_type type, const void * data, size_t bytes, int64_t ne0, int64_t ne1,
                           int64_t ne2, int64_t ne3) {
    // Picks the lowest rank that holds the shape, looking from the last dimension down: 16 x 1 x 3
    // stays 3-D, while 16 x 1 x 1 becomes 1-D.
    ggml_tensor * t = ne3 != 1   ? ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3)
                      : ne2 != 1 ? ggml_new_tensor_3d(ctx_, type, ne0, ne1, ne2)
                      : ne1 != 1 ? ggml_new_tensor_2d(ctx_, type, ne0, ne1)
                                 : ggml_new_tensor_1d(ctx_, type, ne0);
    // The flag makes the graph allocator give inputs separate addresses at the start, so uploading
    // one cannot overwrite another.
    ggml_set_input(t);
    const auto * p = static_cast<const uint8_t *>(data);
    // The bytes are copied, so the caller's vector may be gone by the time run() uploads them.
    pending_.emplace_back(t, std::vector<uint8_t>(p, p + bytes));
    return t;
}

ggml_tensor * Graph::input_f32(const std::vector<float> & data, int64_t ne0, int64_t ne1, int64_t ne2) {
    return input(GGML_TYPE_F32, data.data(), data.size() * sizeof(float), ne0, ne1, ne2, 1);
}

ggml_tensor * Graph::input_i32(const std::vector<int32_t> & data) {
    return input(GGML_TYPE_I32, data.data(), data.size() * sizeof(int32_t), (int64_t) data.size(), 1, 1, 1);
}

ggml_tensor * Graph::input_i64(const std::vector<int64_t> & data, int64_t ne0, int64_t ne1) {
    return input(GGML_TYPE_I64, data.data(), data.size() * sizeof(int64_t), ne0, ne1, 1, 1);
}

ggml_tensor * Graph::input_f16(const std::vector<ggml_fp16_t> & data, int64_t ne0, int64_t ne1, int64_t ne2,
                               int64_t ne3) {
    return input(GGML_TYPE_F16, data.data(), data.size() * sizeof(ggml_fp16_t), ne0, ne1, ne2, ne3);
}

// Call it once per Graph: it creates the allocator that the destructor frees. `out` must be F32,
// as its elements are read back as floats.
std::vector<float> Graph::run(ggml_tensor * out) {
    ggml_build_forward_expand(gf_, out);
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (!ggml_gallocr_alloc_graph(alloc_, gf_)) {
        throw std::runtime_error("graph allocation failed");
    }
    for (auto & p : pending_) {
        // An input that the expanded graph does not reach gets no buffer, and there is nowhere to
        // upload it.
        if (p.first->buffer != nullptr) {
            ggml_backend_tensor_set(p.first, p.second.data(), 0, p.second.size());
        }
    }
    if (ggml_backend_graph_compute(backend_, gf_) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("graph compute failed");
    }
    std::vector<float> v((size_t) ggml_nelements(out));
    ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// With 8 columns, 3 rows and open0 = 5 the rows open 6, 7 and 8 columns. A geometry that the
// engine's fill function refuses throws.
std::vector<ggml_fp16_t> causal_mask(int cols, int rows, int open0) {
    std::vector<ggml_fp16_t> m((size_t) cols * (size_t) rows);
    if (!fill_prefill_chunk_mask(m.data(), cols, rows, open0)) {
        throw std::runtime_error("bad mask geometry");
    }
    return m;
}

std::vector<int32_t> iota32(int from, int n) {
    std::vector<int32_t> v((size_t) n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<int64_t> iota64(int from, int n) {
    std::vector<int64_t> v((size_t) n);
    std::iota(v.begin(), v.end(), (int64_t) from);
    return v;
}

std::vector<float> cache_values(const KvCache & cache, int which) {
    // Any `which` other than 0 selects V. F16 caches are widened below; other types are read as
    // F32.
    const ggml_tensor * t = which == 0 ? cache.k : cache.v;
    const size_t n = (size_t) ggml_nelements(t);
    std::vector<float> v(n);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), v.data(), (int64_t) n);
    } else {
        ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(float));
    }
    return v;
}

}  // namespace causal_lm_test
