// The window operations of moonshine_streaming (encode, adapt, project, commit) and the
// greedy decoding loop over the cached cross keys and values.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/stream.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/graph_scratch.h"
#include "ggml-backend.h"

namespace vocrit::moonshine_streaming {
namespace {

constexpr size_t k_mib = size_t{1} << 20;
// Graph size the scheduler is created with. Every graph in this unit goes through that one
// scheduler, so the largest of them has to fit.
constexpr int k_sched_nodes = 16384;

vocrit_status fail(vocrit_status st, const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return st;
}

// Resetting first releases the previous graph's allocation, so results of an earlier graph must be
// read back before the next call. Inputs can be uploaded only after this succeeds, since the
// tensors have no memory before it.
bool alloc_graph(MoonshineStreamingSession & s, ggml_cgraph * gf) {
    ggml_backend_sched_reset(s.sched);
    return vocrit::alloc_graph(s.sched, gf);
}

bool compute(MoonshineStreamingSession & s, ggml_cgraph * gf) {
    return compute_graph(s.sched, gf, &s.cpu_threads) == GGML_STATUS_SUCCESS;
}

void dump_taps(const std::vector<Tap> & taps) {
    for (const Tap & t : taps) debug::dump_tensor(t.name.c_str(), t.t, t.stage.c_str());
}

// One step of the decoder at position n_past; the next token comes back in `next`.
vocrit_status decoder_step(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int n_past, int token,
                           int T, bool dump, int & next) {
    // Only the first step of a dump decode gets the dump form of the graph; later steps of the
    // same decode are built as usual.
    const bool first_dump = dump && n_past == 0;
    // Each step starts from a new graph context, which ends the use of any graph built earlier in
    // this session.
    if (!replace_graph_ctx(s, 4 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    }
    // The batch is one token; its position is n_past, and T limits cross attention to the frames
    // that are filled.
    DecoderBuild g = build_decoder_graph_kv(s.ctx, m.weights, m.hparams, s.kv, 1, n_past, T, !first_dump, s.dec_flash);
    if (g.graph == nullptr || g.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: step graph allocation failed \xE2\x80\x94 out of memory.");
    }
    const int32_t tok = token;
    const int32_t pos = n_past;
    ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof(tok));
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
    if (!compute(s, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return VOCRIT_ERR_BACKEND;
    }
    if (dump) {
        if (n_past == 0) {
            dump_taps(g.taps);
        } else if (n_past == 20) {
            debug::dump_tensor("dec.logits_raw.gen20", g.out, "decoder.logits_raw.gen");
        }
    }
    // Both the graph's argmax and the logits are handed over, because the graph of a dumped first
    // step is built without its own argmax.
    next = moonshine::read_next_token(g.argmax, g.out);
    // The cache counters move only after a successful compute, so a failed step leaves them at the
    // last complete position.
    s.kv.n_past = n_past + 1;
    s.kv.n_kv = n_past + 1;
    return VOCRIT_OK;
}

// The step graph of one decode, built and allocated once; every token only feeds its inputs.
struct ReusedStep {
    // A null g.graph also means "not built yet"; the decoding loop relies on that to build on
    // first use.
    StepBuild g;
    // Placeholder until build() replaces it with a feed for the real window; step() must not run
    // before that.
    nn::SingleStepFeed feed{0, 0};

    // A window of `window` positions, the first n_open of them already written.
    vocrit_status build(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int window, int T,
                        int n_open) {
        // The graph lives in the session's context and scheduler. Between build() and the last
        // step() nothing else may replace the context or allocate another graph there.
        if (!replace_graph_ctx(s, 8 * k_mib)) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming decode: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
        }
        g = build_step_graph(s.ctx, m.weights, m.hparams, s.kv, window, T, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if (!alloc_graph(s, g.graph)) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming decode: step graph allocation failed \xE2\x80\x94 out of memory.");
        }
        // n_open tells the feed how many positions the cache already holds: 0 when this graph
        // takes the decode from the start, 1 when a separate graph has run the first token.
        feed = nn::SingleStepFeed(window, n_open);
        return VOCRIT_OK;
    }

    // The token at position n_past (< the window); the next token comes back in `next`.
    vocrit_status step(MoonshineStreamingSession & s, int n_past, int token, int & next) {
        // Only the inputs change from token to token; the allocation from build() is kept, which
        // is what saves the cost of a graph per token.
        feed.feed(g, token, n_past);
        if (!compute(s, g.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
            return VOCRIT_ERR_BACKEND;
        }
        int32_t id = 0;
        ggml_backend_tensor_get(g.argmax, &id, 0, sizeof(id));
        next = id;
        s.kv.n_past = n_past + 1;
        s.kv.n_kv = n_past + 1;
        return VOCRIT_OK;
    }
};

}  // namespace

// Cheap to repeat: the scheduler is created once and kept in the session, so every operation calls
// this before it allocates a graph and none depends on another having run first.
vocrit_status ensure_sched(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    vocrit_status st = s.ensure_backends(m.plan, "moonshine_streaming");
    if (st != VOCRIT_OK) return st;
    if (s.sched == nullptr) {
        s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()),
                                         k_sched_nodes, false, true);
        if (s.sched == nullptr) return fail(VOCRIT_ERR_BACKEND, "moonshine_streaming: ggml_backend_sched_new failed");
    }
    // Applied on every call, not just at creation, so the session's current thread setting reaches
    // a scheduler that already exists.
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    return VOCRIT_OK;
}

// A null pointer or a count below 1 gives an empty vector. With frame_len 80, 1000 samples leave a
// remainder of 40, so 40 zeros are added and the result has 1040.
std::vector<float> right_pad_pcm(const float * pcm, int n, int frame_len) {
    std::vector<float> out;
    if (pcm == nullptr || n <= 0) return out;
    out.assign(pcm, pcm + n);
    if (frame_len > 0 && n % frame_len != 0) {
        out.resize(static_cast<size_t>(n) + static_cast<size_t>(frame_len - n % frame_len), 0.0f);
    }
    return out;
}

// Must round exactly as right_pad_pcm does, or a length accepted here could give another frame
// count once encoded. The sum is made in 64 bits and capped at INT32_MAX, so a count close to the
// int limit cannot wrap while being rounded up.
int padded_t_enc(const MoonshineStreamingHParams & hp, int n) {
    const int64_t L = hp.frame_len;
    int64_t padded = n;
    if (L > 0 && padded % L != 0) padded += L - padded % L;
    return encoder_t_enc(hp, static_cast<int>(std::min<int64_t>(padded, INT32_MAX)));
}

int decode_budget(const MoonshineStreamingHParams & hp, int T) {
    // Samples behind one encoder frame: four input frames of frame_len.
    const int64_t S = 4 * static_cast<int64_t>(hp.frame_len);
    // 13/32000 is 6.5 tokens per 16000 samples in whole numbers, and the division rounds down.
    // With frame_len 80 a frame covers 320 samples, so T = 100 gives 100 * 320 * 13 / 32000 = 13,
    // plus 24 = 37 tokens.
    const int64_t b = static_cast<int64_t>(T) * S * 13 / 32000 + 24;
    const int64_t P = hp.max_position_embeddings;
    // The position table is the hard limit, so a budget that reaches it becomes P itself;
    // decode_from_kv_cache uses that equality to word its truncation message.
    if (b < 1 || b >= P) return static_cast<int>(P);
    return static_cast<int>(b);
}

vocrit_status refuse_too_long(const char * who, int frames, int positions) {
    log_msg(VOCRIT_LOG_ERROR,
            "%s: the audio gives %d encoder frames, more than the model's %d positions. See "
            "vocrit_capabilities.max_audio_ms.",
            who, frames, positions);
    return VOCRIT_ERR_AUDIO_TOO_LONG;
}

vocrit_status encode_window_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                    const float * pcm, int n, bool dump, std::vector<float> & frames, int & T) {
    const MoonshineStreamingHParams & hp = m.hparams;
    // A partial last frame is refused rather than padded here; callers pad first or pass a slice
    // cut on frame boundaries.
    if (pcm == nullptr || n < 1 || hp.frame_len < 1 || n % hp.frame_len != 0) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                hp.frame_len);
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    if (!replace_graph_ctx(s, 16 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    EncoderBuild g = build_encoder_graph(s.ctx, m.weights, hp, n, s.enc_flash);
    if (g.graph == nullptr || g.pcm_in == nullptr || g.out == nullptr || g.T < 1) return VOCRIT_ERR_GGUF_LOAD;
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_backend_tensor_set(g.pcm_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    // One T × T buffer serves all layers: it is rewritten with each layer's own left and right
    // reach and uploaded before the next layer overwrites it.
    std::vector<float> mask(static_cast<size_t>(g.T) * static_cast<size_t>(g.T));
    for (size_t l = 0; l < g.masks.size(); ++l) {
        build_sliding_window_mask(g.T, hp.window_left(static_cast<int>(l)), hp.window_right(static_cast<int>(l)),
                                  mask.data());
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute(s, g.graph)) {
        return fail(VOCRIT_ERR_BACKEND, "moonshine_streaming encode_window: encoder compute failed");
    }
    if (dump) dump_taps(g.taps);
    // T and frames are written only after a successful compute, so on an error the caller's values
    // are unchanged.
    T = g.T;
    frames.resize(static_cast<size_t>(T) * static_cast<size_t>(hp.enc_d_model));
    ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
    s.encode_us += now_us() - t0;
    return VOCRIT_OK;
}

// Positions are absolute in the stream, not relative to the window, so frames adapted in several
// calls get the same positions as in one long call. The time spent here counts as decoding, not
// encoding.
vocrit_status apply_adapter_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                   const float * frames, int n, int first_position, bool dump,
                                   std::vector<float> & out) {
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    if (frames == nullptr || n < 1 || first_position < 0) return VOCRIT_ERR_INVALID_ARG;
    // The position table has P rows: nothing past it may be looked up.
    if (static_cast<int64_t>(first_position) + n > hp.max_position_embeddings) {
        // With 4096 positions, 96 frames from position 4000 use rows 4000 to 4095 and pass; 97
        // would need row 4096 and are refused.
        return refuse_too_long("moonshine_streaming adapter", first_position + n, hp.max_position_embeddings);
    }
    const int64_t t0 = now_us();
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    if (!replace_graph_ctx(s, 4 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming adapter: compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    AdapterBuild g = build_adapter_graph(s.ctx, m.weights, hp, n);
    if (g.graph == nullptr || g.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "moonshine_streaming adapter: graph allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_backend_tensor_set(g.frames_in, frames, 0, static_cast<size_t>(n) * hp.enc_d_model * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = first_position + i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (!compute(s, g.graph)) return fail(VOCRIT_ERR_BACKEND, "moonshine_streaming adapter: compute failed");
    if (dump) {
        debug::dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        debug::dump_tensor("adapter.out", g.out, "adapter.out");
    }
    // Rows have the decoder's width, with or without a projection in the model.
    out.resize(static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    s.decode_us += now_us() - t0;
    return VOCRIT_OK;
}

// Appends instead of overwriting, so calls must come in frame order, each frame once: the row
// index in the buffers is the frame's position in the cross cache.
vocrit_status project_cross_kv_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                      const float * adapted, int n, std::vector<std::vector<float>> & keys,
                                      std::vector<std::vector<float>> & values) {
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    if (adapted == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    const size_t n_layers = static_cast<size_t>(hp.dec_n_layers);
    // The outer vectors must already have one entry per decoder layer; they are not created here.
    if (keys.size() != n_layers || values.size() != n_layers) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                keys.size(), values.size(), hp.dec_n_layers);
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    if (!replace_graph_ctx(s, 8 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_proj: compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.ctx, m.weights, hp, n);
    if (g.graph == nullptr || g.k_out.size() != n_layers || g.v_out.size() != n_layers) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_proj: graph allocation failed \xE2\x80\x94 out of memory.");
    }
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
    ggml_backend_tensor_set(g.frames_in, adapted, 0, count * sizeof(float));
    if (!compute(s, g.graph)) return fail(VOCRIT_ERR_BACKEND, "moonshine_streaming cross_kv_proj: compute failed");
    // Reached only after the compute has succeeded, so the error returns above leave every layer
    // at its old length and the layers stay equally long.
    for (size_t l = 0; l < n_layers; ++l) {
        for (int kv = 0; kv < 2; ++kv) {
            std::vector<float> & dst = kv == 0 ? keys[l] : values[l];
            // The old length is the write offset: with 48 frames held and 8 new ones, the new rows
            // go in after row 47.
            const size_t at = dst.size();
            dst.resize(at + count);
            ggml_backend_tensor_get(kv == 0 ? g.k_out[l] : g.v_out[l], dst.data() + at, 0, count * sizeof(float));
        }
    }
    s.decode_us += now_us() - t0;
    return VOCRIT_OK;
}

// The window is [a, b) and the frames to commit are [c, d), all in absolute encoder frames. Frames
// before c give left context and frames from d to b give right context; both are encoded and then
// dropped. Example with a margin of 16: a = 40, b = 60, c = 48, d = 56 encodes frames 24 to 59 and
// commits 48 to 55.
vocrit_status flush_stable_frames(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int a, int b,
                                  int c, int d) {
    const MoonshineStreamingHParams & hp = m.hparams;
    // Requires a <= c < d <= b with a not negative, so there is at least one new frame and all new
    // frames lie inside the window.
    if (!(d > c && a >= 0 && c >= a && d <= b)) return VOCRIT_ERR_INVALID_ARG;
    const int64_t S = s.samples_per_frame;
    // Near the start of the stream the margin shrinks to what exists: a = 10 with a margin of 16
    // starts at frame 0, not at -6.
    const int first = a - std::min(a, s.warmup_margin);
    const int64_t start_abs = first * S;
    // pending_pcm begins at absolute sample pcm_start. A slice starting earlier would need samples
    // already dropped, and the pointer offset below would become negative.
    if (start_abs < s.pcm_start) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(start_abs), static_cast<long long>(s.pcm_start));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int64_t end_abs = static_cast<int64_t>(b) * S;
    // The samples up to the window's end must have arrived; nothing is padded here, so the caller
    // has to wait or pad.
    if (s.pcm_start + static_cast<int64_t>(s.pending_pcm.size()) < end_abs) return VOCRIT_ERR_INVALID_ARG;
    const int64_t len = end_abs - start_abs;
    // The slice must be whole input frames, as encode_window_to_host demands, and must fit the int
    // it takes.
    if (len <= 0 || hp.frame_len < 1 || len % hp.frame_len != 0 || len > INT32_MAX) return VOCRIT_ERR_INVALID_ARG;

    std::vector<float> frames;
    int T = 0;
    vocrit_status st = encode_window_to_host(s, m, s.pending_pcm.data() + (start_abs - s.pcm_start),
                                             static_cast<int>(len), false, frames, T);
    if (st != VOCRIT_OK) return st;
    // The row offset below assumes that output row 0 is frame `first`; another frame count would
    // make it pick the wrong frames.
    if (T != b - first) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                b - first);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t d_enc = static_cast<size_t>(hp.enc_d_model);
    std::vector<float> adapted;
    // Skips the c - first context rows, yet passes c as the position. In the example above, rows
    // 24 to 31 of the output go in as positions 48 to 55.
    st = apply_adapter_window(s, m, frames.data() + static_cast<size_t>(c - first) * d_enc, d - c, c, false, adapted);
    if (st != VOCRIT_OK) return st;
    if (adapted.size() != static_cast<size_t>(d - c) * static_cast<size_t>(hp.dec_d_model)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = project_cross_kv_window(s, m, adapted.data(), d - c, s.host_cross_k, s.host_cross_v);
    if (st != VOCRIT_OK) return st;
    // Set last: after any error return above, the count still matches the rows in the host
    // buffers, the equality that decode_partial checks.
    s.committed_frames = d;
    return VOCRIT_OK;
}

// The whole committed prefix is decoded again on each call, so the new text may differ from the
// previous one; stable_token_prefix_from_history is what compares such results. The old result is
// cleared before anything past the frame check can fail, so an error does not leave stale text
// behind.
vocrit_status decode_partial(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, bool dump,
                             bool streaming) {
    const MoonshineStreamingHParams & hp = m.hparams;
    const int T = s.committed_frames;
    if (T <= 0) return VOCRIT_ERR_INVALID_ARG;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.timestamp_kind = 0;
    s.has_result = false;
    // Asks for room for T frames and the same budget that decode_from_kv_cache computes from T, so
    // its check against the cache size is met.
    vocrit_status st = ensure_kv_cache_for_T(&s, const_cast<MoonshineStreamingModel *>(&m), T, decode_budget(hp, T));
    if (st != VOCRIT_OK) return st;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    const size_t n_layers = static_cast<size_t>(hp.dec_n_layers);
    if (s.host_cross_k.size() != n_layers || s.host_cross_v.size() != n_layers) return VOCRIT_ERR_INVALID_ARG;
    const size_t expected = static_cast<size_t>(T) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < n_layers; ++l) {
        // Each layer must hold exactly T rows. A shorter buffer would be read past its end by the
        // upload, and a longer one would mean committed_frames is out of step.
        if (s.host_cross_k[l].size() != expected || s.host_cross_v[l].size() != expected) {
            log_msg(VOCRIT_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                    static_cast<int>(l), s.host_cross_k[l].size(), s.host_cross_v[l].size(), expected);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    const int64_t t0 = now_us();
    st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    if (!replace_graph_ctx(s, 8 * k_mib)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_commit: compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    CrossKVCommitBuild g = build_cross_kv_commit_graph(s.ctx, hp, s.kv, T);
    if (g.graph == nullptr || g.k_in.size() != n_layers || g.v_in.size() != n_layers) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_commit: graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // All rows are uploaded again, including those sent by earlier calls, so the cross cache does
    // not depend on what a previous decode left in it.
    for (size_t l = 0; l < n_layers; ++l) {
        ggml_backend_tensor_set(g.k_in[l], s.host_cross_k[l].data(), 0, expected * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], s.host_cross_v[l].data(), 0, expected * sizeof(float));
    }
    if (!compute(s, g.graph)) return fail(VOCRIT_ERR_BACKEND, "moonshine_streaming cross_kv_commit: compute failed");
    // decode_from_kv_cache refuses to run without this flag, so it is raised only once the copy
    // has completed.
    s.kv.cross_ready = 1;
    // The clock stops before the loop, which adds its own time; otherwise the decoding would be
    // counted twice.
    s.decode_us += now_us() - t0;
    st = decode_from_kv_cache(s, m, T, dump, streaming);
    if (st != VOCRIT_OK) return st;
    // Records how far the current text reaches; after a failed decode it keeps its old value.
    s.decoded_frames = T;
    return VOCRIT_OK;
}

// Needs the cross cache filled for T frames first. Starting from the start token, it feeds each
// chosen token back until the end token, a repetition stop, the budget or an abort.
vocrit_status decode_from_kv_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int T, bool dump,
                                   bool streaming) {
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    if (!s.kv.cross_ready || T < 1) return VOCRIT_ERR_INVALID_ARG;
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    const int64_t t0 = now_us();
    s.truncated = false;
    s.stopped_by_repetition = false;
    const int budget = decode_budget(hp, T);
    // A partial streaming decode is soon replaced by the next one, so its truncation and
    // repetition notes are logged at debug level instead of as warnings.
    const vocrit_log_level level = streaming ? VOCRIT_LOG_DEBUG : VOCRIT_LOG_WARN;
    // The cache must hold every position of the budget; a decode must never run past it.
    if (budget > s.kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming decode: budget of %d positions exceeds the cache (%d)", budget,
                s.kv.n_ctx);
        return VOCRIT_ERR_GGUF_LOAD;
    }

    // On CPU-class backends one step graph over the budget's positions serves the decode after
    // its first step (a `dump` decode's first step takes the host's argmax of its own graph); a
    // graph per token where tensors are dumped (one step's own graph is dumped) and without the
    // fused attention, whose plain softmax over the wider window would sum in another order.
    const bool per_token = (dump && debug::enabled()) || s.graph_per_token || !s.dec_flash ||
                           !cpu_class(m.plan.primary_kind);
    // Declared outside the loop so that the graph built at the first reused step lasts for the
    // rest of the decode.
    ReusedStep reused;

    std::vector<int> ids;
    int token = hp.decoder_start_token_id;
    int n_past = 0;
    bool ended = false;
    for (;;) {
        int next = 0;
        // The separate graph can come only at n_past 0 when graphs are reused. The reused one is
        // built after it, so its context is not replaced while in use.
        if (per_token || (dump && n_past == 0)) {
            st = decoder_step(s, m, n_past, token, T, dump, next);
        } else {
            // Built once, with the whole budget as window, so every later n_past stays below it.
            // After a dumped first step n_past is 1 and that position is already marked as
            // written.
            st = reused.g.graph == nullptr ? reused.build(s, m, budget, T, n_past) : VOCRIT_OK;
            if (st == VOCRIT_OK) st = reused.step(s, n_past, token, next);
        }
        if (st != VOCRIT_OK) return st;
        // Counts tokens fed, start token included. With a budget of 37 the loop runs positions 0
        // to 36 and yields at most 37 tokens, the last of which is never fed.
        ++n_past;
        // The end token is not stored, and it is tested before the budget, so an end token at the
        // very last allowed step still counts as a complete decode.
        if (next == hp.eos_token_id) {
            ended = true;
            break;
        }
        ids.push_back(next);
        if (stop_on_repetition(s, ids, "moonshine_streaming run", level)) break;
        if (n_past >= budget) break;
        // An abort returns without storing the tokens found so far.
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        token = next;
    }
    // Only the budget leads here: the loop's other breaks set `ended` or come from the repetition
    // stop, and errors and aborts have returned.
    if (!ended && !s.stopped_by_repetition) {
        s.truncated = true;
        // decode_budget returns the position count itself when that is the limit, so a smaller
        // budget means the audio's length set it.
        const bool by_budget = hp.max_position_embeddings < 1 || budget < hp.max_position_embeddings;
        log_msg(level,
                "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
                "end-of-stream; the transcript may be incomplete. See vocrit_capabilities.max_audio_ms.",
                static_cast<int>(ids.size()), by_budget ? "generation budget" : "position cap", budget);
        // Done after the message, so the count logged is the one before trimming; the text below
        // is made from the trimmed list.
        trim_repetition_at_budget_stop(ids, "moonshine_streaming run", level);
    }
    s.decode_us += now_us() - t0;

    // With no tokens, for example when the end token comes first, the call still succeeds but
    // stores nothing: has_result keeps the value it had on entry, false when coming from
    // decode_partial.
    if (!ids.empty()) {
        s.raw_text = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
        // One leading space is dropped from the shown text; raw_text keeps it.
        s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
        s.tokens.clear();
        for (int id : ids) {
            vocrit_session::TokenEntry e;
            e.id = id;
            e.text = m.tok.decode(&id, 1);
            // The loop takes only the chosen token's id from each step, so there is no probability
            // to report.
            e.p = 0.0f;
            e.segment = 0;
            e.word = -1;
            s.tokens.push_back(e);
        }
        vocrit_session::SegmentEntry seg;
        seg.text = s.full_text;
        seg.n_tokens = static_cast<int32_t>(ids.size());
        s.segments.assign(1, seg);
        s.words.clear();
        s.timestamp_kind = 0;
        s.has_result = true;
    }
    return VOCRIT_OK;
}

std::vector<int> token_ids_from_rows(const std::vector<vocrit_session::TokenEntry> & rows) {
    std::vector<int> ids;
    ids.reserve(rows.size());
    for (const auto & r : rows) ids.push_back(r.id);
    return ids;
}

// Changes the session: each call adds a hypothesis to the history, so call it once per decode.
// Passing the same ids twice counts as two agreeing hypotheses.
int stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int> & ids) {
    const size_t K = s.agreement_depth > 0 ? static_cast<size_t>(s.agreement_depth) : 3;
    // With a depth of 1 the newest hypothesis agrees with itself, so all its tokens count and the
    // history is not touched.
    if (K == 1) return static_cast<int>(ids.size());
    s.history.push_back(ids);
    while (s.history.size() > K) s.history.pop_front();
    // Until K hypotheses exist nothing is considered stable.
    if (s.history.size() < K) return 0;
    size_t n = s.history.front().size();
    for (const auto & h : s.history) {
        // n can only shrink, first to the shortest hypothesis and then to the first difference
        // from the oldest one. With K = 3 and the histories 5 6 7 8, 5 6 7 and 5 6 9, it goes 4,
        // 3, 2, so two tokens are stable. An empty hypothesis gives 0.
        n = std::min(n, h.size());
        for (size_t i = 0; i < n; ++i) {
            if (h[i] != s.history.front()[i]) {
                n = i;
                break;
            }
        }
    }
    return static_cast<int>(n);
}

}  // namespace vocrit::moonshine_streaming
