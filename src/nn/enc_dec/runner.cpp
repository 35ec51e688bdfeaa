/*
 * Turns audio into text, one utterance at a time through run_single or several in lock step
 * through run_batched. Both compute Mel features, encode them, copy the encoding to the host, fill
 * the cache's cross keys and values, then decode greedily until the end token, a repetition or the
 * budget. One compute context, one scheduler and one cache in the session serve every stage.
 * Building a graph discards the one before it, so what a later stage needs must already be on the
 * host or in the cache.
 */
#include "core/exec/memory_guard.h"
#include "nn/enc_dec/runner.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/encdec_step_loop.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/graph_scratch.h"
#include "ggml-backend.h"
#include "nn/kv_type.h"

namespace vocrit::enc_dec {
namespace {

// Node capacity given to ggml_backend_sched_new. The same scheduler takes the encoder, cross,
// prompt and step graphs, so this has to cover the largest of them.
constexpr int k_sched_nodes = 16384;
// A macro and not a constant, so that it joins with the string literals around it. Being a literal
// of its own also ends the hex escape before the text that follows.
#define EM_DASH "\xE2\x80\x94"

bool is_canary(const ModelView & m) {
    return m.style == Style::canary;
}

// The text of two families' messages where they differ.
const char * pick(const ModelView & m, const char * canary, const char * cohere) {
    // Any style other than canary gets the second text. Where the result serves as a format for
    // `fail`, both texts must take the same arguments.
    return is_canary(m) ? canary : cohere;
}

// The cache needs a concrete type, so every precision other than 1 becomes F16 here, while
// encoder_attention_type can answer with an automatic marker.
ggml_type kv_type(const EncDecSession & s) {
    return s.kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

// A fresh compute context of n MiB in place of the session's, `enc_out` forgotten with it.
bool reset_ctx(EncDecSession & s, size_t mib) {
    // Cleared first because `enc_out` points into the context being replaced; it must not survive
    // even when the replacement fails.
    s.enc_out = nullptr;
    return replace_graph_ctx(s, mib << 20);
}

// Makes the backends and the scheduler on first use and keeps the scheduler for later calls. The
// backends come first because the scheduler is built over their array. `loud` affects only the
// message about a scheduler that could not be created, not the status.
vocrit_status ensure_sched(EncDecSession & s, const ModelView & m, bool loud) {
    char tag[64];
    std::snprintf(tag, sizeof(tag), "%s run", m.tag);
    vocrit_status st = s.ensure_backends(*m.plan, tag);
    if (st != VOCRIT_OK) return st;
    if (s.sched == nullptr) {
        s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()), k_sched_nodes,
                                         false, true);
        if (s.sched == nullptr) {
            if (loud) log_msg(VOCRIT_LOG_ERROR, "%s run: ggml_backend_sched_new failed", m.tag);
            return VOCRIT_ERR_BACKEND;
        }
    }
    return VOCRIT_OK;
}

// The reset drops the previous graph's allocation, which lets one scheduler serve graph after
// graph. Inputs have no storage until this has succeeded, so callers set them afterwards, and the
// tensors of the earlier graph must no longer be read.
bool alloc_graph(EncDecSession & s, ggml_cgraph * gf) {
    ggml_backend_sched_reset(s.sched);
    return vocrit::alloc_graph(s.sched, gf);
}

vocrit_status fail(vocrit_status st, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs the formatted message as an error and hands `st` back, so a caller can log and return in
// one statement. Text beyond 1023 characters is cut by vsnprintf.
vocrit_status fail(vocrit_status st, const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_msg(VOCRIT_LOG_ERROR, "%s", buf);
    return st;
}

// Starts from the settings shared by all sessions of the model and replaces what depends on this
// session or its backend: the attention type, the flash switch and the convolution policy. Without
// a primary backend the name is null.
EncoderSettings encoder_settings(const EncDecSession & s, const ModelView & m) {
    EncoderSettings st = m.enc_settings;
    st.attn_type = encoder_attention_type(s.kv_precision);
    st.flash = s.enc_flash;
    const char * backend =
        m.plan != nullptr && m.plan->primary != nullptr ? ggml_backend_name(m.plan->primary) : nullptr;
    st.backend_name = backend;
    st.policy = encoder_conv_policy(m.style, backend);
    return st;
}

void dump_taps(const std::vector<Tap> & taps) {
    for (const Tap & t : taps) {
        debug::dump_tensor(t.name.c_str(), t.t, t.stage.c_str());
    }
}

// The encoder over the session's features; output in `enc_out` and on the host.
vocrit_status encode(EncDecSession & s, const ModelView & m, const std::vector<float> & feats, int frames,
                     std::vector<float> & host, int & T_enc, int64_t & us, bool single) {
    // `single` separates the two callers. A single run keeps its position table in the session,
    // dumps tensors and logs most failures in detail; a batch uses temporary tables, skips the
    // dumps and often returns just the status.
    const char * who = single ? "run" : "encode_one_to_host";
    if (frames < 1) return VOCRIT_ERR_INVALID_ARG;
    if (!reset_ctx(s, 8)) {
        if (single) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                        pick(m, "canary run: compute context allocation failed " EM_DASH " out of memory.",
                             "cohere run: ggml_init for compute_ctx failed " EM_DASH " out of memory."));
        }
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary encode_one_to_host: compute context allocation failed " EM_DASH " out of memory.",
                         "cohere encode_one_to_host: ggml_init failed " EM_DASH " out of memory."));
    }
    EncoderGraph g = build_encoder_graph(s.ctx, m.enc, encoder_settings(s, m), frames);
    // A graph that cannot be built from the model's tensors is reported as a load error, not as a
    // lack of memory.
    if (g.graph == nullptr || g.mel_in == nullptr || g.out == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_sched(s, m, single);
    if (st != VOCRIT_OK) return st;
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s %s: encoder graph allocation failed " EM_DASH " out of memory.",
                    m.tag, who);
    }
    // Features are channel-major (m·T + t), which is the input's layout (time fastest).
    ggml_backend_tensor_set(g.mel_in, feats.data(), 0, static_cast<size_t>(frames) * 128 * sizeof(float));
    if (single) debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_in != nullptr) {
        std::vector<float> tmp_table, tmp_freq;
        // Session buffers keep their capacity from one single run to the next, so a repeated run
        // of similar length need not allocate them again.
        std::vector<float> & table = single ? s.pos_emb_buf : tmp_table;
        std::vector<float> & freq = single ? s.inv_freq_buf : tmp_freq;
        // ggml puts the fastest dimension first: ne[1] is the number of rows and ne[0] the values
        // in each. The table is sized from the graph's own input, so the upload fills it exactly.
        fill_rel_pos_table(static_cast<int>(g.pos_in->ne[1]), static_cast<int>(g.pos_in->ne[0]), table, freq);
        ggml_backend_tensor_set(g.pos_in, table.data(), 0, table.size() * sizeof(float));
        if (single) debug::dump_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    const int64_t t0 = now_us();
    const ggml_status gs = compute_graph(s.sched, g.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        if (single) {
            return fail(
                VOCRIT_ERR_BACKEND,
                pick(m, "canary run: encoder compute failed (%d)", "cohere run: encoder graph compute failed (%d)"),
                static_cast<int>(gs));
        }
        return VOCRIT_ERR_BACKEND;
    }
    // Added and not assigned, so a batch can sum its encoders in one variable. Building the graph
    // and uploading its inputs are not counted.
    us += now_us() - t0;
    if (single) dump_taps(g.taps);
    const int64_t width = g.out->ne[0];
    const int64_t T = g.out->ne[1];
    // The decoder's cross-attention reads dec_d_model values per frame from this output, so
    // another width would shift every frame after the first.
    if (width < 1 || T < 1 || width != m.dec_d_model) {
        if (single) {
            return fail(VOCRIT_ERR_GGUF_LOAD, "%s run: encoder output has degenerate shape [%d, %d]", m.tag,
                        static_cast<int>(width), static_cast<int>(T));
        }
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The pointer lasts only until the next reset_ctx. Later stages therefore work from `host`,
    // which holds width × T values frame by frame: 126 frames of width 1024 make 129024 floats.
    s.enc_out = single ? g.out : nullptr;
    T_enc = static_cast<int>(T);
    host.resize(static_cast<size_t>(width) * static_cast<size_t>(T));
    ggml_backend_tensor_get(g.out, host.data(), 0, host.size() * sizeof(float));
    return VOCRIT_OK;
}

// Result fields from the generated tokens.
void fill_fields(const ModelView & m, const std::vector<int> & tokens, const std::vector<int> & prefix, bool keep,
                 std::string & raw, std::string & full, std::vector<vocrit_session::SegmentEntry> & segments,
                 int32_t & timestamp_kind, bool & has_result) {
    // The families differ in what they call raw. For canary it is the prefix and the generated
    // tokens, special ones included, while the shown text drops the strippable ones unless `keep`
    // is set. For the other family it is the generated tokens alone, and `keep` and `prefix` have
    // no effect.
    const Tokenizer & tok = *m.tok;
    std::string text;
    if (is_canary(m)) {
        std::vector<int> shown;
        for (int id : tokens) {
            if (keep || !tok.is_strippable_special(id)) shown.push_back(id);
        }
        text = tok.decode(shown.data(), static_cast<int>(shown.size()));
        // Just one leading space goes, so " hello" becomes "hello" and a second space would stay.
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        std::vector<int> all = prefix;
        all.insert(all.end(), tokens.begin(), tokens.end());
        raw = tok.decode(all.data(), static_cast<int>(all.size()));
        full = text;
    } else {
        raw = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
        full = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
    }
    // The whole text becomes one segment and earlier segments are dropped, so a session can be
    // filled again.
    vocrit_session::SegmentEntry seg;
    seg.text = full;
    segments.clear();
    segments.push_back(seg);
    timestamp_kind = 0;
    has_result = true;
}

// Host argmax of the last row of [V, n] values, the first maximum winning.
int host_argmax(const ggml_tensor * logits, int n_rows) {
    // Only the last prompt position predicts the next token, so a single row is copied: for five
    // rows the read starts at 4 × nb[1]. n_rows must be at least 1.
    const int64_t V = logits->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(n_rows - 1) * logits->nb[1],
                            row.size() * sizeof(float));
    return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

int pow2_window(int64_t need, int cap) {
    // Doubles from 1024 until `need` fits, then applies the cap. A need of 1300 gives 2048 under a
    // cap of 4096 and 1500 under a cap of 1500. A need of 100 gives 448 when the cap is 448. The
    // cap wins even over a larger need.
    int64_t w = 1024;
    while (w < need) w *= 2;
    return static_cast<int>(std::min<int64_t>(w, cap));
}

// Warning of a decode that stopped before its end token for want of room.
void warn_truncated(const ModelView & m, int n_tokens, int n_ctx) {
    if (is_canary(m)) {
        log_msg(VOCRIT_LOG_WARN,
                "canary run: output truncated at %d tokens " EM_DASH
                " decode reached the generation budget / decoder "
                "context (%d) before end-of-stream; the transcript may be incomplete.",
                n_tokens, n_ctx);
    } else {
        log_msg(VOCRIT_LOG_WARN,
                "cohere run: output truncated at %d tokens " EM_DASH
                " decode reached the context/budget before "
                "end-of-stream; transcript may be incomplete.",
                n_tokens);
    }
}

// What both decode loops carry between steps. `last` is the token to feed next and may be the end
// token; `tokens` never holds the end token. That difference is how run_single tells a finished
// decode from one that was cut.
struct DecodeState {
    std::vector<int> tokens;
    int last = -1;
    bool warned = false;  // the truncation warning was logged in the loop
};

// After the step at position p (the i-th token of at most `budget`): the cache holds p + 1
// positions and the step's greedy choice is taken. True when decoding ends there: at the end
// token, on a repetition, or at the budget.
bool take_step(EncDecSession & s, const ModelView & m, const ggml_tensor * argmax, int p, int i, int budget,
               DecodeState & d) {
    // The count is set from p and not incremented, so it matches the position just written
    // whatever it was before.
    s.kv.n_past = s.kv.n_kv = p + 1;
    int32_t id = 0;
    ggml_backend_tensor_get(argmax, &id, 0, sizeof(id));
    d.last = id;
    // `last` is already set here, so the caller can see that decoding ended by itself; the id is
    // left out of the text.
    if (id == m.eos) return true;
    d.tokens.push_back(id);
    // Repetition is tested before the budget, so a decode that loops is still recognised on its
    // very last step. `i` counts the prompt pass's token as the first: with a budget of 512 the
    // step at i = 512 adds the 512th token and stops.
    return stop_on_repetition(s, d.tokens, pick(m, "canary run", "cohere run"), VOCRIT_LOG_WARN) || i >= budget;
}

// Loop A: one decoder graph per token.
vocrit_status loop_per_token(EncDecSession & s, const ModelView & m, int n_prompt, int T_enc, int budget,
                             DecodeState & d) {
    // Reserve the scheduler once with the largest such graph; failures are ignored.
    if (reset_ctx(s, 4)) {
        // Position n_ctx - 1 is the last one the cache can take, so this graph looks back over the
        // widest window and the later, smaller steps should fit what is reserved for it.
        DecoderGraph r = build_decoder_graph_kv(s.ctx, m.dec, s.kv, 1, s.kv.n_ctx - 1, T_enc, true, s.dec_flash);
        if (r.graph != nullptr) vocrit::reserve_graph(s.sched, r.graph);
    }
    for (int i = 2;; ++i) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        // The prompt fills positions 0 to n_prompt - 1 and its pass already chose the first token.
        // For a prompt of 10, i = 2 feeds that token at position 10 and i = 3 feeds the next at
        // 11.
        const int p = n_prompt + i - 2;
        // A full cache ends the decode without an error. `last` is then not the end token, which
        // run_single takes as truncation. The cohere branch warns here and sets `warned` so that
        // the warning is not logged twice; the canary one leaves it to run_single.
        if (p >= s.kv.n_ctx) {
            if (is_canary(m)) {
                log_msg(VOCRIT_LOG_WARN, "canary run: KV cache full at n_past=%d", p);
            } else {
                s.truncated = true;
                d.warned = true;
                warn_truncated(m, static_cast<int>(d.tokens.size()), s.kv.n_ctx);
            }
            return VOCRIT_OK;
        }
        if (!reset_ctx(s, 4)) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s run: decoder step ggml_init failed", m.tag);
        }
        DecoderGraph g = build_decoder_graph_kv(s.ctx, m.dec, s.kv, 1, p, T_enc, true, s.dec_flash);
        if (g.graph == nullptr || g.logits == nullptr || g.argmax == nullptr) {
            return fail(VOCRIT_ERR_GGUF_LOAD, "%s run: decoder step graph build failed", m.tag);
        }
        if (!alloc_graph(s, g.graph)) {
            return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s run: step graph allocation failed " EM_DASH " out of memory.",
                        m.tag);
        }
        const int32_t tok = d.last, pos = p;
        // Feeds the token chosen by the step before. Both inputs go in after alloc_graph, because
        // the graph is new in each turn and its tensors have no memory earlier.
        ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof(tok));
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
        const ggml_status gs = compute_graph(s.sched, g.graph, &s.cpu_threads);
        if (gs != GGML_STATUS_SUCCESS) {
            return fail(VOCRIT_ERR_BACKEND, "%s run: decoder step compute failed (%d)", m.tag, static_cast<int>(gs));
        }
        if (take_step(s, m, g.argmax, p, i, budget, d)) return VOCRIT_OK;
    }
}

// Loop B: one fixed-shape step graph for the whole decode.
vocrit_status loop_fixed(EncDecSession & s, const ModelView & m, int n_prompt, int T_enc, int budget, DecodeState & d) {
    // The window must hold the prompt and all tokens the budget allows, as the graph's shape
    // cannot change later. A budget of 512 and a prompt of 10 need 522 positions, which gives a
    // window of 1024, or 448 where the cache has only that many.
    const int max_n_kv = pow2_window(static_cast<int64_t>(std::max(budget, 0)) + n_prompt, s.kv.n_ctx);
    if (!reset_ctx(s, 8)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run: step compute context allocation failed " EM_DASH " out of memory.",
                         "cohere run: new_compute_ctx failed (step) " EM_DASH " out of memory."));
    }
    // Built and allocated once. Until the loop ends nothing may call reset_ctx or alloc_graph on
    // this session, since either would pull the tensors from under `g`.
    StepGraph g = build_step_graph(s.ctx, m.dec, s.kv, max_n_kv, T_enc, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return fail(VOCRIT_ERR_GGUF_LOAD, "%s run: build_step_graph failed", m.tag);
    }
    if (!alloc_graph(s, g.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s run: step graph allocation failed " EM_DASH " out of memory.", m.tag);
    }
    nn::SingleStepFeed feed(max_n_kv, n_prompt);
    int p = n_prompt;
    for (int i = 2;; ++i, ++p) {
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        // Positions beyond the window do not exist in this graph, so the loop stops in the same
        // way as loop_per_token does on a full cache.
        if (p >= std::max(max_n_kv, n_prompt)) {
            if (is_canary(m)) {
                log_msg(VOCRIT_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", max_n_kv, p);
            } else {
                s.truncated = true;
                d.warned = true;
                warn_truncated(m, static_cast<int>(d.tokens.size()), s.kv.n_ctx);
            }
            return VOCRIT_OK;
        }
        // Only the input values change between steps: the token, its position and what the feed
        // keeps for the window. The graph is then computed again as it stands.
        feed.feed(g, d.last, p);
        const ggml_status gs = compute_graph(s.sched, g.graph, &s.cpu_threads);
        if (gs != GGML_STATUS_SUCCESS) {
            if (is_canary(m)) {
                return fail(VOCRIT_ERR_BACKEND, "canary run: decoder step compute failed (%d)", static_cast<int>(gs));
            }
            return fail(VOCRIT_ERR_BACKEND, "cohere run: step compute failed (%d, n_past=%d)", static_cast<int>(gs), p);
        }
        if (take_step(s, m, g.argmax, p, i, budget, d)) return VOCRIT_OK;
    }
}

// The encoder frames of n_frames Mel frames when they exceed the model's position table,
// else 0.
int encoder_frames_past_limit(const ModelView & m, int n_frames) {
    // With factor 8 and a table of 5000, 40000 Mel frames give 5000 encoder frames and pass, while
    // 40001 give 5001 and are refused. A table size below 1 means no limit.
    const int predicted = predict_t_enc(n_frames, m.subsampling_factor);
    return m.pos_emb_max_len >= 1 && predicted > m.pos_emb_max_len ? predicted : 0;
}

// Token ids index the embedding table, so an id of V or more, or a negative one, would read
// outside it. An empty list passes.
bool ids_in_range(const std::vector<int> & ids, int V) {
    for (int id : ids) {
        if (id < 0 || id >= V) return false;
    }
    return true;
}

}  // namespace

EncDecSession::~EncDecSession() {
    // The cache was allocated through the session's backends: it goes before them.
    kv.free();
    release_scratch();
}

int decoder_context(const ModelView & m, int session_n_ctx) {
    const int cap = m.dec_ctx > 0 ? m.dec_ctx : 1024;
    // A request outside 1 to cap is replaced by cap. With cap 1024, a request of 448 is kept,
    // while 0 and 4096 both give 1024.
    return session_n_ctx >= 1 && session_n_ctx <= cap ? session_n_ctx : cap;
}

// Upper limit on generated tokens: 12 for each second of audio when the frame duration is known,
// otherwise one per encoder frame. At 80 ms per frame, 1250 frames are 100 s and give 1200 tokens;
// 126 frames give 120, which the floor raises to 512.
int token_budget(const ModelView & m, int T, int cap, int prompt_len) {
    double b = static_cast<double>(T);
    if (m.ms_per_frame > 0.0) {
        b = m.ms_per_frame * static_cast<double>(T) / 1000.0 * 12.0;
    }
    int64_t budget = 0;
    if (b > 0.0) {
        // The range is checked while the value is still a double, because converting one that does
        // not fit the integer type is undefined.
        budget = b >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(b);
    }
    if (budget <= 512) budget = 512;
    // Applied after the floor, so the context has the last word: cap 448 and a prompt of 10 leave
    // 438 even though the floor asked for 512. A prompt longer than the cap ends at 0, not below.
    budget = std::min<int64_t>(budget, static_cast<int64_t>(cap) - prompt_len);
    return static_cast<int>(std::max<int64_t>(budget, 0));
}

uint32_t encoder_attention_type(int kv_precision) {
    if (kv_precision == 1) return GGML_TYPE_F32;
    if (kv_precision == 2) return GGML_TYPE_F16;
    return nn::kKvTypeAuto;
}

// Reads through the plan, so the view must have one.
bool cpu_class(const ModelView & m) {
    return vocrit::cpu_class(m.plan->primary_kind);
}

// Leaves the encoding on the host only, with the session's `enc_out` null, and adds the compute
// time to `encode_us`, which the caller has to zero beforehand.
vocrit_status encode_one_to_host(EncDecSession & s, const ModelView & m, const std::vector<float> & features,
                                 int n_frames, std::vector<float> & out, int & T_enc, int64_t & encode_us) {
    return encode(s, m, features, n_frames, out, T_enc, encode_us, false);
}

// One utterance from samples to text. Every stage depends on the one before, and `prompt_fn` is
// called only after the encoder has succeeded. A truncated or repetitive decode returns an error
// status but still leaves its text in the session.
vocrit_status run_single(EncDecSession & s, const ModelView & m, const float * samples, int n_samples,
                         const vocrit_run_params * params, const PromptFn & prompt_fn) {
    if (samples == nullptr || n_samples < 1 || m.plan == nullptr || m.plan->backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    debug::init();
    if (m.mel == nullptr) {
        return fail(
            VOCRIT_ERR_INVALID_ARG, "%s",
            pick(m, "canary run: model has no MelFrontend", "cohere run: model has no MelFrontend (load skipped?)"));
    }
    // 1. length: the Mel frames follow from the sample count, so audio past the position table
    // is refused before its features are computed
    const int predicted = encoder_frames_past_limit(m, m.mel->frames_out_for(static_cast<size_t>(n_samples)));
    if (predicted > 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s run: input too long " EM_DASH
                " %d encoder frames exceed the %d the model supports (~%.0f s max). "
                "See vocrit_capabilities.max_audio_ms.",
                m.tag, predicted, m.pos_emb_max_len, static_cast<double>(m.max_audio_ms) / 1000.0);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    // 2. features
    int64_t t0 = now_us();
    int n_mels = 0, frames = 0;
    const std::string who = std::string(m.tag) + " run";
    m.mel->too_short(who.c_str(), static_cast<size_t>(n_samples));  // the front-end refuses it below
    vocrit_status st = m.mel->compute(samples, static_cast<size_t>(n_samples), s.mel_buf, n_mels, frames, 0, 0);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s run: MelFrontend::compute failed (%s)", m.tag, vocrit_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    if (frames < 1) return VOCRIT_ERR_INVALID_ARG;
    // 3. encoder
    int T_enc = 0;
    int64_t enc_us = 0;
    st = encode(s, m, s.mel_buf, frames, s.enc_out_host, T_enc, enc_us, true);
    if (st != VOCRIT_OK) return st;
    s.encode_us = enc_us;

    // 4. prompt
    std::vector<int> prompt, prefix;
    // `prompt` is what the decoder is fed; `prefix` only goes in front of the generated tokens
    // when fill_fields builds the raw text.
    st = prompt_fn(prompt, prefix);
    if (st != VOCRIT_OK) return st;
    if (!ids_in_range(prompt, m.vocab)) {
        return fail(VOCRIT_ERR_INVALID_ARG, "%s run: a prompt token lies outside the vocabulary of %d", m.tag, m.vocab);
    }
    const int n = static_cast<int>(prompt.size());
    const int n_ctx = decoder_context(m, s.n_ctx);
    // A prompt that fills the context exactly is accepted. Its own pass still yields one token,
    // after which no step can follow and the result counts as truncated.
    if (n > n_ctx) {
        return fail(VOCRIT_ERR_INVALID_ARG,
                    "%s run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                    "transcript prefix or raise vocrit_session_params.n_ctx",
                    m.tag, n, n_ctx);
    }

    // 5. cache: a kept cache (also one a batch left) must hold the encoding and the prompt.
    if (s.kv.has_buffer() && s.kv.n_enc == T_enc && s.kv.n_ctx >= n) {
        // A kept cache needs the same number of encoder frames, because its cross tensors have
        // that shape, but it may be longer than the prompt needs. Its contents belong to earlier
        // audio, so the counts go back to zero and the cross part is marked as not ready.
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    } else {
        // The old cache is freed before the new one is made, so both never take up memory
        // together.
        s.kv.free();
        if (!kv_cache_init(s.kv, s.backends.front(), n_ctx, T_enc, m.dec_d_model, m.dec_n_layers, kv_type(s), m.tag,
                           pick(m, "", " (only F16/F32)"))) {
            if (is_canary(m)) {
                return fail(
                    VOCRIT_ERR_OUT_OF_MEMORY,
                    "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) " EM_DASH
                    " out of memory. Lower vocrit_session_params.n_ctx or shorten the audio.",
                    n_ctx, T_enc, m.dec_d_model, m.dec_n_layers);
            }
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "cohere run: KV cache allocation failed " EM_DASH
                        " out of memory. Lower vocrit_session_params.n_ctx or shorten the audio.");
        }
    }

    // 6. cross keys and values
    const int64_t t_dec = now_us();
    if (!reset_ctx(s, 4)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run: cross-KV compute context allocation failed " EM_DASH " out of memory.",
                         "cohere run: ggml_init for cross_kv failed " EM_DASH " out of memory."));
    }
    CrossKvGraph cg = build_cross_kv_graph(s.ctx, m.dec, s.kv, T_enc);
    if (cg.graph == nullptr) return fail(VOCRIT_ERR_GGUF_LOAD, "%s run: build_cross_kv_graph failed", m.tag);
    if (!alloc_graph(s, cg.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run: cross-KV graph allocation failed " EM_DASH " out of memory.",
                         "cohere run: cross_kv graph allocation failed " EM_DASH " out of memory."));
    }
    // The encoder's graph is gone by now, discarded by reset_ctx above, so its output comes from
    // the host copy.
    ggml_backend_tensor_set(cg.encoder_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    ggml_status gs = compute_graph(s.sched, cg.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        return fail(VOCRIT_ERR_BACKEND, "%s run: cross_kv compute failed (%d)", m.tag, static_cast<int>(gs));
    }
    // Set only after the computation has succeeded, so a failed run cannot leave stale cross keys
    // marked as usable.
    s.kv.cross_ready = 1;

    // 7. prompt pass
    if (!reset_ctx(s, 4)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run: decoder-prompt compute context allocation failed " EM_DASH " out of memory.",
                         "cohere run: ggml_init for decoder prompt failed " EM_DASH " out of memory."));
    }
    // While tensors are dumped the prompt graph is built without an argmax on the device, and the
    // first token is picked from the logits on the host further down.
    const bool device_argmax = !debug::enabled();
    DecoderGraph pg = build_decoder_graph_kv(s.ctx, m.dec, s.kv, n, 0, T_enc, device_argmax, s.dec_flash);
    if (pg.graph == nullptr || pg.logits == nullptr) {
        return fail(VOCRIT_ERR_GGUF_LOAD, "%s run: build_decoder_graph_kv (prompt) failed", m.tag);
    }
    if (!alloc_graph(s, pg.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run: decoder-prompt graph allocation failed " EM_DASH " out of memory.",
                         "cohere run: decoder prompt graph allocation failed " EM_DASH " out of memory."));
    }
    {
        std::vector<int32_t> ids(prompt.begin(), prompt.end()), pos(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(pg.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // Row q holds the query and column k the key. For n = 3 the rows are 0 -1e9 -1e9, 0 0 -1e9
        // and 0 0 0; added to the scores, the large negative value makes the softmax weight of
        // later tokens vanish. A prompt of one token has nothing later to hide.
        if (n >= 2 && pg.causal_mask != nullptr) {
            std::vector<float> mask(static_cast<size_t>(n) * static_cast<size_t>(n));
            for (int q = 0; q < n; ++q) {
                for (int k = 0; k < n; ++k) mask[static_cast<size_t>(q * n + k)] = k <= q ? 0.0f : -1e9f;
            }
            ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
    }
    gs = compute_graph(s.sched, pg.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        return fail(VOCRIT_ERR_BACKEND, "%s run: decoder prompt compute failed (%d)", m.tag, static_cast<int>(gs));
    }
    dump_taps(pg.taps);
    // Positions 0 to n - 1 are now cached, and the first decode step writes position n.
    s.kv.n_past = s.kv.n_kv = n;
    s.clear_result();

    // 8. decode
    const int budget = token_budget(m, T_enc, s.kv.n_ctx, n);
    DecodeState d;
    if (pg.argmax != nullptr) {
        int32_t id = 0;
        ggml_backend_tensor_get(pg.argmax, &id, 0, sizeof(id));
        d.last = id;
    } else {
        d.last = host_argmax(pg.logits, n);
    }
    // A first choice of the end token leaves the list empty: no step runs, no text is filled in,
    // and the run still succeeds.
    if (d.last != m.eos) d.tokens.push_back(d.last);

    const bool keep = params != nullptr && params->keep_special_tokens;
    // Shared by the normal end and by failures inside the decode loops, so tokens produced before
    // an abort or a failed step still become text. The time it records starts before the
    // cross-attention graph and includes the prompt pass.
    auto finish = [&](vocrit_status status) {
        s.decode_us = now_us() - t_dec;
        if (!d.tokens.empty()) {
            fill_fields(m, d.tokens, prefix, keep, s.raw_text, s.full_text, s.segments, s.timestamp_kind, s.has_result);
        }
        return status;
    };
    // The token budget is capped at the free positions, so this condition also means that the
    // loops start with a budget of at least 2, which their count from i = 2 relies on.
    if (s.kv.n_ctx - n >= 2 && d.last != m.eos) {
        // One step graph serves the whole decode. A graph per token only where tensors are
        // dumped (one step's own graph is dumped) and on CPU-class backends without the fused
        // attention, whose plain softmax over a wider window would sum in another order.
        const bool per_token =
            debug::enabled() || s.graph_per_token || (cpu_class(m) && !s.force_device_paths && !s.dec_flash);
        st = per_token ? loop_per_token(s, m, n, T_enc, budget, d) : loop_fixed(s, m, n, T_enc, budget, d);
        if (st != VOCRIT_OK) return finish(st);
    }
    // Reached with another token than the end token in all the remaining cases: budget spent,
    // cache full, or no room for a step at all. `warned` keeps a loop's own warning from being
    // repeated.
    if (d.last != m.eos && !s.stopped_by_repetition) {
        if (!s.truncated || !d.warned) {
            s.truncated = true;
            if (!d.warned) warn_truncated(m, static_cast<int>(d.tokens.size()), s.kv.n_ctx);
        }
        // Must come before `finish`, which builds the text from whatever `tokens` then holds.
        trim_repetition_at_budget_stop(d.tokens, pick(m, "canary run", "cohere run"), VOCRIT_LOG_WARN);
    }
    finish(VOCRIT_OK);
    // Repetition is reported ahead of truncation when both flags are set.
    if (s.stopped_by_repetition) return VOCRIT_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VOCRIT_ERR_OUTPUT_TRUNCATED;
    return VOCRIT_OK;
}

// Lock-step decoding is kept for several utterances on a device with fused attention. CPU-class
// backends go one by one unless device paths are forced, and so does a session that dumps tensors.
// debug::init runs first because the answer depends on debug::enabled.
bool batch_goes_serial(const EncDecSession & s, const ModelView & m, int n) {
    debug::init();
    if (n == 1) return true;
    if (cpu_class(m) && !s.force_device_paths) return true;
    return !s.dec_flash || debug::enabled();
}

// Decodes several utterances that share one prompt. A bad utterance is marked inactive and the
// others go on; the returned status speaks for the batch as a whole. Results are appended in input
// order, one per utterance, and only at the end, so a call that fails early appends none.
vocrit_status run_batched(EncDecSession & s, const ModelView & m, const float * const * samples, const int * counts,
                          int n, const vocrit_run_params * params, const std::vector<int> & prompt) {
    const int n_prompt = static_cast<int>(prompt.size());
    const int n_ctx = decoder_context(m, s.n_ctx);
    const int D = m.dec_d_model;
    const bool keep = params != nullptr && params->keep_special_tokens;

    // 1. features in parallel
    const int64_t t_mel = now_us();
    // One char per utterance and not a vector of bool, whose elements share bytes: the workers
    // below write neighbouring entries at the same time.
    std::vector<char> active(static_cast<size_t>(n), 0);
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0);
    // The starting value stays with utterances that have no samples or whose features or encoding
    // fail; only a too long one gets a status of its own.
    std::vector<int32_t> status(static_cast<size_t>(n), VOCRIT_ERR_INVALID_ARG);
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each worker writes only the entries of its own index, so no lock is needed. A failure is
    // recorded by leaving `active` at 0.
    parallel_for_all(n, threads, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[i] == nullptr || counts[i] <= 0) return true;
        // Too long for the position table: refused below without features.
        const int expected = m.mel->frames_out_for(static_cast<size_t>(counts[i]));
        if (encoder_frames_past_limit(m, expected) > 0) {
            // Marked active without features, so that the loop below meets it in input order and
            // logs the refusal there, outside the worker threads.
            frames[k] = expected;
            active[k] = 1;
            return true;
        }
        int mels = 0, T = 0;
        if (m.mel->compute(samples[i], static_cast<size_t>(counts[i]), feats[k], mels, T, 1, 0) == VOCRIT_OK &&
            T >= 1) {
            frames[k] = T;
            active[k] = 1;
        }
        return true;
    });
    const int64_t mel_us = now_us() - t_mel;

    // 2. encoders, one after another
    std::vector<std::vector<float>> enc(static_cast<size_t>(n));
    std::vector<int> t_enc(static_cast<size_t>(n), 0);
    int64_t enc_us = 0;
    int T_max = 0;
    // The encoders take turns because they share the session's context and scheduler. An abort is
    // noticed between two utterances.
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        if (!active[k]) continue;
        const int predicted = encoder_frames_past_limit(m, frames[k]);
        if (predicted > 0) {
            log_msg(VOCRIT_LOG_ERROR,
                    "%s run_batch: utterance %d too long " EM_DASH
                    " %d encoder frames exceed the %d the model "
                    "supports (~%.0f s max). See vocrit_capabilities.max_audio_ms.",
                    m.tag, i, predicted, m.pos_emb_max_len, static_cast<double>(m.max_audio_ms) / 1000.0);
            status[k] = VOCRIT_ERR_AUDIO_TOO_LONG;
            active[k] = 0;
            continue;
        }
        int T = 0;
        // An encoder failure takes this utterance out and the batch goes on with the rest.
        if (encode_one_to_host(s, m, feats[k], frames[k], enc[k], T, enc_us) != VOCRIT_OK || T < 1) {
            active[k] = 0;
            continue;
        }
        t_enc[k] = T;
        // The longest encoding sets the frame dimension of the shared cache. Shorter ones are
        // padded to it and masked, so one long utterance raises the memory use of all.
        T_max = std::max(T_max, T);
    }
    // No utterance was encoded, so there is nothing to decode. The call still succeeds, because
    // each entry carries its own error.
    if (T_max < 1) {
        for (int i = 0; i < n; ++i) {
            vocrit_session::ResultSet r;
            r.status = status[static_cast<size_t>(i)];
            s.batch_results.push_back(r);
        }
        return VOCRIT_OK;
    }

    // 3. budget, cache
    const int budget = token_budget(m, T_max, n_ctx, n_prompt);
    // Rounding up lets batches of similar need ask for the same capacity: 1100 and 1900 positions
    // both give 2048 when the context allows it.
    const int kv_cap = pow2_window(static_cast<int64_t>(n_prompt) + budget, n_ctx);
    KvCache & kv = s.kv;
    if (!kv.reuse_for_batch(n, T_max, kv_cap)) {
        if (!kv_cache_init_batched(kv, s.backends.front(), kv_cap, T_max, D, m.dec_n_layers, n, kv_type(s), m.tag,
                                   pick(m, "", " (only F16/F32)"))) {
            if (is_canary(m)) {
                return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                            "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                            "layers x %d batch) " EM_DASH " out of memory.",
                            kv_cap, T_max, D, m.dec_n_layers, n);
            }
            return fail(VOCRIT_ERR_OUT_OF_MEMORY,
                        "cohere run_batch: batched KV cache allocation failed " EM_DASH " out of memory.");
        }
    }

    // 4. cross keys and values of every utterance
    const int64_t t_dec = now_us();
    if (!reset_ctx(s, 8)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run_batch: cross-KV compute context allocation failed " EM_DASH " out of memory.",
                         "cohere run_batch: ggml_init for cross_kv failed " EM_DASH " out of memory."));
    }
    CrossKvGraph cg = build_cross_kv_graph_batched(s.ctx, m.dec, kv, T_max, n);
    if (cg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc_graph(s, cg.graph)) {
        return fail(VOCRIT_ERR_OUT_OF_MEMORY, "%s",
                    pick(m, "canary run_batch: cross-KV graph allocation failed " EM_DASH " out of memory.",
                         "cohere run_batch: cross_kv graph allocation failed " EM_DASH " out of memory."));
    }
    {
        // The encodings differ in length while the batched graph takes T_max frames for each, so
        // they are first gathered into one block of that shape.
        const std::vector<float> block = nn::batched_encoder_input(enc, active, T_max, D);
        ggml_backend_tensor_set(cg.encoder_out, block.data(), 0, block.size() * sizeof(float));
    }
    if (compute_graph(s.sched, cg.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
        return VOCRIT_ERR_BACKEND;
    }
    kv.cross_ready = 1;

    // 5. cross mask: each sequence sees its own frames (an inactive one its first)
    const std::vector<ggml_fp16_t> cross_mask = nn::batched_cross_mask(active, t_enc, T_max);

    // 6. lock-step decode
    const int initial = nn::first_step_window(kv_cap);
    // Called by the step loop with the capacity it wants, which lets decoding start with a small
    // window and move to a larger one up to `kv_cap`. Each call discards the step graph before it,
    // so `io` is bound anew. What the cache holds is not touched.
    const EncDecStepBuilder build = [&](int capacity, EncDecStepIO & io) -> vocrit_status {
        if (!reset_ctx(s, 16)) return VOCRIT_ERR_OUT_OF_MEMORY;
        StepGraph g = build_step_graph_batched(s.ctx, m.dec, kv, capacity, T_max, n, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if (!alloc_graph(s, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
        nn::bind_batched_step(g, cross_mask, io);
        return VOCRIT_OK;
    };
    // Gives the step loop a way to ask the session for an abort, and the address of the flag that
    // records one.
    AbortHook hook;
    hook.requested = [&s]() { return s.abort_requested(); };
    hook.aborted = &s.aborted;
    std::vector<std::vector<int>> lists(static_cast<size_t>(n));
    std::vector<char> reasons;
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    const vocrit_status st = run_batched_encdec_step_loop(hook, s.sched, &s.cpu_threads, build, prompt, n_prompt, initial, budget,
                                                          kv_cap, m.eos, n, active, lists, nullptr, &reasons);
    if (st != VOCRIT_OK) return st;
    const int64_t dec_us = now_us() - t_dec;

    // 7. results
    int n_active = 0;
    for (char a : active) n_active += a ? 1 : 0;
    // Stage times are measured for the batch and split evenly: 300000 us of decoding over three
    // active utterances shows as 100000 us each. The lower bound of 1 prevents a division by zero.
    const int64_t share = std::max(1, n_active);
    const std::vector<int> no_prefix;
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        vocrit_session::ResultSet r;
        if (!active[k]) {
            r.status = status[k];
            s.batch_results.push_back(r);
            continue;
        }
        // With no tokens a canary result stays unfilled, while the other family gets an empty text
        // in one segment and counts as having a result.
        if (!lists[k].empty() || !is_canary(m)) {
            fill_fields(m, lists[k], no_prefix, keep, r.raw_text, r.full_text, r.segments, r.timestamp_kind,
                        r.has_result);
        }
        // An index past the end of `reasons` counts as a normal end.
        const char reason = k < reasons.size() ? reasons[k] : 0;
        // Any early stop marks the session, a repetition included; the exact cause is found only
        // in the utterance's own status.
        if (reason != 0) s.truncated = true;
        r.status = reason == 1 ? VOCRIT_ERR_OUTPUT_TRUNCATED : reason == 2 ? VOCRIT_ERR_OUTPUT_REPETITION : VOCRIT_OK;
        r.mel_us = mel_us / share;
        r.encode_us = enc_us / share;
        r.decode_us = dec_us / share;
        s.batch_results.push_back(r);
    }
    if (env::flag("VOCRIT_PERF_DEBUG")) {
        log_msg(VOCRIT_LOG_DEBUG,
                "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                m.tag, n, T_max, kv_cap, n_prompt, static_cast<double>(mel_us) / 1000.0,
                static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
    }
    // Success here means that the batch ran; single utterances may still carry an error in their
    // result.
    return VOCRIT_OK;
}

}  // namespace vocrit::enc_dec
