// The diarize operations of a standalone sortformer model: a run streams the recording
// through the core chunk by chunk and hands back the per-frame speaker probabilities.
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "nn/fastconformer/graphs.h"
#include "arch/sortformer/sortformer.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"

namespace vocrit::sortformer {
namespace {

// Upper bound on the graph size the scheduler is created for. The dump pass and the streaming core
// share that one scheduler, so it has to cover the graphs of both.
constexpr size_t k_sched_graph_nodes = 8192;
// 16 MiB for tensor and graph descriptions only: the context is created with no_alloc, and the
// scheduler provides the memory for the data.
constexpr size_t k_offline_ctx_bytes = size_t{16} << 20;

// Creates the scheduler once per session and returns at once on later calls. The backends must
// exist first, because the scheduler is built over their handles. After a failure sched is still
// null, so the next run tries again.
vocrit_status ensure_sched(SortformerSession & s, const SortformerModel & m) {
    if (s.sched != nullptr) return VOCRIT_OK;
    const vocrit_status st = s.ensure_backends(m.plan, "sortformer");
    if (st != VOCRIT_OK) return st;
    s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()),
                                     k_sched_graph_nodes, false, true);
    if (s.sched == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "sortformer: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

// The whole recording in one pass, for tensor dumps only: its results are not used.
vocrit_status offline_forward_for_dumps(SortformerSession & s, const SortformerModel & m, int n_frames) {
    // The session keeps one such context at a time. The graph built here stays in it after the
    // return, until the next dump pass frees it at this point.
    if (s.ctx != nullptr) {
        ggml_free(s.ctx);
        s.ctx = nullptr;
    }
    ggml_init_params ip = {};
    ip.mem_size = k_offline_ctx_bytes;
    ip.no_alloc = true;
    s.ctx = ggml_init(ip);
    if (s.ctx == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;
    parakeet::EncoderBuild b = parakeet::build_encoder_graph(s.ctx, m.enc_weights, m.hp.encoder, n_frames,
                                                             GGML_TYPE_F32, m.backend_name.c_str(), nullptr, 1, false,
                                                             false, 0);
    if (!b.ok()) return VOCRIT_ERR_GGUF_LOAD;
    // The step count is read from the encoder output itself, so the head matches whatever length
    // the subsampling produced.
    const int T = static_cast<int>(b.output->ne[1]);
    ggml_tensor * proj = nullptr;
    ggml_tensor * tf = nullptr;
    ggml_tensor * out = build_diar_head(s.ctx, m.hp, m.weights, b.output, T, &proj, &tf);
    if (out == nullptr || !nn::ctx_has_room(s.ctx, 8)) return VOCRIT_ERR_GGUF_LOAD;
    // The allocator may reuse an intermediate tensor's memory once its last reader has run, so the
    // tensors dumped after the compute are marked before the graph is allocated.
    debug::mark_tensor_for_dump(b.output);
    debug::mark_tensor_for_dump(proj);
    debug::mark_tensor_for_dump(tf);
    debug::mark_tensor_for_dump(out);
    if (!nn::expand_checked(b.graph, {out}, "sortformer offline forward")) return VOCRIT_ERR_GGUF_LOAD;
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    // Drops the assignments of an earlier graph, which the scheduler needs before it can allocate
    // a different one.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, b.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    // The copy below takes its byte count from the tensor, so a shorter mel vector would be read
    // past its end. Inputs can be filled only from here on, since the tensors had no memory before
    // the allocation.
    if (static_cast<int64_t>(s.mel.size()) != ggml_nelements(b.mel_in)) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_tensor_set(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
    debug::dump_tensor("enc.mel.in", b.mel_in, "frontend");
    // Not every encoder graph has a position input. Where there is one, its own length sets the
    // size of the table.
    if (b.pos_in != nullptr) {
        std::vector<float> pos, inv;
        fill_rel_pos_emb(pos, inv, static_cast<int>(b.pos_in->ne[1]), m.hp.encoder.d_model);
        ggml_backend_tensor_set(b.pos_in, pos.data(), 0, ggml_nbytes(b.pos_in));
    }
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (compute_graph(s.sched, b.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    debug::dump_tensor("enc.fastconformer.out", b.output, "encoder");
    debug::dump_tensor("enc.encoder_proj.out", proj, "encoder");
    debug::dump_tensor("enc.transformer.out", tf, "encoder");
    debug::dump_tensor("diar.preds_offline", out, "encoder");
    return VOCRIT_OK;
}

}  // namespace

int diarize_max_speakers(const vocrit_model * model) {
    return model != nullptr ? static_cast<const SortformerModel *>(model)->hp.max_speakers : 0;
}

vocrit_diarize_session * diarize_new_session() { return new SortformerSession(); }

// Missing params or a missing extension are valid and mean the default preset. The header is
// checked before the full struct behind it is read.
vocrit_status diarize_run_validate(const vocrit_diarize_params * params) {
    if (params == nullptr || params->ext == nullptr) {
        return VOCRIT_OK;
    }
    const auto * hdr = static_cast<const vocrit_ext_header *>(params->ext);
    const vocrit_status st = vocrit_ext_check(hdr, VOCRIT_EXT_KIND('S', 'F', 'D', 'R'), 24);
    if (st != VOCRIT_OK) return st;
    const auto * ext = static_cast<const vocrit_sortformer_diarize_ext *>(params->ext);
    // The unsigned cast lets one comparison cover both ends of the range: presets 0 to 3 pass, and
    // -1 becomes 4294967295 and is refused.
    return static_cast<uint32_t>(ext->preset) > 3u ? VOCRIT_ERR_INVALID_ARG : VOCRIT_OK;
}

// Nothing is written to `out` until every step has succeeded, so an aborted run or one that
// returns an error leaves the caller's previous result as it was.
vocrit_status diarize_run(vocrit_diarize_session * session, const float * pcm, int n_samples,
                          const vocrit_diarize_params * params, DiarizeProbs & out) {
    auto * s = static_cast<SortformerSession *>(session);
    if (s == nullptr || s->model == nullptr || pcm == nullptr || n_samples < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto & m = *static_cast<const SortformerModel *>(s->model);
    // 1. abort
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    // 2. preset, dumps, front-end
    vocrit_sortformer_preset preset = VOCRIT_SORTFORMER_PRESET_DEFAULT;
    // Takes the preset as it stands. Its kind and range are checked in diarize_run_validate, which
    // therefore has to accept the params first.
    if (params != nullptr && params->ext != nullptr) {
        preset = static_cast<const vocrit_sortformer_diarize_ext *>(params->ext)->preset;
    }
    debug::init();
    if (m.frontend == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // 3. features
    int n_mels = 0;
    int n_frames = 0;
    const int64_t t_mel = now_us();
    m.frontend->too_short("sortformer diarize", static_cast<size_t>(n_samples));  // refused below
    // Fills s->mel, which both the dump pass and the streaming core read, and sets the frame count
    // that later caps the output length.
    vocrit_status st = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s->mel, n_mels, n_frames, 0, 0);
    if (st != VOCRIT_OK) return st;
    s->mel_us = now_us() - t_mel;
    // 4. the whole-recording pass, for dumps
    if (debug::enabled() && std::getenv("VOCRIT_SORTFORMER_OFFLINE_DUMP") != nullptr && n_frames > 0) {
        st = offline_forward_for_dumps(*s, m, n_frames);
        if (st != VOCRIT_OK) return st;
    }
    // 5-6. stream settings and scheduler
    const SortformerStreamParams sp = resolve_stream_params(m.hp, preset);
    // Returns at once when the dump pass or an earlier run has already made the scheduler.
    st = ensure_sched(*s, m);
    if (st != VOCRIT_OK) return st;
    // 7. the streaming core
    const int64_t t_enc = now_us();
    st = run_diar_streaming_core(s->stream, m.hp, m.hp.encoder, m.enc_weights, m.weights, m.backend_name.c_str(),
                                 s->sched, s->n_threads, sp, s->mel.data(), n_mels, n_frames, s);
    if (st != VOCRIT_OK) return st;
    // Assigned and not added up, so after a second run on the session the time is that of the
    // latest one.
    s->encode_us = now_us() - t_enc;
    // 8-9. the probabilities
    const int sub = m.hp.subsampling_factor;
    const int S = m.hp.max_speakers;
    // Rounds up, so a last partial group of mel frames still counts: 1001 frames with a factor of
    // 8 give 1008 / 8 = 126. The minimum keeps the copy below within the frames the core has
    // produced.
    const int n_out = std::min((n_frames + sub - 1) / sub, s->stream.state.n_out_frames);
    if (debug::enabled() && n_out > 0) {
        const int64_t shape[2] = {n_out, S};
        debug::dump_host_f32("diar.probs", s->stream.state.out_preds.data(), static_cast<int64_t>(n_out) * S, shape, 2,
                             "diarize");
    }
    // Copies frame after frame, S values each: 2 frames of 4 speakers are 8 floats, and speaker 1
    // of frame 1 is at index 5. The caller gets its own copy, independent of the session's stream
    // state.
    out.probs.assign(s->stream.state.out_preds.begin(),
                     s->stream.state.out_preds.begin() + static_cast<std::ptrdiff_t>(n_out) * S);
    out.n_frames = n_out;
    out.n_speakers = S;
    out.frame_ms = frame_ms(m.hp);
    return VOCRIT_OK;
}

}  // namespace vocrit::sortformer
