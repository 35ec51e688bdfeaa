// The voice-activity head graph: the encoder's pre-encoder, a projection, a context
// convolution over time and a per-frame speech probability.
#include <cstring>

#include "nn/graph_room.h"
#include "nn/fastconformer/graphs.h"
#include "nn/fastconformer/graph_parts.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/pre_encode.h"

namespace vocrit::parakeet {

namespace {

// The same count sizes the room check and the graph itself, so the two stay in step when it
// changes.
constexpr int kVadGraphNodes = 1024;
// Tensor headroom asked of the context before building; raise it if the head or pre-encoder gains
// many nodes.
constexpr size_t kVadTensors = 256;

VadBuild invalid() {
    log_msg(VOCRIT_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
    return VadBuild{};
}

}  // namespace

// The result's prob and graph are filled only at the very end, and each failure returns a fresh
// VadBuild, so a caller never receives a half-built graph.
VadBuild build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp, int n_mel_frames,
                         const char * backend_name) {
    if (ctx == nullptr || n_mel_frames <= 0 || !hp.has_vad || w.vad_proj_w == nullptr) {
        return invalid();
    }
    // The head's geometry, checked here because ggml would abort on a mismatch.
    const int64_t D = hp.d_model;
    // The projection is stored as a 1-wide convolution kernel [1, D, G], so the hidden width is
    // taken from the weight and not from hp.vad_hidden.
    const int64_t G = w.vad_proj_w->ne[2];
    const int64_t K = hp.vad_context_kernel;
    const bool shapes_ok =
        hp.num_mels >= 1 && D >= 1 && G >= 1 && K >= 1 && w.vad_proj_w->ne[0] == 1 && w.vad_proj_w->ne[1] == D &&
        ggml_nelements(w.vad_proj_w) == D * G && w.vad_ctx_w != nullptr && w.vad_ctx_w->ne[0] == K &&
        w.vad_ctx_w->ne[1] == G && w.vad_ctx_w->ne[2] == G && ggml_nelements(w.vad_ctx_w) == K * G * G &&
        w.vad_out_w != nullptr && ggml_nelements(w.vad_out_w) == G &&
        (w.vad_proj_b == nullptr || ggml_nelements(w.vad_proj_b) == G) &&
        (w.vad_ctx_b == nullptr || ggml_nelements(w.vad_ctx_b) == G) &&
        (w.vad_out_b == nullptr || ggml_nelements(w.vad_out_b) == 1);
    if (!shapes_ok) {
        return invalid();
    }
    // This must come before the first tensor is made, because ggml aborts when a context runs out
    // of memory.
    if (!nn::ctx_has_room(ctx, kVadTensors, ggml_graph_overhead_custom(kVadGraphNodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet vad: graph context too small");
        return VadBuild{};
    }

    VadBuild v;
    // Time is the fastest dimension and mel bins the second.
    v.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
    ggml_set_name(v.mel_in, "vad.mel.in");
    ggml_set_input(v.mel_in);

    // The encoder's convolution paths, never causal.
    const conformer::ConvPolicy policy = encoder_conv_policy(backend_name, false, hp.quorvel_masking);
    ggml_tensor * x = conformer::build_pre_encode(ctx, pre_encode_view(w), v.mel_in, policy, "vad.pre_encode", "parakeet vad",
                                                  hp.quorvel_masking ? &v.pre_masks : nullptr);
    if (x == nullptr) {
        return VadBuild{};
    }
    // Checked before the matrix product below, which needs the frame width to equal the
    // projection's D.
    if (x->ne[0] != D) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet vad: pre-encoder width %lld differs from d_model %d",
                static_cast<long long>(x->ne[0]), hp.d_model);
        return VadBuild{};
    }
    v.pre_encode_out = debug::mark_tensor_for_dump(x);
    const int64_t T = x->ne[1];
    x = ggml_reshape_2d(ctx, x, D, T);

    // proj = SiLU(Wproj x + bproj) -> [G, T]
    ggml_tensor * proj = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, D, G), x);
    // A 1-wide convolution is a per-frame matrix product: [D, G] times [D, T] gives [G, T], and
    // the G-long bias then broadcasts over the frames.
    if (w.vad_proj_b != nullptr) {
        proj = ggml_add(ctx, proj, w.vad_proj_b);
    }
    v.proj = debug::mark_tensor_for_dump(conformer::named(ggml_silu(ctx, proj), "vad.proj"));

    // ctx = SiLU(conv over time + bctx), time-major for the convolution -> [G, T]
    ggml_tensor * tm = ggml_cont(ctx, ggml_transpose(ctx, v.proj));  // [T, G]
    // With stride 1 and padding K/2 the output has T + 2*(K/2) - K + 1 frames. K = 5 pads by 2 and
    // gives T; K = 4 also pads by 2 but gives T + 1, which the check below refuses.
    ggml_tensor * c = conformer::conv_1d_f32(ctx, w.vad_ctx_w, ggml_reshape_3d(ctx, tm, T, G, 1), 1,
                                             static_cast<int>(K / 2), 1);  // [T, G, 1]
    if (c == nullptr || c->ne[0] != T || c->ne[1] != G) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet vad: context convolution changed the frame count");
        return VadBuild{};
    }
    c = ggml_reshape_2d(ctx, c, T, G);
    if (w.vad_ctx_b != nullptr) {
        // Here time comes first, so the bias is shaped [1, G] to broadcast along T; left as [G] it
        // would be matched against the frames.
        c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, G));
    }
    // Transposing back puts G first, as the output product needs, and ggml_cont turns the
    // transposed view into contiguous memory.
    c = ggml_cont(ctx, ggml_transpose(ctx, ggml_silu(ctx, c)));  // [G, T]
    v.ctx = debug::mark_tensor_for_dump(conformer::named(c, "vad.ctx"));

    // prob = sigmoid(Wout ctx + bout) -> [1, T]
    ggml_tensor * p = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_out_w, G, 1), v.ctx);
    if (w.vad_out_b != nullptr) {
        p = ggml_add(ctx, p, w.vad_out_b);
    }
    p = conformer::named(ggml_sigmoid(ctx, p), "vad.prob");
    // Marked as an output so that the graph allocator does not reuse its memory before the caller
    // reads it.
    ggml_set_output(p);

    ggml_cgraph * graph = nn::new_graph_checked(ctx, kVadGraphNodes, "parakeet vad");
    if (graph == nullptr || !nn::expand_checked(graph, {p}, "parakeet vad")) {
        return VadBuild{};
    }
    v.prob = p;
    v.graph = graph;
    return v;
}

}  // namespace vocrit::parakeet
