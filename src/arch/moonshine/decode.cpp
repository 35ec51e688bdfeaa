// The moonshine run and batch hooks: encode, fill the cross keys and values, decode greedily.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/moonshine.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/encdec_step_loop.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/graph_scratch.h"
#include "core/session/batch.h"
#include "ggml-backend.h"

namespace vocrit::moonshine {
namespace {

constexpr size_t k_mib = size_t{1} << 20;
constexpr int k_sched_nodes = 16384;

// Precision 2 selects half floats; any other value falls back to full floats.
ggml_type kv_type(const MoonshineSession & s) { return s.kv_precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

vocrit_status oom(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return VOCRIT_ERR_OUT_OF_MEMORY;
}

// The session's backend instances and its scheduler over them, made once.
vocrit_status ensure_sched(MoonshineSession & s, const MoonshineModel & m, bool loud) {
    // The backends come first because the scheduler is created over their list. The scheduler is
    // then kept for later runs, and alloc_graph resets it before each new graph.
    vocrit_status st = s.ensure_backends(m.plan, "moonshine run");
    if (st != VOCRIT_OK) return st;
    if (s.sched == nullptr) {
        s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()),
                                         k_sched_nodes, false, true);
        if (s.sched == nullptr) {
            if (loud) log_msg(VOCRIT_LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
            return VOCRIT_ERR_BACKEND;
        }
    }
    return VOCRIT_OK;
}

bool alloc_graph(MoonshineSession & s, ggml_cgraph * gf) {
    // Without the reset the scheduler would still hold the previous graph's allocation. Whatever
    // that graph computed must have been copied out before this point, and new inputs can be
    // written only after it.
    ggml_backend_sched_reset(s.sched);
    return vocrit::alloc_graph(s.sched, gf);
}

void dump_taps(const std::vector<Tap> & taps) {
    for (const Tap & t : taps) {
        debug::dump_tensor(t.name.c_str(), t.t, t.stage.c_str());
    }
}

// Encodes one utterance into `out` (T_enc frames of d_model values). `who` prefixes the
// messages; `loud` false keeps the scheduler and compute failures silent (batch).
vocrit_status encode(MoonshineSession & s, const MoonshineModel & m, const float * samples, int n,
                     std::vector<float> & out, int & T_enc, const char * who, bool loud) {
    const MoonshineHParams & hp = m.hparams;
    // Ends the life of the previous graph's tensors, so no pointer into an earlier graph may be
    // used after this.
    if (!replace_graph_ctx(s, 8 * k_mib)) {
        log_msg(VOCRIT_LOG_ERROR, "%s", loud ? "moonshine run: compute context allocation failed (encoder) \xE2\x80\x94 out of memory."
                                               : "moonshine encode: compute context allocation failed \xE2\x80\x94 out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    EncoderGraph g = build_encoder_graph(s.ctx, m.weights, hp, n, s.enc_flash);
    // Zero encoder frames means the audio is too short for the encoder, and it is refused here
    // before anything is allocated or computed.
    if (g.graph == nullptr || g.audio_in == nullptr || g.out == nullptr || g.T_enc <= 0) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_sched(s, m, loud);
    if (st != VOCRIT_OK) return st;
    if (!alloc_graph(s, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The cross and decoder graphs that follow in a single run use the same scheduler and do not
    // set the thread count again.
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        if (loud) log_msg(VOCRIT_LOG_ERROR, "moonshine run: encoder compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    dump_taps(g.taps);
    T_enc = g.T_enc;
    // Copied to host memory because the next graph reuses the scheduler and would overwrite the
    // encoder's output.
    out.resize(static_cast<size_t>(T_enc) * static_cast<size_t>(hp.enc_d_model));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    return VOCRIT_OK;
}

// Rounds up to a power of two, at least 64: 0 and 64 give 64, and 194 gives 256. Counting in 64
// bits lets the loop pass the int range, so the largest int yields 2^31, which is then clamped
// back to it.
int pow2_capacity(int p) {
    int64_t c = 64;
    while (c < p) c *= 2;
    return static_cast<int>(std::min<int64_t>(c, std::numeric_limits<int>::max()));
}

// One pass of the per-token decoder graph: the token at position n_past; the next token
// comes back in `next`.
vocrit_status decoder_pass(MoonshineSession & s, const MoonshineModel & m, int n_past, int token, bool first,
                           const char * dump_name, int & next) {
    // This path builds and allocates a graph for every token. The self-attention cache is kept
    // apart from the graph context, so what earlier passes wrote to it survives the replacement.
    if (!replace_graph_ctx(s, 4 * k_mib)) {
        return oom("moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    }
    DecoderGraph g = build_decoder_graph_kv(s.ctx, m.weights, m.hparams, s.kv, 1, n_past, s.T_enc, !first,
                                            s.dec_flash);
    if (g.graph == nullptr || g.out == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!alloc_graph(s, g.graph)) {
        return oom("moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.");
    }
    const int32_t tok = token;
    const int32_t pos = n_past;
    ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof(tok));
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
    if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return VOCRIT_ERR_BACKEND;
    }
    // Stage taps are dumped for the first pass alone; a later pass dumps its logits only if the
    // caller gave it a name.
    if (first) {
        dump_taps(g.taps);
    } else if (dump_name != nullptr) {
        debug::dump_tensor(dump_name, g.out, "decoder.logits_raw.gen");
    }
    next = read_next_token(g.argmax, g.out);
    // Advanced only after a successful compute, so a failed pass leaves the counters at the last
    // complete position.
    s.kv.n_past = n_past + 1;
    s.kv.n_kv = n_past + 1;
    return VOCRIT_OK;
}

// The fixed one-token step graph, driven through its inputs until the end token or a cap.
// Returns the status; `n_past`, `last` and `tokens` advance; `capped` tells a max_n_kv stop.
vocrit_status fixed_step_loop(MoonshineSession & s, const MoonshineModel & m, int & n_past, int & last,
                              std::vector<int> & tokens) {
    const MoonshineHParams & hp = m.hparams;
    // The step graph must not reach past the cache it writes to. With 194 positions and a cache of
    // 194 this is min(256, 194) = 194.
    const int max_n_kv = std::min(pow2_capacity(hp.max_position_embeddings), s.kv.n_ctx);
    if (!replace_graph_ctx(s, 8 * k_mib)) {
        return oom("moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    }
    // Built and allocated once for the full capacity; the loop then changes only its inputs, which
    // avoids the per-token rebuild of decoder_pass.
    StepGraph g = build_step_graph(s.ctx, m.weights, hp, s.kv, max_n_kv, s.T_enc, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine run: build_step_graph failed");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!alloc_graph(s, g.graph)) {
        return oom("moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // run_impl enters with n_past at 1, because the start token's pass has already filled position
    // 0.
    nn::SingleStepFeed feed(max_n_kv, n_past);
    while (last != hp.eos_token_id && n_past < hp.max_position_embeddings) {
        if (s.abort_requested()) {
            return VOCRIT_ERR_ABORTED;
        }
        // Reached only if the cache holds fewer positions than the model allows. Leaving the loop
        // still counts as success here; run_impl sees that the last token is not the end token and
        // marks the output as truncated.
        if (n_past >= max_n_kv) {
            log_msg(VOCRIT_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
            break;
        }
        feed.feed(g, last, n_past);
        if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
            return VOCRIT_ERR_BACKEND;
        }
        ++n_past;
        s.kv.n_past = n_past;
        s.kv.n_kv = n_past;
        int32_t id = 0;
        ggml_backend_tensor_get(g.argmax, &id, 0, sizeof(id));
        last = id;
        // The end token stays in `last`, where the caller looks for it, but is not added to the
        // transcript.
        if (last == hp.eos_token_id) break;
        tokens.push_back(last);
        if (stop_on_repetition(s, tokens, "moonshine run", VOCRIT_LOG_WARN)) break;
    }
    return VOCRIT_OK;
}

// Text of the tokens as a result set's fields: raw text, full text without one leading
// space, one segment, no timestamps.
void fill_text(const MoonshineModel & m, const std::vector<int> & tokens, std::string & raw, std::string & full,
               std::vector<vocrit_session::SegmentEntry> & segments, int32_t & timestamp_kind, bool & has_result) {
    raw = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // The empty check goes before raw[0]. One space at most is removed: " hello" becomes "hello",
    // while two leading spaces leave one.
    full = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
    vocrit_session::SegmentEntry seg;
    seg.text = full;
    segments.clear();
    segments.push_back(seg);
    timestamp_kind = 0;
    has_result = true;
}

vocrit_status run_impl(MoonshineSession & s, const MoonshineModel & m, const float * samples, int n_samples) {
    const MoonshineHParams & hp = m.hparams;
    // Tested before clear_result, so a run aborted this early leaves the previous result in place.
    if (s.abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    s.clear_result();
    s.mel_us = 0;
    s.encode_us = 0;
    s.decode_us = 0;
    const int64_t t0 = now_us();

    // Fills s.enc_out and s.T_enc, which size the cache and the cross graph below. It also creates
    // the backends and the scheduler on a first run, so nothing before this line may use them.
    vocrit_status st = encode(s, m, samples, n_samples, s.enc_out, s.T_enc, "moonshine run", true);
    if (st != VOCRIT_OK) return st;

    // The cache's cross part is sized by encoder length, so it is reused only for audio of the
    // same T_enc. The counters are reset even then, because the stored keys and values belong to
    // the previous audio.
    if (s.kv.has_buffer() && s.kv.n_enc == s.T_enc) {
        s.kv.n_past = 0;
        s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    } else {
        s.kv.free();
        // A model without a positive position limit gets a cache of 512 entries.
        const int n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
        if (!kv_cache_init(s.kv, s.backends.front(), n_ctx, s.T_enc, hp.dec_d_model, hp.dec_n_layers, kv_type(s))) {
            return oom("moonshine run: KV cache allocation failed \xE2\x80\x94 out of memory.");
        }
    }

    if (!replace_graph_ctx(s, 4 * k_mib)) {
        return oom("moonshine run: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    }
    // Computes the cross-attention keys and values once per utterance and stores them in the
    // cache, so the decoder passes need not project the encoder output again.
    CrossKvGraph cg = build_cross_kv_graph(s.ctx, m.weights, hp, s.kv, s.T_enc);
    if (cg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, cg.graph)) {
        return oom("moonshine run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_backend_tensor_set(cg.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (compute_graph(s.sched, cg.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine run: cross_kv compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    // Set only after the compute succeeded, so the flag never announces values that were not
    // written.
    s.kv.cross_ready = 1;
    const int64_t t_dec = now_us();
    // Includes the filling of the cross cache as well as the encoder.
    s.encode_us = t_dec - t0;

    std::vector<int> tokens;
    int last = -1;
    int n_past = 0;
    // The start token goes in at position 0 and is never part of `tokens`; the pass returns the
    // first real token. If that is already the end token, neither loop below does any work.
    st = decoder_pass(s, m, 0, hp.decoder_start_token_id, true, nullptr, last);
    if (st != VOCRIT_OK) return st;
    n_past = 1;
    if (last != hp.eos_token_id) tokens.push_back(last);

    if (decodes_per_token(s, m)) {
        // The limit counts positions, the start token included. With a limit of 194 the loop makes
        // at most 193 passes, for n_past 1 to 193, so with the first token there can be 194
        // tokens.
        while (last != hp.eos_token_id && n_past < hp.max_position_embeddings) {
            if (s.abort_requested()) {
                return VOCRIT_ERR_ABORTED;
            }
            int next = 0;
            st = decoder_pass(s, m, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, next);
            if (st != VOCRIT_OK) return st;
            ++n_past;
            last = next;
            // Checked before push_back, so the end token does not reach the text.
            if (last == hp.eos_token_id) break;
            tokens.push_back(last);
            if (stop_on_repetition(s, tokens, "moonshine run", VOCRIT_LOG_WARN)) break;
        }
    } else if (last != hp.eos_token_id) {
        st = fixed_step_loop(s, m, n_past, last, tokens);
        if (st != VOCRIT_OK) return st;
    }
    // Without an end token the loop stopped either on repetition, which has its own flag, or on a
    // cap. The token count in the message is taken before the trimming that follows.
    if (last != hp.eos_token_id && !s.stopped_by_repetition) {
        s.truncated = true;
        log_msg(VOCRIT_LOG_WARN,
                "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) "
                "before end-of-stream; the transcript may be incomplete. This model is intended for short "
                "utterances. See vocrit_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), hp.max_position_embeddings);
        trim_repetition_at_budget_stop(tokens, "moonshine run", VOCRIT_LOG_WARN);
    }
    s.decode_us = now_us() - t_dec;

    // An utterance that ends at once has no tokens and sets no result fields, yet still returns
    // success.
    if (!tokens.empty()) {
        fill_text(m, tokens, s.raw_text, s.full_text, s.segments, s.timestamp_kind, s.has_result);
    }
    // The text has been stored by now, so the partial transcript is available alongside either
    // error status.
    if (s.stopped_by_repetition) return VOCRIT_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VOCRIT_ERR_OUTPUT_TRUNCATED;
    return VOCRIT_OK;
}

// The arch comparison rejects a model of another family; the static_cast in the callers does not
// check the type.
bool usable_model(const MoonshineModel * m) { return m != nullptr && m->arch == &arch && !m->plan.backends.empty(); }

}  // namespace

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    (void) params;  // language, task and prompts have no effect on this model
    auto * s = static_cast<MoonshineSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const MoonshineModel *>(s->model);
    if (!usable_model(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return run_impl(*s, *m, samples, n_samples);
}

vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params) {
    // No clear_result is needed in the callback, since run_impl does it for each utterance once
    // past its abort check.
    return vocrit::run_batch_serial(session, samples, counts, n, [&](const float * pcm, int count) {
        return run(session, pcm, count, params);
    });
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params) {
    auto * s = static_cast<MoonshineSession *>(session);
    if (s == nullptr || samples == nullptr || counts == nullptr || n <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const MoonshineModel *>(s->model);
    if (!usable_model(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // A single utterance gains nothing from batching, and a model set to per-step decoding cannot
    // use the shared step graph, so both go through run one by one.
    if (per_step_decoding(*m) || n == 1) {
        return run_batch_serial(session, samples, counts, n, params);
    }
    return run_batch_batched(s, samples, counts, n);
}

// Encodes the utterances one after another, then fills the cross cache and decodes for all of them
// together. An utterance that cannot be encoded keeps its slot but is marked inactive, so indices
// match the caller's arrays throughout. Failures in the shared stages end the whole call with an
// error, whereas a bad utterance only affects its own result.
vocrit_status run_batch_batched(MoonshineSession * s, const float * const * samples, const int * counts, int n) {
    if (s == nullptr || samples == nullptr || counts == nullptr || n <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * mp = static_cast<const MoonshineModel *>(s->model);
    if (!usable_model(mp)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const MoonshineModel & m = *mp;
    const MoonshineHParams & hp = m.hparams;
    const int D = hp.dec_d_model;
    debug::init();

    std::vector<char> active(static_cast<size_t>(n), 0);
    std::vector<int> t_enc(static_cast<size_t>(n), 0);
    std::vector<std::vector<float>> enc(static_cast<size_t>(n));
    int64_t enc_us = 0;
    int T_max = 0;
    for (int i = 0; i < n; ++i) {
        if (s->abort_requested()) {
            return VOCRIT_ERR_ABORTED;
        }
        // The slot stays inactive and later receives an invalid-argument result; the rest of the
        // batch goes on.
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        const int64_t t0 = now_us();
        int T = 0;
        if (encode(*s, m, samples[i], counts[i], enc[static_cast<size_t>(i)], T, "moonshine encode", false) !=
                VOCRIT_OK ||
            T <= 0) {
            continue;
        }
        // Only successful encodes are counted, as the total is later shared among the active
        // utterances.
        enc_us += now_us() - t0;
        t_enc[static_cast<size_t>(i)] = T;
        active[static_cast<size_t>(i)] = 1;
        T_max = std::max(T_max, T);
    }
    // No utterance could be encoded. The call still succeeds, with one failed result for each
    // input.
    if (T_max < 1) {
        for (int i = 0; i < n; ++i) {
            vocrit_session::ResultSet r;
            r.status = VOCRIT_ERR_INVALID_ARG;
            s->batch_results.push_back(r);
        }
        return VOCRIT_OK;
    }

    // Not clamped to an existing cache as in fixed_step_loop, because the cache below is made or
    // reused for this very capacity: 194 positions give 256.
    const int max_n_kv = pow2_capacity(hp.max_position_embeddings);
    MoonshineKvCache & kv = s->kv;
    // Allocates only if the present cache cannot serve this batch. The backend list is not empty
    // here, since T_max of at least 1 means that one encode has passed ensure_sched.
    if (!kv.reuse_for_batch(n, T_max, max_n_kv) &&
        !kv_cache_init_batched(kv, s->backends.front(), max_n_kv, T_max, D, hp.dec_n_layers, n, kv_type(*s))) {
        return oom("moonshine run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    }

    // Starts before the cross cache is filled, so a batch counts that step as decoding, whereas
    // run_impl counts it as encoding.
    const int64_t t_dec = now_us();
    if (!replace_graph_ctx(*s, 8 * k_mib)) {
        return oom("moonshine run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    }
    CrossKvGraph cg = build_cross_kv_graph_batched(s->ctx, m.weights, hp, kv, T_max, n);
    if (cg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(*s, cg.graph)) {
        return oom("moonshine run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    }
    {
        // The inner scope frees this host copy right after the upload, before the decoder graphs
        // are built.
        const std::vector<float> block = nn::batched_encoder_input(enc, active, T_max, D);
        ggml_backend_tensor_set(cg.encoder_out, block.data(), 0, block.size() * sizeof(float));
    }
    if (compute_graph(s->sched, cg.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        return VOCRIT_ERR_BACKEND;
    }
    kv.cross_ready = 1;

    // All utterances share a cross cache T_max frames wide, so the decoder needs each one's own
    // length to tell its frames from the padding after them.
    const std::vector<ggml_fp16_t> cross_mask = nn::batched_cross_mask(active, t_enc, T_max);

    // Given to the step loop so that it can ask for a graph of a chosen capacity. Each call
    // replaces the graph context, which ends the life of the former step tensors, so the new ones
    // and the cross mask have to be bound to `io` again. The cache is captured by reference and
    // outlives these replacements.
    const EncDecStepBuilder build = [&](int capacity, EncDecStepIO & io) -> vocrit_status {
        if (!replace_graph_ctx(*s, 16 * k_mib)) {
            return oom("moonshine run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
        }
        StepGraph g = build_step_graph_batched(s->ctx, m.weights, hp, kv, capacity, T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (!alloc_graph(*s, g.graph)) {
            return oom("moonshine run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
        }
        nn::bind_batched_step(g, cross_mask, io);
        return VOCRIT_OK;
    };
    AbortHook hook;
    hook.requested = [s]() { return s->abort_requested(); };
    hook.aborted = &s->aborted;
    // One token list per utterance, inactive ones included, so that the index stays the same as in
    // `active` and in the inputs.
    std::vector<std::vector<int>> lists(static_cast<size_t>(n));
    std::vector<char> reasons;
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const vocrit_status st = run_batched_encdec_step_loop(hook, s->sched, &s->cpu_threads, build, {hp.decoder_start_token_id}, 1,
                                                          max_n_kv, hp.max_position_embeddings, max_n_kv,
                                                          hp.eos_token_id, n, active, lists, nullptr, &reasons);
    // No result set has been added at this point, so a failed or aborted decode leaves no partial
    // batch from this call.
    if (st != VOCRIT_OK) {
        return st;
    }
    const int64_t dec_us = now_us() - t_dec;
    int stopped = 0;
    for (int i = 0; i < n; ++i) {
        if (static_cast<size_t>(i) < reasons.size() && reasons[static_cast<size_t>(i)] != 0) ++stopped;
    }
    // The session flag and the warning speak for the batch as a whole; which utterances are
    // affected is told by their own status below.
    if (stopped != 0) {
        s->truncated = true;
        log_msg(VOCRIT_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) "
                "or began repeating before end-of-stream; those transcripts may be incomplete. This model is "
                "intended for short utterances. See vocrit_capabilities.max_audio_ms.",
                stopped, n, hp.max_position_embeddings);
    }
    int n_active = 0;
    for (char a : active) n_active += a ? 1 : 0;
    // The shared time is split evenly: 900 us of encoding over 3 active utterances is reported as
    // 300 us each. The lower bound of 1 keeps the division defined.
    const int64_t share = std::max(1, n_active);
    for (int i = 0; i < n; ++i) {
        vocrit_session::ResultSet r;
        if (!active[static_cast<size_t>(i)]) {
            r.status = VOCRIT_ERR_INVALID_ARG;
            s->batch_results.push_back(r);
            continue;
        }
        fill_text(m, lists[static_cast<size_t>(i)], r.raw_text, r.full_text, r.segments, r.timestamp_kind,
                  r.has_result);
        const char reason = static_cast<size_t>(i) < reasons.size() ? reasons[static_cast<size_t>(i)] : 0;
        // Reason 1 is a stop at the cap and 2 a stop on repetition. Both keep the text filled in
        // above, so the caller still gets the partial transcript.
        r.status = reason == 1 ? VOCRIT_ERR_OUTPUT_TRUNCATED : reason == 2 ? VOCRIT_ERR_OUTPUT_REPETITION : VOCRIT_OK;
        r.encode_us = enc_us / share;
        r.decode_us = dec_us / share;
        // One result is added per input and in input order, inactive slots included, so the caller
        // can match them by index.
        s->batch_results.push_back(r);
    }
    if (env::flag("VOCRIT_PERF_DEBUG")) {
        log_msg(VOCRIT_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, T_max, max_n_kv, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::moonshine
