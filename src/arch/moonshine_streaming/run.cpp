// The moonshine_streaming offline hooks: one utterance encoded in one window and decoded
// greedily; batches encoded one by one and decoded in lock step with a growing window.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/stream.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/graph_scratch.h"
#include "core/session/batch.h"
#include "ggml-backend.h"

namespace vocrit::moonshine_streaming {
namespace {

constexpr size_t k_mib = size_t{1} << 20;
// Upper bound on the positions of a batched decode, whose cache grows with the batch size: a model
// with 4096 positions is held to 2048, one with 1024 keeps 1024.
constexpr int k_max_cap = 2048;
// Half-precision bit patterns for the attention masks: a zero leaves a position visible, negative
// infinity removes it.
const ggml_fp16_t k_f16_zero = 0x0000;
const ggml_fp16_t k_f16_neg_inf = 0xFC00;

vocrit_status fail(vocrit_status st, const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return st;
}

// The arch pointer is compared before the downcast, so a model of another architecture gives null
// instead of a wrong cast. A model without backends is refused the same way.
MoonshineStreamingModel * usable_model(vocrit_session * s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    auto * m = static_cast<MoonshineStreamingModel *>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

// The scheduler still holds the assignments of the previous graph, so it is reset before the next
// one is allocated.
bool alloc_graph(MoonshineStreamingSession & s, ggml_cgraph * gf) {
    ggml_backend_sched_reset(s.sched);
    return vocrit::alloc_graph(s.sched, gf);
}

ggml_type kv_type(const MoonshineStreamingSession & s) { return s.kv_precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// The steps depend on each other: encoder frames go through the adapter on the host, their count
// sizes the cache, the cross graph fills the cache from the adapted frames, and only then can the
// decoder run. An error at any step returns at once.
vocrit_status run_impl(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * samples,
                       int n) {
    const MoonshineStreamingHParams & hp = m.hparams;
    s.clear_result();
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    debug::init();
    s.mel_us = 0;
    s.encode_us = 0;
    s.decode_us = 0;
    // The length is checked before any encoding, because frames past the adapter's position table
    // could not be given a position.
    const int expected = padded_t_enc(hp, n);
    if (expected > hp.max_position_embeddings) {
        return refuse_too_long("moonshine_streaming run", expected, hp.max_position_embeddings);
    }
    // The encoder counts whole blocks of frame_len samples, so an unpadded tail would be lost:
    // with a frame_len of 80, 100 samples give one block, but padded to 160 they give two.
    const std::vector<float> pcm = right_pad_pcm(samples, n, hp.frame_len);
    std::vector<float> frames;
    int T = 0;
    vocrit_status st = encode_window_to_host(s, m, pcm.data(), static_cast<int>(pcm.size()), true, frames, T);
    if (st != VOCRIT_OK) return st;
    if (T < 1) return VOCRIT_ERR_INVALID_ARG;
    std::vector<float> adapted;
    st = apply_adapter_window(s, m, frames.data(), T, 0, true, adapted);
    if (st != VOCRIT_OK) return st;
    // The cache is sized by T, the count the encoder really returned, and not by the estimate used
    // for the length check.
    st = ensure_kv_cache_for_T(&s, const_cast<MoonshineStreamingModel *>(&m), T, decode_budget(hp, T));
    if (st != VOCRIT_OK) return st;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;

    const int64_t t0 = now_us();
    if (!replace_graph_ctx(s, 4 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    }
    DecoderBuild g = build_cross_kv_graph(s.ctx, m.weights, hp, s.kv, T);
    if (g.graph == nullptr || g.encoder_in == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if ((st = ensure_sched(s, m)) != VOCRIT_OK) return st;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // Input tensors have memory only after the graph is allocated, so the upload has to follow
    // alloc_graph.
    ggml_backend_tensor_set(g.encoder_in, adapted.data(), 0, adapted.size() * sizeof(float));
    if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        return fail(VOCRIT_ERR_BACKEND, "moonshine_streaming decode: cross_kv compute failed");
    }
    // Set only after the graph has succeeded, so a failed compute does not mark the cross keys and
    // values as usable.
    s.kv.cross_ready = 1;
    s.decode_us += now_us() - t0;

    st = decode_from_kv_cache(s, m, T, true, false);
    if (st != VOCRIT_OK) return st;
    // Repetition is tested first, so a decode stopped for that reason is reported as such even if
    // truncated is set too.
    if (s.stopped_by_repetition) return VOCRIT_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VOCRIT_ERR_OUTPUT_TRUNCATED;
    return VOCRIT_OK;
}

// On a CPU-class primary backend, or with debugging on, run_batch takes the utterances one after
// another instead of in a shared graph.
bool serial_backend(const MoonshineStreamingModel & m) {
    return cpu_class(m.plan.primary_kind) || debug::enabled();
}

}  // namespace

vocrit_status run(vocrit_session * session, const float * samples, int n, const vocrit_run_params * params) {
    (void) params;
    if (session == nullptr || samples == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    MoonshineStreamingModel * m = usable_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    return run_impl(*static_cast<MoonshineStreamingSession *>(session), *m, samples, n);
}

vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params) {
    // Each utterance handed to the callback goes through run, so it meets the same length check,
    // budget and stop statuses as a lone call. The vocrit:: prefix is needed because this function
    // hides the outer one of the same name.
    return vocrit::run_batch_serial(session, samples, counts, n,
                                    [&](const float * pcm, int count) { return run(session, pcm, count, params); });
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    MoonshineStreamingModel * m = usable_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    debug::init();
    if (serial_backend(*m) || n == 1) return run_batch_serial(session, samples, counts, n, params);
    return run_batch_batched(static_cast<MoonshineStreamingSession *>(session), samples, counts, n);
}

// A problem with one utterance is recorded in its own slot and the rest go on; an abort, a failed
// allocation or a failed shared graph ends the whole call. Results are appended in input order,
// one for each input, so callers can match them by index.
vocrit_status run_batch_batched(MoonshineStreamingSession * sp, const float * const * samples, const int * counts,
                                int n) {
    if (sp == nullptr || samples == nullptr || counts == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    MoonshineStreamingModel * mp = usable_model(sp);
    if (mp == nullptr) return VOCRIT_ERR_INVALID_ARG;
    MoonshineStreamingSession & s = *sp;
    const MoonshineStreamingModel & m = *mp;
    const MoonshineStreamingHParams & hp = m.hparams;
    const int D = hp.dec_d_model;
    const size_t un = static_cast<size_t>(n);
    debug::init();

    // Encoding, one utterance at a time.
    const int64_t t_enc = now_us();
    std::vector<char> encoded(un, 0);
    // An utterance that is null or has no samples keeps this starting status; one that is too long
    // gets the refusal's status instead.
    std::vector<int32_t> fail_status(un, VOCRIT_ERR_INVALID_ARG);
    std::vector<int> T(un, 0);
    std::vector<std::vector<float>> adapted(un);
    int T_max = 0;
    for (size_t k = 0; k < un; ++k) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        if (samples[k] == nullptr || counts[k] < 1) continue;
        const int expected = padded_t_enc(hp, counts[k]);
        if (expected > hp.max_position_embeddings) {
            fail_status[k] = refuse_too_long("moonshine_streaming run_batch", expected, hp.max_position_embeddings);
            continue;
        }
        const std::vector<float> pcm = right_pad_pcm(samples[k], counts[k], hp.frame_len);
        std::vector<float> frames;
        int t = 0;
        if (encode_window_to_host(s, m, pcm.data(), static_cast<int>(pcm.size()), false, frames, t) != VOCRIT_OK ||
            t < 1) {
            continue;
        }
        if (apply_adapter_window(s, m, frames.data(), t, 0, false, adapted[k]) != VOCRIT_OK) {
            // An abort during the adapter ends the batch, while another failure leaves out just
            // this utterance.
            if (s.aborted) return VOCRIT_ERR_ABORTED;
            continue;
        }
        encoded[k] = 1;
        T[k] = t;
        T_max = std::max(T_max, t);
    }
    const int64_t enc_us = now_us() - t_enc;
    // With nothing encoded there is no decode to run: the call itself succeeds and the reasons
    // stand in the per-utterance results.
    if (T_max < 1) {
        for (size_t k = 0; k < un; ++k) {
            vocrit_session::ResultSet r;
            r.status = fail_status[k];
            s.batch_results.push_back(r);
        }
        return VOCRIT_OK;
    }

    const int64_t t_dec = now_us();
    const int cap = std::min(hp.max_position_embeddings, k_max_cap);
    MoonshineStreamingKvCache & kv = s.kv;
    // An existing cache is kept if it fits this batch; otherwise the scheduler is made ready
    // first, since the new cache is placed on the session's first backend instance.
    if (!kv.reuse_for_batch(n, T_max, cap)) {
        vocrit_status st = ensure_sched(s, m);
        if (st != VOCRIT_OK) return st;
        if (!moonshine::kv_cache_init_batched(kv, s.backends.front(), cap, T_max, D, hp.dec_n_layers, n, kv_type(s),
                                              "moonshine_streaming")) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        }
    }
    // Needed for the path that reused the cache and so skipped the call above.
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;

    // Cross keys and values of every utterance in one graph.
    if (!replace_graph_ctx(s, 8 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    }
    DecoderBuild cg = build_cross_kv_graph_batched(s.ctx, m.weights, hp, kv, T_max, n);
    if (cg.graph == nullptr || cg.encoder_in == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, cg.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    }
    {
        // The utterances share one block of T_max frames each. With 50 and 30 frames T_max is 50,
        // and the last 20 frames of the second are filler that the cross mask below hides.
        const std::vector<float> block = nn::batched_encoder_input(adapted, encoded, T_max, D);
        ggml_backend_tensor_set(cg.encoder_in, block.data(), 0, block.size() * sizeof(float));
    }
    if (compute_graph(s.sched, cg.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    kv.cross_ready = 1;

    // Each utterance sees its own frames; an unencoded one its first frame, so no row is empty.
    const std::vector<ggml_fp16_t> cross_mask = nn::batched_cross_mask(encoded, T, T_max);

    // The step graph looks at only the first W cache positions, which keeps early steps cheap; W
    // grows during the loop up to cap.
    int W = nn::first_step_window(cap);
    BatchedStepBuild g;
    // Reads W by reference and has to run again whenever W changes, because the graph's shapes
    // depend on it. The cached keys and values live in kv, outside the graph, so a rebuild loses
    // no decoded position.
    auto build_step = [&]() -> vocrit_status {
        // This replaces the context that held the previous graph, so neither cg nor an earlier g
        // may be used afterwards.
        if (!replace_graph_ctx(s, 16 * k_mib)) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
        }
        g = build_step_graph_batched(s.ctx, m.weights, hp, kv, W, T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if (!alloc_graph(s, g.graph)) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
        }
        // The cross mask stays the same for the whole decode, so it is uploaded once for each
        // build, while the other inputs are written at every step.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        return VOCRIT_OK;
    };
    if ((st = build_step()) != VOCRIT_OK) return st;

    // Each utterance stops at its own budget, as a single run of it would.
    std::vector<int> budget(un, 0);
    for (size_t k = 0; k < un; ++k) budget[k] = encoded[k] ? std::min(decode_budget(hp, T[k]), cap) : 0;
    // One row of W entries for each utterance, closed at first and opened one column per step:
    // with W = 4, after step 1 a row reads 0, 0, −inf, −inf.
    std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(W) * un, k_f16_neg_inf);
    std::vector<int32_t> tokens(un, hp.decoder_start_token_id), positions(un, 0), next(un, 0);
    std::vector<int64_t> rows(un, 0);
    // A row is finished when it needs no more tokens; ended means it reached end-of-stream and
    // repeated that it was cut for repetition. Finished with neither means its budget ran out.
    std::vector<char> finished(un, 0), ended(un, 0), repeated(un, 0);
    std::vector<std::vector<int>> lists(un);
    // Utterances that were not encoded still occupy a row, because the graph is built for n rows,
    // but their output is ignored from the start.
    for (size_t k = 0; k < un; ++k) finished[k] = encoded[k] ? 0 : 1;

    // All rows stand at the same position j: each step feeds one token per row, stores its keys
    // and values at row j of the cache and reads back the best next token.
    for (int j = 0; j < cap; ++j) {
        if (j > 0) {
            if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
            if (std::all_of(finished.begin(), finished.end(), [](char f) { return f != 0; })) break;
        }
        // Doubles the window until it holds position j. With a cap of 200, a window of 64 becomes
        // 128 at step 64 and 200 at step 128.
        if (j >= W) {
            const int old = W;
            while (W <= j && W < cap) W = std::min(W * 2, cap);
            if (W != old) {
                // The row stride is W, so the old mask cannot be extended in place. It is laid out
                // afresh with positions 0 to j − 1 open; position j is opened below.
                self_mask.assign(static_cast<size_t>(W) * un, k_f16_neg_inf);
                for (size_t k = 0; k < un; ++k) {
                    std::fill_n(self_mask.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(W)), j,
                                k_f16_zero);
                }
                if ((st = build_step()) != VOCRIT_OK) return st;
            }
        }
        for (size_t k = 0; k < un; ++k) {
            // A finished row is fed end-of-stream tokens just to keep the batch in step. At j = 0
            // the start token set above is used.
            if (j > 0) tokens[k] = finished[k] ? hp.eos_token_id : next[k];
            positions[k] = j;
            rows[k] = j;
            // Opened before the compute, so that the current token can attend to itself.
            self_mask[k * static_cast<size_t>(W) + static_cast<size_t>(j)] = k_f16_zero;
        }
        ggml_backend_tensor_set(g.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
        if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        for (size_t k = 0; k < un; ++k) {
            if (finished[k]) continue;
            // The end-of-stream token is not added to the list and so never reaches the text.
            if (next[k] == hp.eos_token_id) {
                finished[k] = 1;
                ended[k] = 1;
                continue;
            }
            lists[k].push_back(next[k]);
            // The new token is already in the list, so the check sees the sequence including it.
            // This stop also marks the session as truncated.
            if (stop_on_repetition(lists[k], "moonshine_streaming run_batch", VOCRIT_LOG_WARN)) {
                finished[k] = 1;
                repeated[k] = 1;
                s.truncated = true;
            } else if (j + 1 >= budget[k]) {
                // After step j a running row holds j + 1 tokens, so a budget of 10 stops it at j =
                // 9 with ten tokens.
                finished[k] = 1;
            }
        }
    }
    int n_capped = 0;
    for (size_t k = 0; k < un; ++k) {
        // These rows ran out of budget without end-of-stream; repetition stops have been dealt
        // with in the loop and are not counted here.
        if (encoded[k] && !ended[k] && !repeated[k]) {
            trim_repetition_at_budget_stop(lists[k], "moonshine_streaming run_batch", VOCRIT_LOG_WARN);
            ++n_capped;
        }
    }
    if (n_capped > 0) {
        s.truncated = true;
        log_msg(VOCRIT_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) "
                "before end-of-stream; those transcripts may be incomplete. This model is intended for short "
                "utterances. See vocrit_capabilities.max_audio_ms.",
                n_capped, n, cap);
    }
    const int64_t dec_us = now_us() - t_dec;
    int n_encoded = 0;
    for (char e : encoded) n_encoded += e ? 1 : 0;
    // Batched work cannot be timed per utterance, so the totals are split evenly among the encoded
    // ones: 900 ms over three gives 300 ms each.
    const int64_t share = std::max(1, n_encoded);
    for (size_t k = 0; k < un; ++k) {
        vocrit_session::ResultSet r;
        // A failed utterance still adds an entry, which keeps the later results at their input
        // index.
        if (!encoded[k]) {
            r.status = fail_status[k];
            s.batch_results.push_back(r);
            continue;
        }
        r.raw_text = m.tok.decode(lists[k].data(), static_cast<int>(lists[k].size()));
        // One leading space is dropped from the shown text while raw_text keeps it: " Hello"
        // becomes "Hello". The single segment carries the same trimmed text.
        r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
        vocrit_session::SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.timestamp_kind = 0;
        r.has_result = true;
        // A repeated row has ended unset as well, so testing ended first would report it as
        // truncated. The text is delivered along with either error status.
        r.status = repeated[k] ? VOCRIT_ERR_OUTPUT_REPETITION
                               : (!ended[k] ? VOCRIT_ERR_OUTPUT_TRUNCATED : VOCRIT_OK);
        r.encode_us = enc_us / share;
        r.decode_us = dec_us / share;
        s.batch_results.push_back(r);
    }
    if (env::flag("VOCRIT_PERF_DEBUG")) {
        log_msg(VOCRIT_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, T_max, W, cap, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::moonshine_streaming
