// The language-identification operations: labels, sessions and one run of the network.
#include <cstdint>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/graph_scratch.h"

namespace vocrit::ecapa_tdnn {
namespace {

constexpr const char * k_tag = "ecapa_tdnn";

// Null entries are skipped, since asp_attn_logits is set only while dumping. The values are read
// from the tensors of the run just computed, so the call has to come before the scheduler is reset
// for another graph.
void dump_outputs(const GraphTensors & g) {
    const struct {
        const char * name;
        const ggml_tensor * t;
        const char * stage;
    } dumps[] = {
        {"enc.blk.0.out", g.blk0_out, "encoder"},
        {"enc.blk.1.tdnn1.out", g.blk1_tdnn1_out, "encoder"},
        {"enc.blk.1.res2.out", g.blk1_res2_out, "encoder"},
        {"enc.blk.1.se.out", g.blk1_se_out, "encoder"},
        {"enc.blk.1.out", g.blk_out[0], "encoder"},
        {"enc.blk.2.out", g.blk_out[1], "encoder"},
        {"enc.blk.3.out", g.blk_out[2], "encoder"},
        {"enc.mfa.out", g.mfa_out, "encoder"},
        {"enc.asp.attn_logits", g.asp_attn_logits, "encoder"},
        {"enc.asp.out", g.asp_out, "encoder"},
        {"enc.emb", g.emb, "encoder"},
        {"cls.hidden", g.cls_hidden, "classifier"},
        {"cls.logits_raw", g.cls_logits_raw, "classifier"},
    };
    for (const auto & d : dumps) {
        if (d.t != nullptr) {
            debug::dump_tensor(d.name, d.t, d.stage);
        }
    }
}

}  // namespace

// The body runs before members and bases are destroyed, so release_scratch still finds them
// intact.
Session::~Session() {
    release_scratch();
}

// A null model yields one shared default-constructed label set, so the result is never null.
// Otherwise the pointer leads into the model and is valid only as long as the model is. The cast
// is unchecked: the model must be of this architecture.
const LangidLabels * langid_labels(const vocrit_model * model) {
    static const LangidLabels k_none;
    return model != nullptr ? &static_cast<const Model *>(model)->labels : &k_none;
}

// The caller owns the returned session.
vocrit_langid_session * langid_new_session() { return new Session(); }

// Goes from samples to mel features, host-side inputs, graph, allocation, upload, compute and
// read-back. Buffers, backends and scheduler stay in the session for the next call, so one session
// must not run on two threads at once. `logits` is written only after a successful compute;
// earlier errors leave its old content.
vocrit_status langid_run(vocrit_langid_session * session, const float * samples, int n_samples,
                         std::vector<float> & logits) {
    auto * s = static_cast<Session *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const Model *>(s->model);
    // The cast above proves nothing about the model's type; comparing the arch address does, and
    // it comes before the type's own fields are read.
    if (m == nullptr || m->arch != &arch || m->frontend == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const HParams & hp = m->hparams;
    // Polled again after the mel step, so a request made during feature extraction ends the run
    // before a graph is built.
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    const int n_threads = s->n_threads > 0 ? s->n_threads : default_n_threads(8);

    const int64_t t_mel = now_us();
    int n_mels = 0;
    int T = 0;
    const vocrit_status fst = m->frontend->compute(samples, static_cast<size_t>(n_samples), s->raw_features, n_mels,
                                                   T, n_threads, 0);
    if (fst != VOCRIT_OK) {
        return fst;
    }
    // The im2col rows are laid out for hp.n_mels bands, so another count would misplace the
    // values. A negative T would become a huge size_t in the resize below.
    if (n_mels != hp.n_mels || T < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s run: front-end gave %d bands, expected %d", k_tag, n_mels, hp.n_mels);
        return VOCRIT_ERR_BACKEND;
    }
    const size_t mels = static_cast<size_t>(n_mels);
    const size_t frames = static_cast<size_t>(T);
    // The front-end delivers band after band, while the im2col builder takes frame after frame.
    // With T=3 and two bands, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
    s->frame_features.resize(frames * mels);
    for (size_t b = 0; b < mels; ++b) {
        for (size_t t = 0; t < frames; ++t) {
            s->frame_features[t * mels + b] = s->raw_features[b * frames + t];
        }
    }
    s->mel_us = now_us() - t_mel;
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    if (debug::enabled() && T > 0) {
        const int64_t shape[2] = {T, n_mels};
        debug::dump_host_f32("fe.mel", s->frame_features.data(), static_cast<int64_t>(s->frame_features.size()), shape,
                             2, "frontend");
    }
    // Reflection does not repeat the edge frame, so a padding of P needs at least P + 1 frames:
    // for P=4, T=4 is refused and T=5 passes. T=0 is refused too, since no padding is negative.
    for (int st = 0; st < 4; ++st) {
        if (T <= hp.padding(st)) {
            log_msg(VOCRIT_LOG_ERROR, "%s run: T=%d is too short for reflect padding %d", k_tag, T,
                    static_cast<int>(hp.padding(st)));
            return VOCRIT_ERR_AUDIO_TOO_SHORT;
        }
    }

    build_blk0_im2col(hp, s->frame_features, T, s->blk0_input);
    for (int b = 0; b < 3; ++b) {
        build_reflect_indices(T, hp.padding(b + 1), s->reflect_idx[b]);
    }

    // T sets the tensor shapes, so the graph is built anew for each run, in a context that
    // replaces the previous one.
    if (!replace_graph_ctx(*s, k_compute_ctx_bytes)) {
        log_msg(VOCRIT_LOG_ERROR, "%s run: compute context allocation failed", k_tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const GraphTensors g = build_graph(s->ctx, *m, T);
    if (g.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }

    // Created on the first run and kept. The scheduler gets the same k_graph_size limit as the
    // graph, so a graph that was built also fits here.
    if (s->sched == nullptr) {
        const vocrit_status bst = s->ensure_backends(m->plan, "ecapa_tdnn run");
        if (bst != VOCRIT_OK) {
            return bst;
        }
        s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                          k_graph_size, false, true);
        if (s->sched == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s run: scheduler allocation failed", k_tag);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    configure_sched_n_threads(s->sched, n_threads, &s->cpu_threads);
    // The order is fixed: reset drops the previous graph's allocation, alloc_graph gives the new
    // tensors memory, and only then can the inputs be uploaded.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s run: graph allocation failed", k_tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    // The byte counts come from the tensors, so the host vectors must hold at least as much: R × T
    // floats here and T + 2P indices for each later stage.
    ggml_backend_tensor_set(g.input, s->blk0_input.data(), 0, ggml_nbytes(g.input));
    for (int b = 0; b < 3; ++b) {
        ggml_backend_tensor_set(g.reflect_idx[b], s->reflect_idx[b].data(), 0, ggml_nbytes(g.reflect_idx[b]));
    }
    // One index per Res2Net chunk; the list has to grow or shrink with k_res2net_scale.
    const int32_t chunk_ids[k_res2net_scale] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, chunk_ids, 0, sizeof(chunk_ids));

    const int64_t t_enc = now_us();
    const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s run: graph compute failed (%d)", k_tag, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = now_us() - t_enc;

    // The number of bytes read follows from n_classes, which matches the tensor because
    // build_weights bound the output layer with that same width.
    logits.assign(static_cast<size_t>(hp.n_classes), 0.0f);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (debug::enabled()) {
        dump_outputs(g);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::ecapa_tdnn
