/*
 * Turns audio samples into stacked log-mel input and runs the granite5_ctc encoder over it with
 * ggml. The vector from compute_encoder_input goes into the session's enc_input, one padded block
 * per utterance, and run_encoder checks its size, builds the graph, allocates it on the session's
 * scheduler, fills the input tensors and computes. build_encoder_graph only describes tensors; the
 * precompute functions supply the position rows and masks once those tensors have memory. Both
 * build_encoder_graph and run_encoder derive sequence lengths by repeated integer halving, and the
 * two must stay in step. Results are left in the EncoderBuild, whose tensors live in the session's
 * compute context.
 */
#include "arch/granite5_ctc/encoder.h"

#include <algorithm>
#include <cstdio>

#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/compute_scratch.h"
#include "nn/conformer/basic.h"
#include "nn/granite/encoder.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::granite5_ctc {
namespace {

// A large finite value, not minus infinity: a softmax over keys that are all minus infinity gives
// NaN, and attention blocks wholly past an utterance's end do have every key masked.
constexpr float k_masked = -1e30f;
// Tensor descriptions one block adds to the graph context, generously; the context must hold
// them all before the graph is built (ggml aborts when a context runs out).
constexpr size_t k_tensors_per_block = 200;

// Joined to format strings by literal concatenation, so it must stay a string literal and hold no
// percent sign.
#define G5_OOM " \xE2\x80\x94 out of memory. Split long audio into shorter segments, or use a smaller batch."

// Records a tensor for the debug dump that run_encoder makes after computing. A null tensor is
// skipped, so optional taps can be passed unchecked. The name is copied into the list, which lets
// callers reuse one buffer for each name.
void capture(EncoderBuild & b, ggml_tensor * t, const char * name) {
    if (t == nullptr) return;
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    b.captures.emplace_back(name, t);
}

}  // namespace

// Rounds the audio up to whole stacks of mel frames, computes the features, adds deltas if
// configured, and writes one row per stack. Audio shorter than one hop is refused. n_stacked is
// zeroed first, so it reads 0 after any failure.
vocrit_status compute_encoder_input(const MelFrontend & mel, const Granite5CtcHParams & hp, const float * samples,
                                    int64_t n, int n_threads, std::vector<float> & out, int & n_stacked) {
    n_stacked = 0;
    if (samples == nullptr || n <= 0 || hp.hop_length <= 0 || hp.stack_factor <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t hop = hp.hop_length;
    const int64_t st = hp.stack_factor;
    const int64_t f = n / hop;
    if (f < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Rounds up to a multiple of the stack factor: 101 whole hops with a factor of 2 give (101 +
    // 1) / 2 * 2 = 102 frames.
    const int64_t T_mel = (f + st - 1) / st * st;
    // Keeps T_mel within int, which the casts below rely on.
    if (T_mel > (int64_t{1} << 30)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The front-end frames audio of hop * (T_mel - 1) + 1 samples into T_mel frames: shorter
    // audio is padded with silence at its end.
    std::vector<float> padded;
    const float * x = samples;
    int64_t len = n;
    // Only the rounding above can make this true, since n is at least f hops. With a hop of 160,
    // 16160 samples give f = 101 and T_mel = 102, which needs 160 * 101 + 1 = 16161 samples, so
    // one zero is appended.
    if (n <= hop * (T_mel - 1)) {
        padded.assign(static_cast<size_t>(hop * (T_mel - 1) + 1), 0.0f);
        std::copy(samples, samples + n, padded.begin());
        x = padded.data();
        len = static_cast<int64_t>(padded.size());
    }
    std::vector<float> feats;
    int n_mels = 0;
    int T = 0;
    const vocrit_status fs =
        mel.compute(x, static_cast<size_t>(len), feats, n_mels, T, n_threads, static_cast<int>(T_mel));
    if (fs != VOCRIT_OK) {
        return fs;
    }
    // The loops below index feats as n_mels rows of T values, so both the shape and the size must
    // hold before they run.
    if (T != T_mel || n_mels != hp.num_mels || feats.size() < static_cast<size_t>(n_mels) * static_cast<size_t>(T)) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", n_mels, T,
                hp.num_mels, static_cast<int>(T_mel));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t M = static_cast<size_t>(n_mels);
    const size_t Tm = static_cast<size_t>(T);
    std::vector<float> delta;
    // Each delta is half the difference between the next and the previous frame. At either end the
    // missing neighbour is the frame itself, so a row of 1, 3, 7 gives 1, 3, 2.
    if (hp.deltas) {
        delta.resize(M * Tm);
        for (size_t m = 0; m < M; ++m) {
            const float * row = feats.data() + m * Tm;
            for (size_t t = 0; t < Tm; ++t) {
                const size_t next = std::min(t + 1, Tm - 1);
                const size_t prev = t > 0 ? t - 1 : 0;
                delta[m * Tm + t] = 0.5f * (row[next] - row[prev]);
            }
        }
    }
    const size_t per_frame = M * (hp.deltas ? 2 : 1);
    const size_t width = static_cast<size_t>(st) * per_frame;
    if (width != static_cast<size_t>(hp.input_dim)) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", static_cast<int>(width),
                hp.input_dim);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t n_out = Tm / static_cast<size_t>(st);
    out.assign(n_out * width, 0.0f);
    // Transposes from one row per mel band to one row per stack. With 80 mels, deltas and a factor
    // of 2, row j holds the 80 mels and 80 deltas of frame 2j, then the same for frame 2j + 1, 320
    // values in all.
    for (size_t j = 0; j < n_out; ++j) {
        float * dst = out.data() + j * width;
        for (size_t k = 0; k < static_cast<size_t>(st); ++k) {
            const size_t t = j * static_cast<size_t>(st) + k;
            float * d = dst + k * per_frame;
            for (size_t m = 0; m < M; ++m) d[m] = feats[m * Tm + t];
            if (hp.deltas) {
                for (size_t m = 0; m < M; ++m) d[M + m] = delta[m * Tm + t];
            }
        }
    }
    n_stacked = static_cast<int>(n_out);
    return VOCRIT_OK;
}

// Must keep the same rounding as compute_encoder_input, without running the front-end: at a hop of
// 160 and a factor of 2, 16160 samples are 101 hops and so 51 stacked frames. Less than one hop
// gives 0.
int64_t encoder_frames_for(const Granite5CtcHParams & hp, int64_t n) {
    if (n <= 0 || hp.hop_length <= 0 || hp.stack_factor <= 0) {
        return 0;
    }
    const int64_t f = n / hp.hop_length;
    return (f + hp.stack_factor - 1) / hp.stack_factor;
}

// Works backwards from one surviving frame, doubling for each subsampling block, then inverts the
// two roundings of encoder_frames_for. Two such blocks need 4 frames; with a factor of 2 and a hop
// of 160 that is (3 * 2 + 1) * 160 = 1120 samples, whose 7 hops round up to 4 stacks. The loop
// bound stops the doubling long before it could overflow.
int64_t encoder_min_samples(const Granite5CtcHParams & hp) {
    if (hp.hop_length <= 0 || hp.stack_factor <= 0) {
        return 0;
    }
    int64_t frames = 1;
    for (int i = 0; i < hp.n_layers && frames < (int64_t{1} << 30); ++i) {
        if (is_subsample_block(hp, i)) {
            frames = frames < 2 ? 2 : frames * 2;
        }
    }
    // ceil((n / hop) / stack) >= frames
    return ((frames - 1) * hp.stack_factor + 1) * hp.hop_length;
}

std::vector<int32_t> precompute_pos_rows(int S, int M) { return granite_common::pos_rows(S, M); }

// Starts from an all-zero mask and fills only the blocks an utterance does not cover completely.
// Empty lengths mean one utterance of T frames.
std::vector<float> precompute_pad_mask(int S, int T, const std::vector<int32_t> & lengths) {
    if (S <= 0 || T <= 0) {
        return {};
    }
    const size_t n = static_cast<size_t>((T + S - 1) / S);
    const size_t B = std::max<size_t>(1, lengths.size());
    const size_t SS = static_cast<size_t>(S) * static_cast<size_t>(S);
    std::vector<float> mask(B * n * SS, 0.0f);
    for (size_t u = 0; u < B; ++u) {
        const int len = lengths.empty() ? T : std::min(T, lengths[u]);
        for (size_t j = 0; j < n; ++j) {
            // Valid keys in block j. With S = 4, T = 6 and a length of 5, block 0 has 4 and is
            // left at zero, while block 1 has 5 - 4 = 1, so keys 1 to 3 are masked in each of its
            // 4 rows. A block past the end gets 0 and is masked whole.
            const int v = std::clamp(len - S * static_cast<int>(j), 0, S);
            if (v >= S) continue;
            float * block = mask.data() + (u * n + j) * SS;
            for (int r = 0; r < S; ++r) {
                std::fill(block + static_cast<size_t>(r) * S + v, block + static_cast<size_t>(r + 1) * S, k_masked);
            }
        }
    }
    return mask;
}

std::vector<float> precompute_frame_mask(int T, const std::vector<int32_t> & lengths) {
    if (T <= 0) {
        return {};
    }
    const size_t B = std::max<size_t>(1, lengths.size());
    std::vector<float> mask(B * static_cast<size_t>(T), 0.0f);
    for (size_t u = 0; u < B; ++u) {
        // Clamped so that the fill stays inside this utterance's own row.
        const int len = lengths.empty() ? T : std::clamp(lengths[u], 0, T);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(u * static_cast<size_t>(T)), len, 1.0f);
    }
    return mask;
}

// Plans the stages and lengths on the host first, then checks that the context has room, and only
// then creates tensors. Callers must test the graph pointer: a failed build can return with other
// fields, such as the stages, already filled.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHParams & hp,
                                 int T_in, const std::vector<int32_t> & lengths) {
    EncoderBuild b;
    const int S = hp.context_size;
    const int L = hp.n_layers;
    if (ctx == nullptr || T_in <= 0 || S <= 0 || w.blocks.size() != static_cast<size_t>(L) ||
        w.input_linear_w == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc encoder: invalid arg (T_in=%d)", T_in);
        return b;
    }
    const int B = std::max<int>(1, static_cast<int>(lengths.size()));
    // When each utterance fills all T_in frames, no frame needs zeroing and the stages get no
    // frame mask. Empty lengths count as uniform.
    bool uniform = true;
    for (int32_t len : lengths) {
        if (len < 0 || len > T_in) {
            log_msg(VOCRIT_LOG_ERROR, "granite5_ctc encoder: utterance length %d outside [0, %d]", len, T_in);
            return b;
        }
        uniform = uniform && len == T_in;
    }
    b.B = B;

    // Stages: each distinct length a block attends at.
    std::vector<int32_t> running = lengths.empty() ? std::vector<int32_t>{T_in} : lengths;
    int d = T_in;
    // A subsampling block belongs to the stage of the length it receives; the halved length
    // applies from the next block on. With T_in = 100 and subsampling at blocks 3 and 7 of 10,
    // blocks 0 to 3 run at 100 frames, 4 to 7 at 50 and 8 to 9 at 25.
    for (int i = 0; i < L; ++i) {
        size_t s = 0;
        while (s < b.stages.size() && b.stages[s].T != d) ++s;
        if (s == b.stages.size()) {
            AttnStage st;
            st.T = d;
            st.n = (d + S - 1) / S;
            b.stages.push_back(st);
        }
        b.block_stage.push_back(static_cast<int32_t>(s));
        if (is_subsample_block(hp, i)) {
            // Integer halving drops an odd last frame, so 7 becomes 3. Only the padded length d is
            // tested for collapse: a short utterance in a longer batch may reach 0 valid frames
            // without failing the build.
            for (int32_t & len : running) len /= 2;
            if (d < 2) {
                log_msg(VOCRIT_LOG_ERROR,
                        "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at "
                        "subsampling block %d (T_enc=%d)",
                        i, T_in);
                return b;
            }
            d /= 2;
        }
    }
    b.T_out = d;
    b.out_lengths = running;

    if (!nn::ctx_has_room(ctx, 64 + 8 * b.stages.size() + k_tensors_per_block * static_cast<size_t>(L),
                          ggml_graph_overhead_custom(k_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed (%d blocks do not fit the "
                                  "compute context)",
                L);
        return b;
    }
    const int64_t E = hp.hidden;
    b.input = nn::graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.input_dim, T_in, B), "mel.in");
    b.pos_rows = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * S - 1), "enc.pos_rows");
    char name[64];
    for (size_t j = 0; j < b.stages.size(); ++j) {
        AttnStage & st = b.stages[j];
        std::snprintf(name, sizeof name, "enc.pad_mask.%zu", j);
        st.pad_mask = nn::graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, S, S, int64_t{st.n} * B), name);
        // Tops the sequence up to whole attention blocks: T = 50 with S = 16 gives n = 4 and 64 -
        // 50 = 14 padding frames.
        if (st.T < st.n * S) {
            std::snprintf(name, sizeof name, "enc.zero_pad.%zu", j);
            st.zero_pad = nn::graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, E, int64_t{st.n} * S - st.T, B), name);
        }
        if (!uniform) {
            std::snprintf(name, sizeof name, "enc.frame_mask.%zu", j);
            st.frame_mask = nn::graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, st.T, B), name);
        }
    }
    capture(b, b.input, "mel.in");
    ggml_tensor * x = nn::linear(ctx, w.input_linear_w, w.input_linear_b, b.input);
    // A bias in the projection would make even zero padding nonzero, so frames past each
    // utterance's end are cleared here. The first stage has T_in frames, so its mask fits, and it
    // exists because the hyperparameter check requires at least one layer.
    if (b.stages.front().frame_mask != nullptr) {
        x = ggml_mul(ctx, x, b.stages.front().frame_mask);
    }
    capture(b, x, "enc.input_linear.out");

    // Detailed taps are captured up to one block past the last subsampling block, or for block 0
    // alone without subsampling. Relies on the list being sorted, so that back() is the largest
    // index.
    const int cap_limit = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    for (int i = 0; i < L; ++i) {
        const AttnStage & st = b.stages[static_cast<size_t>(b.block_stage[static_cast<size_t>(i)])];
        granite_common::EncGeometry geo;
        geo.n_heads = hp.n_heads;
        geo.head_dim = hp.head_dim;
        geo.block_len = S;
        geo.n_blocks = st.n;
        geo.n_frames = st.T;
        geo.conv_kernel = hp.conv_kernel_size;
        geo.conv_channels = hp.hidden * hp.conv_expansion;
        const granite_common::EncInputs in{st.zero_pad, st.pad_mask, b.pos_rows};
        granite_common::BlockVariant v;
        v.frame_mask = st.frame_mask;
        v.subsample = is_subsample_block(hp, i);
        v.direct_dw = true;
        granite_common::BlockTaps taps;
        x = granite_common::encoder_block(ctx, x, w.blocks[static_cast<size_t>(i)], geo, in, v, &taps);
        // The empty build has a null graph, which run_encoder treats as a failure.
        if (x == nullptr) {
            return EncoderBuild{};
        }
        if (i <= cap_limit) {
            const struct {
                ggml_tensor * t;
                const char * what;
            } stages[] = {{taps.post_ff1, "post_ff1"},
                          {taps.post_attn, "post_attn"},
                          {taps.post_conv, "post_conv"},
                          {taps.post_ff2, "post_ff2"}};
            for (const auto & sg : stages) {
                std::snprintf(name, sizeof name, "enc.block.%d.%s", i, sg.what);
                capture(b, sg.t, name);
            }
        }
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        capture(b, x, name);
        // self_cond_layer counts blocks from 1, so 0 turns this step off. The intermediate logits
        // come from the same projection as the final ones; their softmax is projected back to the
        // hidden width and added to what the next block receives. The block's own capture above is
        // taken before this addition.
        if (i + 1 == hp.self_cond_layer) {
            ggml_tensor * mid = nn::linear(ctx, w.ctc.proj_w, w.ctc.proj_b, x);
            capture(b, mid, "enc.ctc.mid_logits");
            ggml_tensor * r = nn::linear(ctx, w.ctc.bypass_w, w.ctc.bypass_b, ggml_soft_max(ctx, mid));
            capture(b, r, "enc.ctc.mid_injection");
            x = ggml_add(ctx, x, r);
        }
    }
    b.out = x;
    // Marking a tensor as an output keeps the allocator from reusing its memory for later nodes,
    // so it can still be read after the compute.
    ggml_set_output(b.out);
    // This may rename a tensor already captured as the last block's output; the captures list
    // keeps both names.
    capture(b, b.out, "enc.out");
    b.logits = nn::linear(ctx, w.ctc.proj_w, w.ctc.proj_b, x);
    ggml_set_output(b.logits);
    capture(b, b.logits, "enc.ctc_logits");

    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_graph_nodes, "granite5_ctc encoder");
    if (gf == nullptr || !nn::expand_checked(gf, {b.logits, b.out}, "granite5_ctc encoder")) {
        b.graph = nullptr;
        b.out = b.logits = nullptr;
        return b;
    }
    b.graph = gf;
    return b;
}

// The order is fixed: the context is reset before the graph is built in it, and the graph is
// allocated before any tensor is written, because ggml tensors in an unallocated graph have no
// memory to copy into.
vocrit_status run_encoder(Granite5CtcSession * s, const Granite5CtcModel * m, int T_in,
                          const std::vector<int32_t> & lengths, EncoderBuild & out) {
    const Granite5CtcHParams & hp = m->hparams;
    if (nn::reset_compute_ctx(*s, 16) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: compute context allocation failed" G5_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    out = build_encoder_graph(s->ctx, m->weights, hp, T_in, lengths);
    if (out.graph == nullptr || out.out == nullptr || out.logits == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t want = static_cast<size_t>(out.B) * static_cast<size_t>(T_in) * static_cast<size_t>(hp.input_dim);
    // The copy into out.input below reads the tensor's full byte size from this vector, so a
    // shorter one would be read past its end.
    if (s->enc_input.size() != want) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: encoder input holds %zu values, expected %zu", s->enc_input.size(),
                want);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The scheduler is created on the first run and kept on the session for later ones.
    if (s->sched == nullptr) {
        const vocrit_status st = s->ensure_backends(m->plan, "granite5_ctc run");
        if (st != VOCRIT_OK) return st;
        s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                          k_graph_nodes, false, true);
        if (s->sched == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: ggml_backend_sched_new failed");
            return VOCRIT_ERR_BACKEND;
        }
    }
    // Drops the assignments of the previous run's graph, which the kept scheduler would otherwise
    // still hold.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, out.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: encoder graph allocation failed" G5_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(out.input, s->enc_input.data(), 0, ggml_nbytes(out.input));
    const std::vector<int32_t> rows = precompute_pos_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(out.pos_rows, rows.data(), 0, ggml_nbytes(out.pos_rows));
    for (const AttnStage & st : out.stages) {
        std::vector<int32_t> lens;
        if (lengths.empty()) {
            lens.assign(static_cast<size_t>(out.B), st.T);
        } else {
            lens = lengths;
            // Repeats the halving of the build until this stage's length is reached, so masks
            // match the frames that remain: for T_in = 100 and a stage of 25, a length of 61
            // becomes 30, then 15.
            for (int d = T_in; d > st.T; d /= 2) {
                for (int32_t & len : lens) len /= 2;
            }
        }
        const std::vector<float> pad = precompute_pad_mask(hp.context_size, st.T, lens);
        ggml_backend_tensor_set(st.pad_mask, pad.data(), 0, ggml_nbytes(st.pad_mask));
        if (st.zero_pad != nullptr) {
            // Allocated graph memory is not cleared, so the padding has to be written explicitly.
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(st.zero_pad)), 0.0f);
            ggml_backend_tensor_set(st.zero_pad, zeros.data(), 0, ggml_nbytes(st.zero_pad));
        }
        if (st.frame_mask != nullptr) {
            const std::vector<float> fm = precompute_frame_mask(st.T, lens);
            ggml_backend_tensor_set(st.frame_mask, fm.data(), 0, ggml_nbytes(st.frame_mask));
        }
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t0 = now_us();
    if (compute_graph(s->sched, out.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "granite5_ctc: graph_compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = now_us() - t0;
    if (debug::enabled()) {
        for (const auto & c : out.captures) debug::dump_tensor(c.first.c_str(), c.second, "encoder");
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::granite5_ctc
