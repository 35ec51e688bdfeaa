// The per-step machinery of the transducer decoders: predictor and joint graphs on a CPU
// backend of the call's own, the encoder projection, and token confidences.
#include "arch/parakeet/decode_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "ggml-alloc.h"

namespace vocrit::parakeet {
namespace {

// Runs the networks behind the transducer decoders one step at a time, and supplies the row
// helpers the CTC decoder uses too. Each graph is built once per call and reused: a step writes
// the input tensors, computes, and copies the outputs back to host vectors. TransducerCall::setup
// must come first, and it builds the predictor graph before the others because the joint graph and
// the encoder projection run on the backend that graph holds. After that, predict reads state A
// and writes B, joint_at pairs a prediction with one projected frame, and commit swaps the two
// states.
void free_ctx(ggml_context *& ctx) {
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

// With no_alloc the context holds only tensor and graph records; the data lives in a backend
// buffer allocated later. n_tensors must therefore cover every input, view and operation result
// created in the context, or ggml runs out of room while the graph is being built.
ggml_context * new_graph_ctx(size_t n_tensors) {
    ggml_init_params ip = {};
    ip.mem_size = ggml_graph_overhead() + ggml_tensor_overhead() * n_tensors;
    ip.no_alloc = true;
    return ggml_init(ip);
}

ggml_tensor * input_1d(ggml_context * ctx, int64_t n) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(t);
    return t;
}

void * cpu_proc(ggml_backend_t backend, const char * name) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

int64_t now_us() { return ggml_time_us(); }

}  // namespace

// ---- graphs -------------------------------------------------------------------------

void PredGraph::release() noexcept {
    // The buffer goes first, while the backend it was allocated on still exists, and the threads
    // are detached before that backend may be freed.
    safe_buffer_free(buf);
    buf = nullptr;
    free_ctx(ctx);
    graph = nullptr;
    threads.detach();
    // A lent backend belongs to the session and outlives this graph, so only the reference to it
    // is dropped.
    if (owns_backend) {
        safe_backend_free(backend);
    }
    backend = nullptr;
    run_threads = nullptr;
    // Back to the default, so that a later build which creates its own backend also frees it; only
    // the lending branch of build_pred_graph clears this flag.
    owns_backend = true;
    x = nullptr;
    h_in.clear();
    c_in.clear();
    h_out.clear();
    c_out.clear();
    ok = false;
}

PredGraph::~PredGraph() { release(); }

void JointGraph::release() noexcept {
    safe_buffer_free(buf);
    buf = nullptr;
    free_ctx(ctx);
    graph = nullptr;
    backend = nullptr;
    threads = nullptr;
    g_in = f_in = out = nullptr;
    ok = false;
}

JointGraph::~JointGraph() { release(); }

int resolve_decoder_threads(int n_threads) {
    (void) n_threads;
    return k_step_graph_threads;
}

bool build_pred_graph(PredGraph & g, const HostPredictor & predictor, int n_threads, StepBackend lent) {
    // Whatever an earlier build left is dropped first, so one object can be built again without
    // leaking.
    g.release();
    const int H = predictor.hidden;
    const int L = static_cast<int>(predictor.layers.size());
    if (!predictor.ready || H <= 0 || L < 1) {
        return false;
    }
    if (lent.backend != nullptr) {
        g.backend = lent.backend;
        g.owns_backend = false;
        g.run_threads = lent.threads;
    } else {
        const int nt = resolve_decoder_threads(n_threads);
        g.backend = init_cpu_backend();
        if (g.backend == nullptr) {
            return false;
        }
        // The setter is looked up by name in the backend's registry. When the lookup gives null,
        // the backend simply keeps its default thread count.
        auto set_n_threads =
            reinterpret_cast<ggml_backend_set_n_threads_t>(cpu_proc(g.backend, "ggml_backend_set_n_threads"));
        if (set_n_threads != nullptr) {
            set_n_threads(g.backend, nt);
        }
        // The backend keeps its own pool; the joint and the encoder projection borrow the
        // backend, so every graph on it computes with the engine's thread hook.
        g.threads.attach(g.backend);
        g.threads.ask(nt);
        g.run_threads = &g.threads;
    }

    // A layer creates 19 tensors: two inputs, four for the gate sums, four views, four
    // activations, three for the new cell and two for the new h. Two layers plus x make 39, within
    // the 80 reserved here. Adding operations to the layer uses up this margin.
    g.ctx = new_graph_ctx(32 * static_cast<size_t>(L) + 16);
    if (g.ctx == nullptr) {
        g.release();
        return false;
    }
    g.hidden = H;
    g.n_layers = L;
    g.x = input_1d(g.ctx, H);
    ggml_tensor * in = g.x;
    for (int l = 0; l < L; ++l) {
        const HostLstmLayer & layer = predictor.layers[static_cast<size_t>(l)];
        ggml_tensor * h_in = input_1d(g.ctx, H);
        ggml_tensor * c_in = input_1d(g.ctx, H);
        // One product per input yields all four gates in a single vector of 4H values. The weights
        // are referenced and not copied, so the predictor's tensors must outlive this graph.
        ggml_tensor * gates = ggml_add(
            g.ctx, ggml_add(g.ctx, ggml_mul_mat(g.ctx, layer.Wx_t, in), ggml_mul_mat(g.ctx, layer.Wh_t, h_in)),
            layer.bias_t);
        // View offsets are in bytes. With H = 640 a step is 2560 bytes, so the output gate starts
        // at byte 7680. The order i, f, g, o must match the row order of the weights and the bias.
        const size_t step = static_cast<size_t>(H) * sizeof(float);
        ggml_tensor * i = ggml_sigmoid(g.ctx, ggml_view_1d(g.ctx, gates, H, 0 * step));
        ggml_tensor * f = ggml_sigmoid(g.ctx, ggml_view_1d(g.ctx, gates, H, 1 * step));
        ggml_tensor * gg = ggml_tanh(g.ctx, ggml_view_1d(g.ctx, gates, H, 2 * step));
        ggml_tensor * o = ggml_sigmoid(g.ctx, ggml_view_1d(g.ctx, gates, H, 3 * step));
        // The LSTM update: the new cell is f * c_in + i * gg, and the new h is o * tanh(new cell).
        // The next layer takes this h as its input.
        ggml_tensor * c_out = ggml_add(g.ctx, ggml_mul(g.ctx, f, c_in), ggml_mul(g.ctx, i, gg));
        ggml_tensor * h_out = ggml_mul(g.ctx, o, ggml_tanh(g.ctx, c_out));
        ggml_set_output(h_out);
        ggml_set_output(c_out);
        g.h_in.push_back(h_in);
        g.c_in.push_back(c_in);
        g.h_out.push_back(h_out);
        g.c_out.push_back(c_out);
        in = h_out;
    }
    g.graph = ggml_new_graph(g.ctx);
    // Expanding a tensor pulls in all it depends on, and nodes already visited are not added
    // twice, so naming every layer's outputs costs no extra compute.
    for (int l = 0; l < L; ++l) {
        ggml_build_forward_expand(g.graph, g.h_out[static_cast<size_t>(l)]);
        ggml_build_forward_expand(g.graph, g.c_out[static_cast<size_t>(l)]);
    }
    // Allocation covers every tensor of the context, which is why it comes after the whole graph
    // is defined and before any input can be set.
    g.buf = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
    if (g.buf == nullptr) {
        g.release();
        return false;
    }
    // Set only once everything is in place; predictor_step_ggml and setup test this flag rather
    // than the separate pointers.
    g.ok = true;
    return true;
}

bool build_joint_graph(JointGraph & g, const HostJoint & joint, ggml_backend_t backend, CpuThreads * threads) {
    g.release();
    if (!joint.ready || backend == nullptr || joint.enc_w_t == nullptr || joint.pred_w_t == nullptr ||
        joint.pred_b_t == nullptr || joint.out_w_t == nullptr || joint.out_b_t == nullptr) {
        return false;
    }
    g.backend = backend;
    g.threads = threads;
    // Eight tensors are created below: two inputs, two products, three sums and the activation.
    g.ctx = new_graph_ctx(16);
    if (g.ctx == nullptr) {
        g.release();
        return false;
    }
    g.g_in = input_1d(g.ctx, joint.pred_hidden);
    g.f_in = input_1d(g.ctx, joint.joint_hidden);
    // f_in is an encoder row that already went through enc_w and enc_b in
    // precompute_enc_proj_ggml, so a step only has to project the prediction and add the two.
    ggml_tensor * z = ggml_add(g.ctx, g.f_in,
                               ggml_add(g.ctx, ggml_mul_mat(g.ctx, joint.pred_w_t, g.g_in), joint.pred_b_t));
    ggml_tensor * a = nullptr;
    // Any activation name other than "relu" or "sigmoid" ends up as tanh.
    if (joint.activation == "relu") {
        a = ggml_relu(g.ctx, z);
    } else if (joint.activation == "sigmoid") {
        a = ggml_sigmoid(g.ctx, z);
    } else {
        a = ggml_tanh(g.ctx, z);
    }
    g.out = ggml_add(g.ctx, ggml_mul_mat(g.ctx, joint.out_w_t, a), joint.out_b_t);
    ggml_set_output(g.out);
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.out);
    g.buf = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buf == nullptr) {
        g.release();
        return false;
    }
    g.ok = true;
    return true;
}

bool precompute_enc_proj_ggml(const HostJoint & joint, ggml_backend_t backend, const float * enc, int T, int d_enc,
                              std::vector<float> & out, CpuThreads * threads) {
    if (!joint.ready || backend == nullptr || enc == nullptr || T < 1 || d_enc != joint.d_enc ||
        joint.enc_w_t == nullptr || joint.enc_b_t == nullptr) {
        return false;
    }
    ggml_context * ctx = new_graph_ctx(6);
    if (ctx == nullptr) {
        return false;
    }
    // ggml puts the fastest-moving dimension first, so d_enc by T matches T consecutive rows of
    // d_enc floats and the caller's array can be copied in unchanged.
    ggml_tensor * E = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_enc, T);
    ggml_set_input(E);
    // The bias is broadcast over the T rows of the product.
    ggml_tensor * P = ggml_add(ctx, ggml_mul_mat(ctx, joint.enc_w_t, E), joint.enc_b_t);
    ggml_set_output(P);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, P);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = buf != nullptr;
    if (ok) {
        ggml_backend_tensor_set(E, enc, 0, ggml_nbytes(E));
        ok = compute_graph(backend, graph, threads) == GGML_STATUS_SUCCESS;
    }
    if (ok) {
        // Sized only after a successful compute, so a failure leaves the caller's vector as it
        // was. 100 frames with J = 640 give 64000 floats.
        out.resize(static_cast<size_t>(T) * static_cast<size_t>(joint.joint_hidden));
        ggml_backend_tensor_get(P, out.data(), 0, out.size() * sizeof(float));
    }
    // Reached after success and failure alike, also with a null buf when the allocation failed.
    safe_buffer_free(buf);
    ggml_free(ctx);
    return ok;
}

// ---- steps --------------------------------------------------------------------------

const float * predictor_step_ggml(const HostPredictor & predictor, PredGraph & g, int token,
                                  const LstmState & state_in, LstmState & state_out, std::vector<float> & embed_out) {
    if (!g.ok) {
        return nullptr;
    }
    const size_t H = static_cast<size_t>(g.hidden);
    const size_t L = static_cast<size_t>(g.n_layers);
    // Only the upper bound is an error, and it must be caught before the token is used to index
    // the embedding. A negative token means that no token precedes this step.
    if (token >= predictor.vocab) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: token %d outside the predictor vocabulary (%d)", token,
                predictor.vocab);
        return nullptr;
    }
    // The tensor writes below copy H floats from each vector, so every layer's h and c must have
    // exactly that length.
    if (state_in.h.size() != L || state_in.c.size() != L) {
        return nullptr;
    }
    for (size_t l = 0; l < L; ++l) {
        if (state_in.h[l].size() != H || state_in.c[l].size() != H) {
            return nullptr;
        }
    }
    if (state_out.h.size() != L || state_out.c.size() != L) {
        state_out.reset(g.n_layers, g.hidden);
    }
    if (embed_out.size() < H) {
        embed_out.resize(H);
    }
    if (token < 0) {
        std::fill(embed_out.begin(), embed_out.begin() + static_cast<std::ptrdiff_t>(H), 0.0f);
    } else {
        const float * row = predictor.embedding.data() + static_cast<size_t>(token) * H;
        std::copy(row, row + H, embed_out.begin());
    }
    const size_t bytes = H * sizeof(float);
    ggml_backend_tensor_set(g.x, embed_out.data(), 0, bytes);
    for (size_t l = 0; l < L; ++l) {
        ggml_backend_tensor_set(g.h_in[l], state_in.h[l].data(), 0, bytes);
        ggml_backend_tensor_set(g.c_in[l], state_in.c[l].data(), 0, bytes);
    }
    const ggml_status st = compute_graph(g.backend, g.graph, g.run_threads);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
        return nullptr;
    }
    for (size_t l = 0; l < L; ++l) {
        state_out.h[l].resize(H);
        state_out.c[l].resize(H);
        // The state is written only after a successful compute, and from the graph's own tensors,
        // so state_in is never altered by the step.
        ggml_backend_tensor_get(g.h_out[l], state_out.h[l].data(), 0, bytes);
        ggml_backend_tensor_get(g.c_out[l], state_out.c[l].data(), 0, bytes);
    }
    // The pointer refers to storage inside state_out and is valid only as long as that vector is
    // not resized or replaced.
    return state_out.h[L - 1].data();
}

bool joint_step(const HostJoint & joint, JointGraph & g, const float * enc_proj_row, const float * pred_out,
                std::vector<float> & logits) {
    if (!g.ok || enc_proj_row == nullptr || pred_out == nullptr) {
        return false;
    }
    // The byte counts come from the graph's tensors, so pred_out must hold pred_hidden floats and
    // enc_proj_row joint_hidden floats; neither length is checked here.
    ggml_backend_tensor_set(g.g_in, pred_out, 0, ggml_nbytes(g.g_in));
    ggml_backend_tensor_set(g.f_in, enc_proj_row, 0, ggml_nbytes(g.f_in));
    const ggml_status st = compute_graph(g.backend, g.graph, g.threads);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
        return false;
    }
    const size_t n = static_cast<size_t>(joint.n_out);
    // The vector only grows, so its size may exceed n_out and must not be taken as the number of
    // logits.
    if (logits.size() < n) {
        logits.resize(n);
    }
    ggml_backend_tensor_get(g.out, logits.data(), 0, n * sizeof(float));
    // The same amount is subtracted from every output, token and duration alike, so the argmax of
    // either part stays put. token_confidence subtracts the maximum itself and is unaffected apart
    // from rounding.
    if (debug::enabled()) {
        log_softmax_inplace(logits.data(), joint.n_out);
    }
    return true;
}

// For {1, 3, 3} the result is 1. With n of 1 or less it returns 0 without reading v.
int argmax_first(const float * v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (v[i] > v[best]) {
            best = i;
        }
    }
    return best;
}

void log_softmax_inplace(float * v, int n) {
    if (n < 1) {
        return;
    }
    float m = v[0];
    for (int i = 1; i < n; ++i) {
        m = std::max(m, v[i]);
    }
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        // Subtracting the maximum keeps every exponent at or below zero, so large logits can't
        // overflow. For {1000, 1000} the sum is 2, the shift is 1000 + ln 2, and both entries
        // become about -0.693.
        s += std::exp(static_cast<double>(v[i] - m));
    }
    const float shift = static_cast<float>(static_cast<double>(m) + std::log(s));
    for (int i = 0; i < n; ++i) {
        v[i] -= shift;
    }
}

// One minus the entropy of the softmax, divided by its largest possible value ln V. Four equal
// logits give 0; two equal leaders among four, with the others far below, give 1 - ln 2 / ln 4 =
// 0.5; a single dominant logit gives nearly 1.
float token_confidence(const float * logits, int V, std::vector<float> & scratch) {
    if (V <= 1) {
        return 1.0f;  // ln V <= 0: a single class is certain
    }
    float m = logits[0];
    for (int i = 1; i < V; ++i) {
        m = std::max(m, logits[i]);
    }
    if (scratch.size() < static_cast<size_t>(V)) {
        scratch.resize(static_cast<size_t>(V));
    }
    double S = 0.0;
    for (int i = 0; i < V; ++i) {
        scratch[static_cast<size_t>(i)] = expf(logits[i] - m);
        S += scratch[static_cast<size_t>(i)];
    }
    const float inv = static_cast<float>(1.0 / S);
    double H = 0.0;
    for (int i = 0; i < V; ++i) {
        const float p = scratch[static_cast<size_t>(i)] * inv;
        // The small constant keeps the logarithm finite when p has underflowed to zero, so such a
        // class adds 0 instead of NaN.
        H -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    return static_cast<float>(1.0 - H / std::log(static_cast<double>(V)));
}

// ---- one decode call ------------------------------------------------------------------

vocrit_status TransducerCall::setup(const float * enc, int T, int d_enc, int n_threads, const char * mismatch_who,
                                    const char * proj_who, const LstmState * carried, StepBackend lent) {
    if (enc == nullptr || T < 1 || d_enc < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: no encoder frames (T=%d, d_enc=%d)", mismatch_who, T, d_enc);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (d_enc != w.joint.d_enc) {
        log_msg(VOCRIT_LOG_ERROR, "%s: enc d_model mismatch (got %d, expected %d)", mismatch_who, d_enc,
                w.joint.d_enc);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The result of each build is ignored here because the ok flags carry it to the shared check
    // below.
    if (w.predictor.hidden > 0 && !w.predictor.layers.empty()) {
        build_pred_graph(pred, w.predictor, n_threads, lent);
    }
    if (pred.ok) {
        // Without a lent backend the joint gets no thread object and computes with what
        // build_pred_graph set up on the backend.
        build_joint_graph(joint, w.joint, pred.backend, lent.backend != nullptr ? lent.threads : nullptr);
    }
    if (!pred.ok || !joint.ok) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return VOCRIT_ERR_BACKEND;
    }
    // The loops index token logits and the embedding by vocabulary; a head whose parts
    // disagree (never one loaded from a checked file) must not reach them.
    if (w.predictor.vocab < 1 || w.predictor.vocab > w.joint.n_out ||
        w.predictor.embedding.size() != static_cast<size_t>(w.predictor.vocab) * w.predictor.hidden ||
        w.joint.pred_hidden != w.predictor.hidden) {
        log_msg(VOCRIT_LOG_ERROR, "%s: decoder head is inconsistent (vocab %d, joint outputs %d)", mismatch_who,
                w.predictor.vocab, w.joint.n_out);
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int L = pred.n_layers, H = pred.hidden;
    if (carried != nullptr) {
        // A copy, so the caller's state is untouched if the decode fails later.
        A = *carried;
    } else {
        A.reset(L, H);
    }
    // B needs its layers before the first step, because prediction() reads its last layer.
    B.reset(L, H);
    const int64_t t0 = now_us();
    if (!precompute_enc_proj_ggml(w.joint, pred.backend, enc, T, d_enc, enc_proj, joint.threads)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: enc_proj graph failed", proj_who);
        return VOCRIT_ERR_BACKEND;
    }
    proj_us = now_us() - t0;
    return VOCRIT_OK;
}

// A is only read, so the result stays provisional in B until commit(). A blank can thus leave the
// history unchanged, with B's output still usable for the next frame.
const float * TransducerCall::predict(int token) {
    const int64_t t0 = now_us();
    const float * g = predictor_step_ggml(w.predictor, pred, token, A, B, embed);
    pred_us += now_us() - t0;
    return g;
}

bool TransducerCall::joint_at(int t, const float * g) {
    const int64_t t0 = now_us();
    // Row t starts at t * J, so t = 3 with J = 640 starts at float 1920. The caller must keep t
    // below T.
    const float * row = enc_proj.data() + static_cast<size_t>(t) * static_cast<size_t>(w.joint.joint_hidden);
    const bool ok = joint_step(w.joint, joint, row, g, logits);
    joint_us += now_us() - t0;
    return ok;
}

float TransducerCall::confidence() {
    const int64_t t0 = now_us();
    // Only the first vocab logits count, which leaves out the duration outputs of a TDT head. It
    // reads the latest joint_at result, so call it before the next one.
    const float c = token_confidence(logits.data(), w.predictor.vocab, conf_scratch);
    conf_us += now_us() - t0;
    return c;
}

// Must run after joint_at and before commit(), which would move the new state from B into A. The
// logits dumped are already log-probabilities, since joint_step converts them under the same debug
// condition.
void TransducerCall::dump_first_step() const {
    if (!debug::enabled()) {
        return;
    }
    const int64_t H = pred.hidden;
    debug::dump_host_f32("dec.embed.0", embed.data(), H, &H, 1, "decoder.embed");
    char name[64];
    for (int l = 0; l < pred.n_layers; ++l) {
        std::snprintf(name, sizeof(name), "dec.lstm.%d.h.0", l);
        debug::dump_host_f32(name, B.h[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
        std::snprintf(name, sizeof(name), "dec.lstm.%d.c.0", l);
        debug::dump_host_f32(name, B.c[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
    }
    const int64_t n = w.joint.n_out;
    debug::dump_host_f32("dec.joint.0", logits.data(), n, &n, 1, "decoder.joint");
}

}  // namespace vocrit::parakeet
