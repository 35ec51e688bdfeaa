// The encoder graph of one block: STFT magnitudes, the four convolution layers as dense
// products and the LSTM input projection, built once per block size and cached in the
// session's compute context.
#include <cstdio>
#include <utility>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"

namespace vocrit::silero_vad {
namespace {

// Node capacity given to both the graph and the scheduler, so a scheduler kept across rebuilds has
// room for each graph built here.
constexpr int k_graph_size = 64;
constexpr int k_single_thread_frames = 15;  // graphs up to this many frames run on one thread


// The encoder graph of G frames in the session's compute context.
vocrit_status build_graph(Session & s, const Model & m, int G) {
    const HParams & hp = m.hparams;
    // A graph for another block size replaces the current one. Freeing the context invalidates
    // every tensor handle and the graph made in it.
    if (s.ctx != nullptr) {
        ggml_free(s.ctx);
        s.ctx = nullptr;
    }
    s.on_scratch_released();
    ggml_init_params ip = {};
    // Room for headers only: with no_alloc set, tensor data is placed later by the scheduler.
    // Views and reshapes need a header as well; the code below makes 22 tensors in all, within the
    // 64 allowed for.
    ip.mem_size = ggml_graph_overhead_custom(k_graph_size, false) + 64 * ggml_tensor_overhead();
    ip.no_alloc = true;
    s.ctx = ggml_init(ip);
    if (s.ctx == nullptr) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_context * ctx = s.ctx;
    const int64_t P = hp.n_freq_pad;
    // One column per STFT step, the steps of a frame side by side: 4 steps and G = 15 make 60
    // columns.
    const int64_t cols = static_cast<int64_t>(hp.n_steps[0]) * G;

    s.t_windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, cols);
    ggml_set_name(s.t_windows, "fe.windows");
    ggml_set_input(s.t_windows);
    // Both STFT components in one product; each bin's magnitude from its two rows.
    ggml_tensor * power = ggml_sqr(ctx, ggml_mul_mat(ctx, m.stft_basis_pad, s.t_windows));
    // Each column of power holds P squares of one component, then P of the other. Both views keep
    // the full column stride nb[1] and differ only in their offset: with P = 136 the second starts
    // 544 bytes in.
    ggml_tensor * re = ggml_view_2d(ctx, power, P, cols, power->nb[1], 0);
    ggml_tensor * im = ggml_view_2d(ctx, power, P, cols, power->nb[1], static_cast<size_t>(P) * sizeof(float));
    s.t_stft_mag = ggml_sqrt(ctx, ggml_add(ctx, re, im));
    ggml_set_name(s.t_stft_mag, "fe.stft_mag");
    debug::mark_tensor_for_dump(s.t_stft_mag);

    // Puts all steps of a frame into one column, so a convolution layer becomes a single dense
    // product: 136 bins by 4 steps are 544 inputs. Frames remain separate columns and do not
    // influence each other in this graph.
    ggml_tensor * x = ggml_reshape_2d(ctx, s.t_stft_mag, P * hp.n_steps[0], G);
    for (int k = 0; k < 4; ++k) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, m.enc_dense[k], x), m.enc_bias[k]));
        char name[32];
        std::snprintf(name, sizeof name, "enc.%d.out", k);
        ggml_set_name(x, name);
        debug::mark_tensor_for_dump(x);
        s.t_enc_out[k] = x;
    }
    // This part of the LSTM step does not depend on h or c, so it is computed for the whole block
    // at once. decode_block adds the recurrent part frame by frame.
    s.t_gates_in = ggml_add(ctx, ggml_mul_mat(ctx, m.weights.lstm_weight_ih, x), m.gates_bias);
    ggml_set_name(s.t_gates_in, "dec.gates_in");
    // Marked as an output so that the allocator does not hand its memory to another tensor before
    // it is read back.
    ggml_set_output(s.t_gates_in);

    s.graph = nn::new_graph_checked(ctx, k_graph_size, k_tag);
    if (s.graph == nullptr || !nn::expand_checked(s.graph, {s.t_gates_in}, k_tag)) {
        s.on_scratch_released();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    vocrit_status st = s.ensure_backends(m.plan, k_tag);
    if (st != VOCRIT_OK) {
        s.on_scratch_released();
        return st;
    }
    // Created once and kept over rebuilds; it needs the backend list, so ensure_backends comes
    // first.
    if (s.sched == nullptr) {
        s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()),
                                         k_graph_size, false, true);
        if (s.sched == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: scheduler allocation failed", k_tag);
            s.on_scratch_released();
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    // Clears the assignments of the previous graph, whose tensors went away with the freed
    // context, before the new one is placed.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, s.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph allocation failed (%d frames)", k_tag, G);
        s.on_scratch_released();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Recorded only after allocation succeeded; encode_block compares it with the requested size
    // to decide on reuse.
    s.graph_frames = G;
    return VOCRIT_OK;
}


// Appends the block's real frames to the trace: each STFT row without its padding bins,
// then each layer's output.
void trace_encoder(Session & s, const HParams & hp, int count) {
    // Frames are the outermost extent of both tensors, so the real ones form a prefix and a
    // shorter read from offset 0 leaves out the filler frames of a partial block.
    const int64_t P = hp.n_freq_pad;
    const int64_t rows = static_cast<int64_t>(count) * hp.n_steps[0];
    std::vector<float> mag(static_cast<size_t>(rows * P));
    ggml_backend_tensor_get(s.t_stft_mag, mag.data(), 0, mag.size() * sizeof(float));
    for (int64_t r = 0; r < rows; ++r) {
        s.trace.stft_mag.insert(s.trace.stft_mag.end(), mag.begin() + r * P, mag.begin() + r * P + hp.n_freq);
    }
    for (int k = 0; k < 4; ++k) {
        // Channel entry 0 describes the STFT input, hence k + 1. With 128 channels and 4 steps a
        // layer adds 512 values per frame.
        const size_t n = static_cast<size_t>(count) * hp.encoder_channels[k + 1] * hp.n_steps[k + 1];
        std::vector<float> & out = s.trace.enc_out[k];
        const size_t at = out.size();
        out.resize(at + n);
        ggml_backend_tensor_get(s.t_enc_out[k], out.data() + at, 0, n * sizeof(float));
    }
}

}  // namespace

// Runs a block of G frames of which the first count are real. windows must fill the input tensor
// exactly, filler frames included, while gates_in needs room for the real frames only and is never
// resized here.
vocrit_status encode_block(Session & s, const Model & m, const std::vector<float> & windows, int G, int count,
                           std::vector<float> & gates_in) {
    const HParams & hp = m.hparams;
    // Calls with an unchanged G reuse the graph; alternating between two sizes rebuilds it each
    // time.
    if (s.graph_frames != G || s.ctx == nullptr || s.graph == nullptr) {
        const vocrit_status st = build_graph(s, m, G);
        if (st != VOCRIT_OK) {
            return st;
        }
    }
    // Set on every call because a single scheduler serves blocks of different sizes.
    configure_sched_n_threads(s.sched, G <= k_single_thread_frames ? 1 : s.n_threads, &s.cpu_threads);
    const size_t in_bytes = ggml_nbytes(s.t_windows);
    const size_t out_bytes = static_cast<size_t>(count) * 4 * hp.lstm_hidden * sizeof(float);
    // count must not exceed G, or the read-back below would run past the end of t_gates_in.
    if (windows.size() * sizeof(float) != in_bytes || gates_in.size() * sizeof(float) < out_bytes ||
        count > G) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    ggml_backend_tensor_set(s.t_windows, windows.data(), 0, in_bytes);
    const ggml_status gs = compute_graph(s.sched, s.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph compute failed (%d)", k_tag, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    // Takes count rows of 4H floats, 2048 bytes per frame when H is 128; results of filler frames
    // are not copied.
    ggml_backend_tensor_get(s.t_gates_in, gates_in.data(), 0, out_bytes);
    if (debug::enabled()) {
        trace_encoder(s, hp, count);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::silero_vad
