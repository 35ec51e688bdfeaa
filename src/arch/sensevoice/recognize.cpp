// The run and batch-run hooks: features, the encoder graph on the session's own scheduler,
// and the host decoder.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/sensevoice/decode.h"
#include "arch/sensevoice/graphs.h"
#include "arch/sensevoice/sensevoice.h"
#include "core/base/log.h"
#include "core/exec/batch_pack.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/sanm/sanm.h"

namespace vocrit::sensevoice {
namespace {

// 8 MiB for tensor and graph descriptions; the tensor data lives in the scheduler's buffers.
constexpr size_t k_compute_ctx_bytes = size_t{8} << 20;
// Keep in step with the node capacity in graphs.cpp: the scheduler's tables are sized from this
// number and have to take the graph built there.
constexpr size_t k_graph_nodes = 8192;
constexpr int k_trained_window_s = 30;
constexpr const char * k_oom_hint =
    "out of memory. Split long audio into shorter segments (see vocrit_capabilities.max_audio_ms).";

// Both run hooks ask this before they touch the frontend, and the scheduler needs at least one
// backend in the plan.
bool model_ready(const SenseVoiceModel * m) {
    return m != nullptr && !m->plan.backends.empty() && m->frontend != nullptr;
}

// Long audio only warns; `item` >= 0 names the utterance of a batch.
void warn_if_long(const SenseVoiceHParams & hp, int n_samples, int item) {
    // The product needs 64 bits: in int it would overflow above 2147483 samples, about 134 s at 16
    // kHz. The division rounds down, so 480000 samples at 16 kHz give exactly 30000 ms and do not
    // warn.
    const int64_t ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
    if (ms <= int64_t{k_trained_window_s} * 1000) {
        return;
    }
    char which[32] = "";
    if (item >= 0) {
        std::snprintf(which, sizeof which, "utterance %d: ", item);
    }
    log_msg(VOCRIT_LOG_WARN,
            "sensevoice run: %saudio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
            "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
            "vocrit_capabilities.max_audio_ms.",
            which, static_cast<double>(n_samples) / hp.sample_rate, k_trained_window_s, k_trained_window_s);
}

// A fresh graph context for this run; the previous run's, if the core has not released it,
// goes first.
bool fresh_compute_ctx(SenseVoiceSession * s) {
    // Freeing the context invalidates every tensor and graph made in it, so no SenseVoiceGraph
    // from an earlier run may be used after this point.
    if (s->ctx != nullptr) {
        ggml_free(s->ctx);
        s->ctx = nullptr;
    }
    ggml_init_params ip = {};
    ip.mem_size = k_compute_ctx_bytes;
    // Without no_alloc ggml would place the tensor data inside the context, which is sized for
    // descriptions only.
    ip.no_alloc = true;
    s->ctx = ggml_init(ip);
    return s->ctx != nullptr;
}

// The session's scheduler over backends of its own, made on first use: one new instance on
// the device of each of the model's backends, in the plan's order (the CPU last).
vocrit_status ensure_sched(SenseVoiceSession * s, const SenseVoiceModel * m) {
    if (s->sched != nullptr) {
        return VOCRIT_OK;
    }
    const vocrit_status st = s->ensure_backends(m->plan, "sensevoice run");
    if (st != VOCRIT_OK) {
        return st;
    }
    // ggml prefers earlier backends and expects the CPU last, which is why the order of the plan
    // matters. The null argument selects each backend's default buffer type; the flags turn
    // pipeline parallelism off and operation offload on.
    s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                      k_graph_nodes, false, true);
    if (s->sched == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

// Needs a computed graph, so run calls it only after encode has succeeded. Stages the encoder did
// not produce have null tensors and are skipped.
void dump_stages(const SenseVoiceGraph & g) {
    if (!debug::enabled()) {
        return;
    }
    const sanm::SanmEncoderTaps & t = g.taps;
    const struct {
        const ggml_tensor * tensor;
        const char * name;  // null: the tensor's own name
        const char * label;
    } stages[] = {
        {g.features_in, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
        {g.lid_emb, nullptr, "encoder.prefix.lid"},
        {g.event_emo_emb, nullptr, "encoder.prefix.event_emo"},
        {g.textnorm_emb, nullptr, "encoder.prefix.textnorm"},
        {g.with_prefix, nullptr, "encoder.input.with_prefix"},
        {t.embed, nullptr, "encoder.embed.pos_added"},
        {t.block0, nullptr, "encoder.encoders0.0"},
        {t.enc_first, nullptr, "encoder.encoders.0"},
        {t.enc_mid, nullptr, "encoder.encoders.mid"},
        {t.enc_last, nullptr, "encoder.encoders.last"},
        {t.after_norm, nullptr, "encoder.after_norm"},
        {t.tp_first, nullptr, "encoder.tp_encoders.0"},
        {t.tp_mid, nullptr, "encoder.tp_encoders.mid"},
        {t.tp_last, nullptr, "encoder.tp_encoders.last"},
        {t.tp_norm, nullptr, "encoder.tp_norm"},
        {g.logits, nullptr, "ctc.logits.raw"},
        {g.log_probs, nullptr, "ctc.log_probs"},
    };
    for (const auto & st : stages) {
        if (st.tensor != nullptr) {
            debug::dump_tensor(st.name != nullptr ? st.name : ggml_get_name(st.tensor), st.tensor, st.label);
        }
    }
}

// Builds, allocates, fills and computes the graph over the session's packed features
// (T frames for each of B items) and copies the log-probabilities into the session.
// `valid` holds each item's frame count plus the queries; `stage` prefixes the compute
// failure's log line.
vocrit_status encode(SenseVoiceSession * s, const SenseVoiceModel * m, const vocrit_run_params * params, int T, int B,
                     const std::vector<int> & valid, bool ragged, const char * stage, SenseVoiceGraph & g) {
    const SenseVoiceHParams & hp = m->hparams;
    // The context comes first because the graph is built in it; allocation follows the build, and
    // the inputs can be filled only after allocation, when their tensors have storage.
    if (!fresh_compute_ctx(s)) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice run: compute context allocation failed \xE2\x80\x94 %s", k_oom_hint);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // ragged becomes the builder's masked argument, so a batch of equal lengths runs without
    // masks.
    g = build_encoder_graph(s->ctx, m->weights, hp, T, B, ragged);
    if (!g.ok()) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) {
        return st;
    }
    // Drops the assignments of the previous graph, whose tensors went away with the old context;
    // this has to happen before the new graph is allocated.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice run: encoder graph allocation failed \xE2\x80\x94 %s", k_oom_hint);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    const int S = T + k_n_queries;
    // The upload below copies as many bytes as the tensor holds, so a shorter vector would be read
    // past its end. For d_input 560, 100 frames and 2 items, both sides must be 112000.
    if (s->features.size() != static_cast<size_t>(ggml_nelements(g.features_in))) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice run: %zu feature values for an input of %lld", s->features.size(),
                static_cast<long long>(ggml_nelements(g.features_in)));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.features_in, s->features.data(), 0, ggml_nbytes(g.features_in));
    // One language row and one normalisation row serve the whole batch, because the graph repeats
    // the same queries for each item.
    const int32_t lid = resolve_lid_idx(hp, params != nullptr ? params->language : nullptr);
    // The event and emotion rows are fixed, whereas the other two query rows depend on the run
    // parameters.
    const int32_t event_emo[2] = {1, 2};
    const int32_t textnorm = resolve_textnorm_idx(hp, params);
    ggml_backend_tensor_set(g.lid_idx_in, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx_in, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx_in, &textnorm, 0, sizeof textnorm);
    if (g.pe_in == nullptr) {
        if (B == 1) log_msg(VOCRIT_LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Positions cover the queries as well as the frames, so 100 frames need 104 rows. The items of
    // a batch share the table.
    sanm::build_sinusoidal_pe(s->pos_table, hp.d_input, S);
    ggml_backend_tensor_set(g.pe_in, s->pos_table.data(), 0, ggml_nbytes(g.pe_in));
    // ragged is true only when two items differ in length, which implies B > 1, so the builder has
    // created both masks by the time they are filled.
    if (ragged) {
        fill_keypad_mask(g.attn_pad_mask, valid, S, B);
        fill_valid_frame_mask(g.conv_pad_mask, valid, S, B);
    }

    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    // The timer covers the compute alone, not graph building, allocation or the uploads.
    const int64_t t0 = now_us();
    const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph compute failed (%d)", stage, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = now_us() - t0;

    // Copied to host memory because the decoder works on plain floats. The layout is vocabulary
    // first, then time, then item.
    s->log_probs.resize(static_cast<size_t>(ggml_nelements(g.log_probs)));
    ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, ggml_nbytes(g.log_probs));
    return VOCRIT_OK;
}

const char * language_of(const vocrit_run_params * params) { return params != nullptr ? params->language : nullptr; }

}  // namespace

// Handles one utterance from samples to decoded result: the frontend fills the session's features,
// encode turns them into log-probabilities, and decode_and_populate produces the result. The
// session's buffers are overwritten on each call, so a session can serve one run at a time.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<SenseVoiceSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const SenseVoiceModel *>(s->model);
    if (!model_ready(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Checked before the result is cleared, so an aborted call leaves the previous result in
    // place.
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    // Cleared before any work that can fail, so that a failed run does not show the text or
    // timings of an earlier one.
    s->clear_result();
    s->mel_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;
    const SenseVoiceHParams & hp = m->hparams;
    warn_if_long(hp, n_samples, -1);

    m->frontend->too_short("sensevoice run", static_cast<size_t>(n_samples));  // refused below
    const int64_t t0 = now_us();
    const int T = m->frontend->compute(samples, static_cast<size_t>(n_samples), s->features);
    s->mel_us = now_us() - t0;
    // The frame count decides whether the audio is usable, since a positive number of samples can
    // still be too few for one frame.
    if (T <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)",
                n_samples);
        return VOCRIT_ERR_INVALID_ARG;
    }

    SenseVoiceGraph g;
    // T is the item's own length, so there is no padding and no mask is asked for.
    const vocrit_status st = encode(s, m, params, T, 1, {T + k_n_queries}, false, "sensevoice run", g);
    if (st != VOCRIT_OK) {
        return st;
    }
    dump_stages(g);
    // The row count includes the four query positions, which come before the first audio frame in
    // the log-probabilities.
    return decode_and_populate(s, m, params, s->log_probs.data(), T + k_n_queries, m->hparams.vocab_size,
                               language_of(params), n_samples);
}

// Featurises all items in parallel, pads them to the longest, encodes them as one batch and
// decodes each item from its own slice. If any item yields no frames, the whole call falls back to
// one run per item.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params) {
    auto * s = static_cast<SenseVoiceSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || count <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const SenseVoiceModel *>(s->model);
    if (!model_ready(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    const SenseVoiceHParams & hp = m->hparams;

    // Features of every utterance in parallel, each worker writing only its own item.
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    // Both vectors get their final size before the workers start, so no worker can move storage
    // that another is writing to.
    std::vector<int> frames(static_cast<size_t>(count), 0);
    const int64_t t0 = now_us();
    const bool all_ok = parallel_for_all(count, s->n_threads, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            return false;
        }
        frames[k] = m->frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), feats[k]);
        return frames[k] > 0;
    });
    const int64_t mel_us = now_us() - t0;

    if (!all_ok) {
        // One utterance cannot be featurised: recognise them one by one, so that the others
        // still get their results and the unusable one its own status.
        return run_batch_serial(s, samples, n_samples, count,
                                [&](const float * x, int n) { return run(s, x, n, params); });
    }

    // Every count is positive here, because the fallback above has taken the other cases, so T_max
    // is at least 1.
    const int T_max = *std::max_element(frames.begin(), frames.end());
    bool ragged = false;
    for (int i = 0; i < count; ++i) {
        ragged = ragged || frames[static_cast<size_t>(i)] != T_max;
        warn_if_long(hp, n_samples[i], i);
    }
    const size_t I = static_cast<size_t>(hp.d_input);
    const size_t item_floats = I * static_cast<size_t>(T_max);
    // The zero fill supplies the padding. With d_input 560 and lengths 100 and 80, item_floats is
    // 56000; the second item starts at 56000, copies 44800 values and leaves 11200 zeros behind
    // them.
    s->features.assign(item_floats * static_cast<size_t>(count), 0.0f);
    std::vector<int> valid(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(i);
        std::copy(feats[k].begin(), feats[k].end(), s->features.begin() + static_cast<std::ptrdiff_t>(k * item_floats));
        // Counts the queries too, as the masks and the decoder work on the lengthened sequence: 80
        // frames give 84.
        valid[k] = frames[k] + k_n_queries;
    }

    // Only the batched path clears here; in the fallback, run does it for each item.
    s->clear_result();
    SenseVoiceGraph g;
    const vocrit_status st = encode(s, m, params, T_max, count, valid, ragged, "sensevoice run_batch", g);
    if (st != VOCRIT_OK) {
        return st;
    }
    const int V = hp.vocab_size;
    // Slices are spaced by the padded length, not by each item's own: with T_max 100 every slice
    // starts 104 × V floats after the one before.
    const size_t stride = static_cast<size_t>(T_max + k_n_queries) * static_cast<size_t>(V);
    return decode_batch_slices(s, count, s->log_probs.data(), stride, s->encode_us, mel_us, [&](int item, const float * data) {
        // Limits dumping and decoding to the item's real rows, so padding cannot add tokens. With
        // lengths 100 and 80, the second item uses 84 of its 104 rows.
        const int n_valid = valid[static_cast<size_t>(item)];
        if (debug::enabled()) {
            const std::string name = "ctc.log_probs.b" + std::to_string(item);
            const int64_t shape[2] = {n_valid, V};
            debug::dump_host_f32(name.c_str(), data, static_cast<int64_t>(n_valid) * V, shape, 2, "ctc.log_probs");
        }
        return decode_and_populate(s, m, params, data, n_valid, V, language_of(params), n_samples[item]);
    });
}

}  // namespace vocrit::sensevoice
