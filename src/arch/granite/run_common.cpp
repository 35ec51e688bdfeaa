// Pieces the offline run and the batch run share: the session's scheduler, the request's
// context, and the encoder and projector of one utterance.
#include "arch/granite/run_common.h"

#include <limits>

#include "arch/granite/graphs.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "nn/granite/encoder.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/compute_scratch.h"

namespace vocrit::granite::detail {

// A null tensor is skipped, so callers can pass optional graph outputs without testing them first.
// The tensor's ggml name becomes the name of the dump.
void dump(const ggml_tensor * t, const char * stage) {
    if (t != nullptr && debug::enabled()) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// The context a request may use: the session's when it is smaller than the model's.
int context_size(const GraniteSession * s, const GraniteModel * m) {
    const int L = m->hparams.dec_max_position_embeddings;
    // A session value of zero or less means no limit of its own. With L = 4096, an n_ctx of 2048
    // gives 2048, while 0 or 8192 gives 4096.
    return s->n_ctx > 0 && s->n_ctx < L ? s->n_ctx : L;
}

// Only the value 1 selects F32; any other setting falls back to F16.
ggml_type kv_type(const GraniteSession * s) { return s->kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// The session's scheduler over backends of its own (one instance on the device of each of the
// model's backends, in the plan's order), made on first use.
vocrit_status ensure_sched(GraniteSession * s, const GraniteModel * m) {
    if (s->sched != nullptr) {
        return VOCRIT_OK;
    }
    // The backends must exist before the scheduler is made, since it is built from their array,
    // and in ggml an earlier backend has the higher priority.
    const vocrit_status st = s->ensure_backends(m->plan, "granite run");
    if (st != VOCRIT_OK) {
        return st;
    }
    // The null argument leaves each backend on its default buffer type. k_sched_graph_nodes has to
    // cover the larger of the graphs run on this scheduler, because it is created once and then
    // reused.
    s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                      k_sched_graph_nodes, false, true);
    if (s->sched == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

// Audio tokens the projector makes of T encoder frames.
int audio_tokens_for(const GraniteHParams & hp, int T) {
    // Frames are rounded up to whole windows, so a partly filled last window still yields its full
    // q tokens. With a window of 15, q = 3 and T = 100, (100 + 14) / 15 = 7 windows give 21
    // tokens.
    const int q = tokens_per_window(hp);
    return hp.window_size > 0 ? (T + hp.window_size - 1) / hp.window_size * q : 0;
}

// Encoder and projector over the stacked features of one utterance into the session's audio
// embeddings. `who` prefixes the messages ("granite run" or "granite encode_one").
vocrit_status encode_one(GraniteSession * s, const GraniteModel * m, const std::vector<float> & feats, int T,
                         const char * who, int64_t & enc_us) {
    const GraniteHParams & hp = m->hparams;
    // The two graphs run one after the other on the same scheduler, with the encoder output
    // carried between them in host memory. This context holds the encoder graph; the projector
    // graph gets a separate one below.
    if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    EncoderGraph eg = build_encoder_graph(s->ctx, m->weights, hp, T, s->enc_flash);
    if (eg.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    // The reset drops the allocation of whatever graph ran before. Inputs can be written only
    // after the new graph is allocated, since until then they have no backend memory.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder graph allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // The upload below copies as many bytes as the tensor holds, so a shorter vector would be read
    // past its end.
    if (feats.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %zu feature values for an encoder input of %lld", who, feats.size(),
                static_cast<long long>(ggml_nelements(eg.mel_in)));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, ggml_nbytes(eg.mel_in));
    const std::vector<int32_t> rows = precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
    const std::vector<float> mask = granite_common::block_masks(hp.enc_context_size, eg.n_blocks, eg.valid_last);
    ggml_backend_tensor_set(eg.block_mask, mask.data(), 0, ggml_nbytes(eg.block_mask));
    // The pad tensor exists only for some inputs. Graph memory is not cleared on allocation, so
    // the zeros have to be written explicitly.
    if (eg.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(eg.zero_pad)), 0.0f);
        ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, ggml_nbytes(eg.zero_pad));
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    int64_t t0 = now_us();
    ggml_status gs = compute_graph(s->sched, eg.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder graph compute failed (%d)", who, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    // The time is added rather than assigned, so one counter can gather both graphs and several
    // utterances. Graph building, uploads and readback are left out.
    enc_us += now_us() - t0;
    for (const ggml_tensor * t : {eg.input_linear_out, eg.block0, eg.mid, eg.last, eg.out}) dump(t, "encoder");
    // The output must be copied out here, because the scheduler reset before the projector gives
    // up the memory behind eg.out.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));

    LocalCtx pc(16);
    if (pc.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: projector compute context allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ProjectorGraph pg = build_projector_graph(pc.ctx, m->weights, hp, T);
    if (pg.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, pg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: projector graph allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Both builders receive the same T, so the encoder output should match the projector input
    // exactly; the check guards the copy that follows.
    if (enc.size() != static_cast<size_t>(ggml_nelements(pg.enc_in))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder output of %zu values for a projector input of %lld", who, enc.size(),
                static_cast<long long>(ggml_nelements(pg.enc_in)));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, ggml_nbytes(pg.enc_in));
    if (pg.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, ggml_nbytes(pg.enc_pad));
    }
    t0 = now_us();
    gs = compute_graph(s->sched, pg.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s: projector graph compute failed (%d)", who, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    enc_us += now_us() - t0;
    dump(pg.qformer_out, "projector");
    dump(pg.dump_out, "projector");
    // The session's audio fields change only once both graphs have succeeded; a failure above
    // leaves the values of the previous utterance in place.
    s->n_audio = pg.n_audio;
    s->audio_embd.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, s->audio_embd.data(), 0, ggml_nbytes(pg.out));
    // The projector tensors belong to the context local to this call, so the scheduler lets go of
    // them before returning.
    ggml_backend_sched_reset(s->sched);
    return VOCRIT_OK;
}

// Gives 0, 1, 2 for n = 3 and an empty vector for 0. A negative n is not allowed, as the cast to
// size_t would turn it into a huge length.
std::vector<int32_t> iota(int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

int64_t duration_ms(const GraniteModel * m, int n) {
    const int sr = m->caps.sample_rate;
    // Widening before the multiplication matters: n * 1000 passes the int range at about 2.1
    // million samples. 24000 samples at 16000 Hz give 1500 ms, and fractions are cut off.
    return sr > 0 ? static_cast<int64_t>(n) * 1000 / sr : 0;
}

}  // namespace vocrit::granite::detail
