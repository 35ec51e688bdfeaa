// The offline run of one utterance of any length: one log-Mel spectrogram walked in windows
// of W frames; per window the encoder, a decoder prompt, decoding over a temperature ladder
// until the output passes the quality gates, timed segments cut at timestamp tokens, and the
// window start moved to where the last complete segment ended.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/decode.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/logit_sums.h"
#include "arch/whisper/whisper.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"
#include "text/spaces.h"

namespace vocrit::whisper {

namespace {

constexpr size_t k_mib = size_t{1} << 20;
// Cap on the decoding steps of one attempt. The token that would start step 256 is not stored, so
// an attempt keeps at most 256 tokens even when end-of-text is not reached.
constexpr int k_max_steps = 256;
// Added to an attention score before the softmax, this makes the weight exp(-1e9), which is 0 in
// floating point, while the mask itself stays finite. The step graph's half-precision mask uses
// -infinity instead, because -1e9 lies outside the range of that type.
constexpr float k_mask_off = -1e9f;
// Highest id that decode_attempt copies into Attempt::text. Higher ids still go to
// Attempt::tokens, where the timestamp rules and the segment cutter need them.
constexpr int k_last_text_id = 50256;
// Scores of one window's encoder attention (positions squared, per head) up to which the CPU
// takes the plain products and softmax: over 1500 positions they run a sixth to a fifth faster
// than the fused kernel's row-by-row loop, once per 30 s window, for every whisper size up to
// 20 heads (at most 180 MB of scratch).
constexpr int64_t k_encoder_plain_scores = int64_t{48} << 20;

// The byte count is the smaller of the two sizes, so neither the tensor nor the vector is overrun.
// A vector shorter than the tensor leaves the tensor's tail unwritten, so callers size their data
// to the tensor.
void upload_f32(ggml_tensor * t, const std::vector<float> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

void upload_i32(ggml_tensor * t, const std::vector<int32_t> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(int32_t)));
}

// rows x width: 0 where the query may attend (column c <= row r + offset and c < limit), else -1e9.
std::vector<float> causal_rows(int rows, int64_t width, int offset, int limit) {
    // Starts with everything masked and then opens positions, so padding columns from `limit` on
    // need no handling of their own. With 3 rows, width 4, offset 0 and limit 3, row 0 opens
    // column 0, row 2 opens columns 0 to 2, and column 3 stays at -1e9. A single step at position
    // p passes offset p and limit p + 1 and opens columns 0 to p.
    std::vector<float> m(static_cast<size_t>(rows) * static_cast<size_t>(width), k_mask_off);
    for (int r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < width; ++c) {
            if (c <= r + offset && c < limit) m[static_cast<size_t>(r) * width + c] = 0.0f;
        }
    }
    return m;
}

// Mask over encoder positions, one row per decoder query: the first t_enc columns are open and any
// columns the graph padded the width with stay masked. The rows are identical, since a query may
// look at the whole window regardless of its own position.
std::vector<float> cross_rows(int rows, int64_t width, int t_enc) {
    std::vector<float> m(static_cast<size_t>(rows) * static_cast<size_t>(width), k_mask_off);
    for (int r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < width && c < t_enc; ++c) m[static_cast<size_t>(r) * width + c] = 0.0f;
    }
    return m;
}

// The scheduler has to be reset before it takes another graph. After that the previous graph's
// inputs and outputs no longer own their memory, so results must be read out, or copied into a
// session-owned tensor, before the next call. Inputs are uploaded after this call, as they have no
// memory before it.
vocrit_status alloc(WhisperSession * s, ggml_cgraph * g) {
    ggml_backend_sched_reset(s->sched);
    return vocrit::alloc_graph(s->sched, g) ? VOCRIT_OK : VOCRIT_ERR_OUT_OF_MEMORY;
}

vocrit_status compute(WhisperSession * s, ggml_cgraph * g) {
    return compute_graph(s->sched, g, &s->cpu_threads) == GGML_STATUS_SUCCESS ? VOCRIT_OK : VOCRIT_ERR_BACKEND;
}

// Everything one run derives and carries from window to window.
struct Run {
    WhisperSession * s;
    WhisperModel * m;
    // A reference into the model, so a Run must not outlive the model or the session it was made
    // from.
    const WhisperHParams & hp;
    vocrit_whisper_run_ext ext;
    // This and the sizes and ids below come from the model's hyperparameters and tokenizer at the
    // start of whisper_run. The helpers assume they are set and do not check them again.
    int W = 0;
    int n_mels = 0;
    int n_ctx = 0;
    int V = 0;
    int E = 0;
    // The first timestamp id, one above the no-timestamps token; the ids from here up to V are
    // timestamps. With a no-timestamps id of 50363 and a vocabulary of 51865 that is 50364 to
    // 51864, or 1501 values.
    int T0 = 0;
    // Id of the token that opens a block of earlier context; negative when the model has none, in
    // which case window_prompt adds no context at all.
    int P = -1;
    bool multilingual = false;
    bool timestamps_on = false;
    // Stays -1 until the request names a language or detect_language picks one in the first
    // window; later windows then reuse it.
    int lang_token = -1;
    int task_token = -1;
    int max_prompt = 0;
    int max_initial_index = -1;
    std::vector<float> temperatures;
    std::vector<int> prefix_ids;
    std::vector<int> prompt_first;
    // The caller's prompt is fitted twice, because the first window also carries the prefix and so
    // has less budget for it.
    std::vector<int> prompt_later;
    // Token lists of the segments produced so far, oldest first. With prompt_condition 0 the
    // caller's prompt is the first entry, so it ages out of the tail like ordinary text.
    std::vector<std::vector<int>> history;
    // Whether the next window may see the history. It is decided again after each window from the
    // temperature of the attempt that stood, and the history keeps growing while it is off.
    bool conditioning = false;
    std::vector<int> text_ids;
    std::vector<int> all_ids;
    // One row of V values, overwritten by each pass. choose applies suppression and the timestamp
    // rules to this same row before picking from it, so anything needing the raw logits has to
    // read them separately.
    std::vector<float> step_logits;
    // One generator for the whole run: windows and attempts draw from it in turn, so with a fixed
    // seed the output of a later window also depends on how many draws came before it.
    std::mt19937 rng;
    int64_t decode_start = 0;
    bool encoded_first = false;

    Run(WhisperSession * s_, WhisperModel * m_) : s(s_), m(m_), hp(m_->hparams) {}
};

// Turns the caller's parameters into the timestamp switch, task token and language token. Null
// params mean task 0 and no language; an unset language is not an error here, since lang_token
// stays -1 and the first window's audio decides it.
vocrit_status resolve_request(Run & r, const vocrit_run_params * params) {
    const int mode = params != nullptr ? params->timestamps : 0;
    const bool has_prefix = params != nullptr && params->prefix != nullptr && trimmed(params->prefix) != "";
    if (mode >= VOCRIT_TIMESTAMPS_WORD) return VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS;
    // In auto mode a prefix turns timestamps off; asking for segment timestamps explicitly keeps
    // them on even with a prefix. A prefix of white space alone counts as none.
    r.timestamps_on = mode == VOCRIT_TIMESTAMPS_SEGMENT || (mode == VOCRIT_TIMESTAMPS_AUTO && !has_prefix);
    const int task = params != nullptr ? params->task : 0;
    if (r.multilingual) {
        r.task_token = task == 1 ? r.hp.translate_token_id : r.hp.asr_token_id;
        if (r.task_token < 0) return VOCRIT_ERR_GGUF_LOAD;
    } else if (task == 1) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const char * lang = params != nullptr ? params->language : nullptr;
    if (lang != nullptr && lang[0] != '\0') {
        if (!r.multilingual) {
            // "en" is accepted without setting a language token, because window_prompt puts
            // language and task tokens into the prompt for multilingual models only.
            if (std::string(lang) != "en") {
                log_msg(VOCRIT_LOG_ERROR,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
                return VOCRIT_ERR_INVALID_ARG;
            }
        } else {
            const auto & codes = r.m->lang_codes;
            const auto it = std::find(codes.begin(), codes.end(), std::string(lang));
            // Codes and token ids are parallel tables joined by index. The size test guards
            // against an id table shorter than the code table, where a known code would index past
            // the end.
            const size_t i = static_cast<size_t>(it - codes.begin());
            if (it == codes.end() || i >= r.m->lang_token_ids.size()) {
                log_msg(VOCRIT_LOG_ERROR,
                        "whisper run: language '%s' not in model's language table — cannot build decoder prompt", lang);
                return VOCRIT_ERR_INVALID_ARG;
            }
            r.lang_token = r.m->lang_token_ids[i];
        }
    }
    return VOCRIT_OK;
}

// The caller's prompt as ids: the extension's tokens (their tail within the budget) or its text.
vocrit_status prompt_source(Run & r, std::vector<int> & out) {
    out.clear();
    const vocrit_whisper_run_ext & e = r.ext;
    if (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) {
        // window_prompt puts this token in front itself, so a caller's copy would appear twice.
        if (r.P >= 0 && e.prompt_tokens[0] == r.P) {
            log_msg(VOCRIT_LOG_ERROR,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See vocrit_whisper_run_ext docs.",
                    r.P);
            return VOCRIT_ERR_INVALID_ARG;
        }
        // Only the tail the budget keeps is read; every id is looked up as an embedding row.
        const uint64_t keep = std::min<uint64_t>(e.n_prompt_tokens, static_cast<uint64_t>(std::max(r.max_prompt, 0)));
        // With 300 caller tokens and a budget of 223 the loop starts at index 77, so ids before
        // that are neither kept nor checked against the vocabulary.
        for (uint64_t i = e.n_prompt_tokens - keep; i < e.n_prompt_tokens; ++i) {
            const int id = e.prompt_tokens[i];
            if (id < 0 || id >= r.V) {
                log_msg(VOCRIT_LOG_ERROR, "whisper run: prompt_tokens[%llu] = %d lies outside the vocabulary [0, %d)",
                        static_cast<unsigned long long>(i), id, r.V);
                return VOCRIT_ERR_INVALID_ARG;
            }
            out.push_back(id);
        }
        return VOCRIT_OK;
    }
    if (e.initial_prompt == nullptr) return VOCRIT_OK;
    std::string text = trimmed(e.initial_prompt);
    if (text.empty()) return VOCRIT_OK;
    // The leading space makes the first word encode the way a word in the middle of running text
    // does, which is the form the decoder's history has.
    text = " " + text;
    // Looks for special tokens spelled out in the text, before the tokenizer sees it, so that the
    // message can quote the spelling. A bracketed piece unknown to the tokenizer passes as plain
    // text, and an unclosed "<|" ends the scan. Ids at or above end-of-text are refused.
    for (size_t at = text.find("<|"); at != std::string::npos;) {
        const size_t end = text.find("|>", at + 2);
        if (end == std::string::npos) break;
        const std::string piece = text.substr(at, end + 2 - at);
        const int id = r.m->tok.find(piece);
        if (id >= 0 && id >= r.E) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                    piece.c_str(), id);
            return VOCRIT_ERR_INVALID_ARG;
        }
        at = text.find("<|", end + 2);
    }
    if (r.m->tok.encode(text, out) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Second guard, on the encoded ids themselves: no id from end-of-text upward may enter the
    // prompt, whichever way the tokenizer arrived at it.
    for (int id : out) {
        if (id >= r.E) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    return VOCRIT_OK;
}

// Produces the caller's prompt within `budget` tokens. The general prompt or vocabulary of the run
// parameters takes precedence over `source`, the ids from the whisper extension; the two are not
// merged.
vocrit_status fit_prompt(Run & r, const vocrit_run_params * params, const std::vector<int> & source, int budget,
                         std::vector<int> & out) {
    const bool generic = params != nullptr && (params->n_vocabulary > 0 || (params->prompt != nullptr && params->prompt[0] != '\0'));
    if (generic) {
        if (r.P < 0) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return VOCRIT_ERR_GGUF_LOAD;
        }
        return whisper_generic_prompt_ids(*r.m, params, budget, r.E, out);
    }
    // The tail is kept, being the part closest to the speech to come. A prefix longer than the
    // budget makes `budget` negative, which counts as 0 and gives an empty prompt.
    const size_t keep = std::min(source.size(), static_cast<size_t>(std::max(budget, 0)));
    out.assign(source.end() - static_cast<long>(keep), source.end());
    return VOCRIT_OK;
}

// Runs the decoder on the start token alone, without the KV cache, and takes the language whose
// token has the largest logit. Must run after the encoder has filled enc_out and before
// window_prompt, which puts the language token into the prompt.
vocrit_status detect_language(Run & r, int t_enc) {
    WhisperSession * s = r.s;
    const int D = r.hp.dec_d_model;
    s->enc_out_host.resize(static_cast<size_t>(D) * static_cast<size_t>(t_enc));
    // The prefill graph takes the encoder output as an input to be uploaded, not as the session's
    // tensor, so it goes through host memory once. This has to be read before the new graph is
    // allocated and filled.
    ggml_backend_tensor_get(s->enc_out.tensor, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
    if (ensure_compute_ctx(*s, 16 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const WhisperDecoderGraph g = build_decoder_prefill_graph(s->ctx, r.m->weights, r.hp, 1, t_enc, s->flash_attn_dec,
                                                              cpu_class(r.m->plan.primary_kind));
    if (g.graph == nullptr || g.logits_raw == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (alloc(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    upload_i32(g.token_ids, {r.hp.decoder_start_token_id});
    upload_f32(g.encoder_out, s->enc_out_host);
    if (g.causal_mask != nullptr) upload_f32(g.causal_mask, {0.0f});
    if (compute(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    std::vector<float> row(static_cast<size_t>(r.V));
    ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
    // An index into the language tables, not a token id, because the same index also gives the
    // language code. Ids outside the vocabulary are passed over, and on equal logits the earlier
    // entry wins. If none is usable, lang_token stays negative and whisper_run reports the
    // failure.
    int best = -1;
    for (size_t i = 0; i < r.m->lang_token_ids.size(); ++i) {
        const int id = r.m->lang_token_ids[i];
        if (id < 0 || id >= r.V) continue;
        if (best < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(r.m->lang_token_ids[static_cast<size_t>(best)])]) {
            best = static_cast<int>(i);
        }
    }
    if (best >= 0) {
        r.lang_token = r.m->lang_token_ids[static_cast<size_t>(best)];
        if (static_cast<size_t>(best) < r.m->lang_codes.size()) s->detected_language = r.m->lang_codes[static_cast<size_t>(best)];
    }
    return VOCRIT_OK;
}

// The decoder prompt of a window; `context_len` receives the length before the start token.
vocrit_status window_prompt(Run & r, bool first, std::vector<int> & prompt, int & context_len) {
    const std::vector<int> & prompt_w = first ? r.prompt_first : r.prompt_later;
    const int cond = r.ext.prompt_condition;
    std::vector<int> tail;  // after the context
    // The part of the prompt that must not be cut: start token, language, task, the no-timestamps
    // token when timestamps are off, and in the first window the prefix. It is built first so that
    // its length is known when the history is trimmed.
    tail.push_back(r.hp.decoder_start_token_id);
    if (r.multilingual) {
        tail.push_back(r.lang_token);
        tail.push_back(r.task_token);
    }
    if (!r.timestamps_on) tail.push_back(r.hp.no_timestamps_token_id);
    if (first) tail.insert(tail.end(), r.prefix_ids.begin(), r.prefix_ids.end());

    prompt.clear();
    if (r.conditioning && !r.history.empty() && r.P >= 0) {
        prompt.push_back(r.P);
        if (cond == 1) prompt.insert(prompt.end(), prompt_w.begin(), prompt_w.end());
        std::vector<int> hist;
        for (const auto & entry : r.history) {
            size_t n = entry.size();
            // When a segment's last token follows a timestamp, that last token is left out. An
            // entry ending in two timestamps, say text, t1, t2, thus enters the context closed by
            // t1 alone. Entries of fewer than three tokens go in whole.
            if (n >= 3 && entry[n - 2] >= r.T0 && entry[n - 2] < r.V) --n;
            hist.insert(hist.end(), entry.begin(), entry.begin() + static_cast<long>(n));
        }
        // The history gives way to the rest of the prompt: it is cut so that the prompt stays
        // inside the decoder context (a prompt too long on its own is still refused below).
        const long long room = static_cast<long long>(r.n_ctx) - 1 - static_cast<long long>(prompt.size()) -
                               static_cast<long long>(tail.size());
        // The newest tokens are kept. With a context of 448, one token already in the prompt and a
        // tail of 4, room is 448 - 1 - 1 - 4 = 442, so the default budget of 223 is the tighter
        // bound. If room is negative, no history is used and the length test below decides.
        const long long keep = std::max(0LL, std::min<long long>({static_cast<long long>(hist.size()), r.max_prompt, room}));
        prompt.insert(prompt.end(), hist.end() - keep, hist.end());
    } else if (!prompt_w.empty() && r.P >= 0 && (first || cond == 1)) {
        prompt.push_back(r.P);
        prompt.insert(prompt.end(), prompt_w.begin(), prompt_w.end());
    }
    // Also the row index of the start token, which decode_attempt uses to read the no-speech
    // figure.
    context_len = static_cast<int>(prompt.size());
    prompt.insert(prompt.end(), tail.begin(), tail.end());
    // At least one position must be left for generated tokens, so a prompt exactly as long as the
    // context is refused too.
    if (static_cast<long long>(prompt.size()) >= r.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                static_cast<int>(prompt.size()), static_cast<long long>(r.n_ctx));
        return VOCRIT_ERR_INVALID_ARG;
    }
    return VOCRIT_OK;
}

// Prepares the KV cache for the window just encoded. The memory is reused while its shape matches,
// but the cross-attention keys and values are computed anew on each call, because they derive from
// this window's encoder output. The attempts at different temperatures then share them.
vocrit_status ensure_cache(Run & r, int t_enc) {
    WhisperKvCache & kv = r.s->kv;
    if (kv.ctx == nullptr || kv.n_batch != 1 || kv.n_ctx != r.n_ctx || kv.n_cross != t_enc) {
        kv.free();
        if (!kv_cache_init(kv, r.s->backends.front(), r.n_ctx, t_enc, r.hp.dec_d_model, r.hp.dec_n_layers,
                           kv_cache_type(*r.m, r.s->kv_precision))) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: KV cache init failed");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    WhisperSession * s = r.s;
    int64_t t_mark = now_us();
    if (ensure_compute_ctx(*s, 8 * k_mib) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const WhisperDecoderGraph g = build_cross_kv_graph(s->ctx, r.m->weights, r.hp, kv, s->enc_out.tensor, t_enc);
    if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    s->perf.cross_build.add(now_us() - t_mark);
    t_mark = now_us();
    if (alloc(s, g.graph) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    s->perf.cross_alloc.add(now_us() - t_mark);
    t_mark = now_us();
    const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    s->perf.cross_compute.add(now_us() - t_mark);
    kv.cross_ready = true;
    return VOCRIT_OK;
}

// Host work on one position: suppression, timestamp rules, the choice and its
// log-probability, each timed into its counter (prompt or step group).
int choose(Run & r, const std::vector<int> & tokens, bool first, float temperature, float & logprob,
           PerfCounter & total, PerfCounter & suppress, PerfCounter & ts, PerfCounter & sample, PerfCounter & lp) {
    const int64_t t0 = now_us();
    // The order matters: suppression and the timestamp rules mask the row before a token is
    // chosen, and the log-probability is taken from the masked row. `tokens` must hold the tokens
    // chosen before this position, without the one being picked.
    apply_suppress_lists(r.step_logits, r.hp.suppress_tokens, r.hp.begin_suppress_tokens, first);
    const int64_t t1 = now_us();
    suppress.add(t1 - t0);
    apply_whisper_timestamp_rules(r.step_logits, tokens, r.timestamps_on, r.hp.no_timestamps_token_id, r.T0, r.V, r.E,
                                  r.max_initial_index);
    const int64_t t2 = now_us();
    ts.add(t2 - t1);
    int tok = 0;
    // At temperature 0 the choice is the largest logit and its log-probability comes from the same
    // call, so that time is counted under sampling. Otherwise the token is drawn with the run's
    // generator and its log-probability is computed afterwards at the same temperature.
    if (temperature <= 0.0f) {
        tok = sample_argmax_and_logprob(r.step_logits, &logprob);
        sample.add(now_us() - t2);
    } else {
        tok = sample_from_logits(r.step_logits, temperature, r.rng, &r.s->sample_scratch);
        const int64_t t3 = now_us();
        sample.add(t3 - t2);
        logprob = logprob_of_token_hf(r.step_logits, tok, temperature);
        lp.add(now_us() - t3);
    }
    total.add(now_us() - t0);
    return tok;
}

// Outcome of one pass over the temperature ladder. `tokens` holds the generated ids, timestamps
// included but not the closing end-of-text; `text` is the subset that is decoded into the
// transcript. `index` is the rung of the ladder.
struct Attempt {
    std::vector<int> tokens;
    std::vector<int> text;
    float temperature = 0.0f;
    float ratio = 0.0f;
    float avg_logprob = 0.0f;
    int index = 0;
};

// One attempt at temperature t: 0, 13 on abort, or an error status.
vocrit_status decode_attempt(Run & r, const std::vector<int> & prompt, int context_len, int t_enc, float t, bool first_try,
                             bool dump_decoder, float & no_speech, Attempt & out, bool & ended_at_eot) {
    WhisperSession * s = r.s;
    WhisperModel * m = r.m;
    WhisperKvCache & kv = s->kv;
    // Resetting the fill counts is enough to start over: a retry runs the same prompt from
    // position 0 and overwrites the self-attention entries, while the cross-attention entries of
    // the window stay valid.
    kv.n_filled = kv.n_filled_mirror = 0;
    out.tokens.clear();
    out.text.clear();
    out.tokens.reserve(128);
    out.text.reserve(64);
    ended_at_eot = false;

    WhisperPerf & perf = s->perf;
    const int n = static_cast<int>(prompt.size());
    const int pad = kv_pad_self_attn(m->plan.primary_kind, s->flash_attn_dec);
    int64_t t_mark = now_us();
    if (ensure_compute_ctx(*s, 16 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    // The run reads the raw logits only; their log-softmax is computed for the dump alone. It
    // reads two rows of them at most, the last position's and, on the first try, the start
    // token's for the no-speech figure: without dumps the head runs on those rows alone.
    std::vector<int32_t> head_rows;
    // On a first try with a 4-token prompt and no context, the head rows are {0, 3}: the start
    // token's logits come back as row 0 and the last position's as row 1. A retry asks for {3}
    // alone and finds it in row 0. If the start token is itself the last token, one row serves
    // both. With dumps the list is empty and rows are indexed by prompt position.
    if (!dump_decoder) {
        if (first_try && context_len < n - 1) head_rows.push_back(context_len);
        head_rows.push_back(n - 1);
    }
    const size_t lead_row = head_rows.empty() ? static_cast<size_t>(n - 1) : head_rows.size() - 1;
    const size_t start_row = head_rows.empty() ? static_cast<size_t>(context_len) : 0;
    // The prompt's cross-attention in the plain few-query form on the CPU (its outer product is
    // not on every backend).
    const WhisperDecoderGraph g =
        build_decoder_graph_kv(s->ctx, m->weights, r.hp, kv, n, 0, t_enc, pad, !dump_decoder, s->flash_attn_dec,
                               static_cast<int>(head_rows.size()), backend_name_is_cpu(m->backend_name.c_str()));
    if (g.graph == nullptr || g.logits_raw == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    perf.prompt_build.add(now_us() - t_mark);
    t_mark = now_us();
    if (alloc(s, g.graph) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    upload_i32(g.token_ids, std::vector<int32_t>(prompt.begin(), prompt.end()));
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    upload_i32(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
    if (g.causal_mask != nullptr) upload_f32(g.causal_mask, causal_rows(n, g.causal_mask->ne[0], 0, n));
    if (g.cross_mask != nullptr) upload_f32(g.cross_mask, cross_rows(n, g.cross_mask->ne[0], t_enc));
    if (g.head_rows != nullptr) upload_i32(g.head_rows, head_rows);
    perf.prompt_alloc.add(now_us() - t_mark);
    t_mark = now_us();
    if (compute(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    perf.prompt_compute.add(now_us() - t_mark);
    // Set after the compute succeeded, since the prompt's keys and values exist in the cache from
    // here on. The steps continue at position n.
    kv.n_filled = kv.n_filled_mirror = n;
    if (dump_decoder) {
        char name[64];
        char stage[64];
        debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
        debug::dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
            debug::dump_tensor(name, g.block_outs[i], stage);
        }
        debug::dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        debug::dump_tensor("dec.logits", g.logits, "decoder.logits");
    }

    const size_t V = static_cast<size_t>(r.V);
    if (first_try) {
        no_speech = 0.0f;
        // The no-speech token sits directly below the no-timestamps token. The range test that
        // follows keeps k within [0, V).
        const int k = r.hp.no_timestamps_token_id - 1;
        if (r.hp.no_timestamps_token_id >= 1 && r.hp.no_timestamps_token_id <= r.V) {
            std::vector<float> row(V);
            t_mark = now_us();
            // A separate row, taken from the raw logits before choose masks anything. It is
            // measured on the first try only, and later attempts of the window are judged by the
            // same figure, as the start token's logits do not depend on the temperature.
            ggml_backend_tensor_get(g.logits_raw, row.data(), start_row * V * sizeof(float), V * sizeof(float));
            perf.prompt_tget.add(now_us() - t_mark);
            no_speech = softmax_prob(row.data(), V, static_cast<size_t>(k));
        }
    }
    t_mark = now_us();
    ggml_backend_tensor_get(g.logits_raw, r.step_logits.data(), lead_row * V * sizeof(float), V * sizeof(float));
    perf.prompt_tget.add(now_us() - t_mark);
    float lp = 0.0f;
    int tok = choose(r, out.tokens, true, t, lp, perf.prompt_cpu, perf.prompt_suppress, perf.prompt_ts,
                     perf.prompt_sample, perf.prompt_logprob);
    double sum = lp;
    int count = 1;

    // The one-token graph is built and allocated once per attempt and every step only changes
    // its inputs, on every backend: rebuilding it per step costs more host time than a step's
    // compute on the CPU. Runs with tensor dumps rebuild it per step, so that one step's own
    // graph can be dumped; its attention then reads exactly the positions filled so far, and
    // the step graph's mask hides the others, which the fused attention skips, so both give
    // the same logits.
    const bool step_graph = !s->rebuild_each_step && !debug::enabled();
    WhisperStepGraph sg;
    std::vector<ggml_fp16_t> self_mask;
    std::vector<float> step_cross_mask;
    int K = 0;
    if (step_graph) {
        // Number of cache positions the step graph attends over: a power of two from 256 up with
        // room for the prompt and 256 steps, capped at the decoder context. A 4-token prompt needs
        // 260, so K becomes 512, and then 448 when the context is 448.
        K = 256;
        while (K < n + 256) K *= 2;
        K = std::min(K, r.n_ctx);
        if (ensure_compute_ctx(*s, 8 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
        sg = build_step_graph(s->ctx, m->weights, r.hp, kv, K, t_enc, s->flash_attn_dec);
        if (sg.graph == nullptr || sg.logits == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: build_step_graph failed");
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (alloc(s, sg.graph) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        // Positions not yet filled are masked with -infinity so that stale cache contents from an
        // earlier attempt or window have no influence. The prompt's n positions are opened here,
        // and each step opens one more.
        self_mask.assign(static_cast<size_t>(K), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        for (int i = 0; i < n && i < K; ++i) self_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        if (sg.cross_mask != nullptr) step_cross_mask = cross_rows(1, sg.cross_mask->ne[0], t_enc);
    }

    // The position the next token is fed at, equal to the number of cache positions already
    // filled.
    int p = n;
    for (int step = 0;; ++step) {
        // The loop starts with a token already chosen: it is tested for the end, stored, and then
        // fed to the decoder to obtain the next one. End-of-text is recognised before the step
        // limit, so an attempt that ends exactly at the limit still counts as finished, and the
        // token is not stored.
        if (tok == r.E) {
            ended_at_eot = true;
            break;
        }
        if (step >= k_max_steps) break;
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        out.tokens.push_back(tok);
        // Timestamps and special tokens stay out of the text. The second test matters for a
        // vocabulary whose timestamp range would begin at or below the last text id.
        if (tok >= 0 && tok <= k_last_text_id && !(tok >= r.T0 && tok < r.V)) out.text.push_back(tok);
        // The token is stored but not fed, as the decoder has no position left for it.
        if (p >= r.n_ctx) break;
        // p indexes the self-attention mask and the cache below, both limited to K positions by
        // the graph, so it has to stay below K.
        if (step_graph && p >= K) {
            log_msg(VOCRIT_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", K, p);
            break;
        }
        t_mark = now_us();
        if (step_graph) {
            upload_i32(sg.token_ids, {tok});
            upload_i32(sg.pos_ids, {p});
            const int64_t idx = p;
            ggml_backend_tensor_set(sg.kv_idx, &idx, 0, sizeof idx);
            // Opened before the compute, because the token attends to itself as well as to the
            // positions before it. The mask persists between steps, so earlier positions remain
            // open.
            self_mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
            // Every input again: the allocator may reuse an input's memory once its last reader ran.
            if (sg.cross_mask != nullptr) upload_f32(sg.cross_mask, step_cross_mask);
            perf.step_alloc.add(now_us() - t_mark);
            t_mark = now_us();
            if (compute(s, sg.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
            perf.step_compute.add(now_us() - t_mark);
            t_mark = now_us();
            ggml_backend_tensor_get(sg.logits, r.step_logits.data(), 0, V * sizeof(float));
            perf.step_tget.add(now_us() - t_mark);
        } else {
            if (ensure_compute_ctx(*s, 4 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
            const WhisperDecoderGraph sgk =
                build_decoder_graph_kv(s->ctx, m->weights, r.hp, kv, 1, p, t_enc, pad, true, s->flash_attn_dec);
            if (sgk.graph == nullptr || sgk.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
            perf.step_build.add(now_us() - t_mark);
            t_mark = now_us();
            if (alloc(s, sgk.graph) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
            upload_i32(sgk.token_ids, {tok});
            upload_i32(ggml_graph_get_tensor(sgk.graph, "dec.pos_ids"), {p});
            if (sgk.causal_mask != nullptr) upload_f32(sgk.causal_mask, causal_rows(1, sgk.causal_mask->ne[0], p, p + 1));
            if (sgk.cross_mask != nullptr) upload_f32(sgk.cross_mask, cross_rows(1, sgk.cross_mask->ne[0], t_enc));
            perf.step_alloc.add(now_us() - t_mark);
            t_mark = now_us();
            if (compute(s, sgk.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
            perf.step_compute.add(now_us() - t_mark);
            // Step 0 feeds the first generated token, so step 19 is the pass fed with the
            // twentieth.
            if (dump_decoder && step == 19) {
                debug::dump_tensor("dec.logits_raw.gen20", sgk.logits_raw, "decoder.logits_raw.gen20");
            }
            t_mark = now_us();
            ggml_backend_tensor_get(sgk.out, r.step_logits.data(), 0, V * sizeof(float));
            perf.step_tget.add(now_us() - t_mark);
        }
        ++p;
        kv.n_filled = kv.n_filled_mirror = p;
        tok = choose(r, out.tokens, false, t, lp, perf.step_cpu, perf.step_suppress, perf.step_ts, perf.step_sample,
                     perf.step_logprob);
        // Accumulated in double precision. The end-of-text choice is included here and in the
        // count, so the average also reflects how sure the model was about stopping.
        sum += lp;
        ++count;
    }
    std::vector<int> judged = out.tokens;
    // The compression ratio is judged with the end-of-text token put back, on a copy, so that it
    // does not leak into the segments or the history.
    if (ended_at_eot) judged.push_back(r.E);
    out.ratio = compute_compression_ratio_hf(judged, r.V);
    out.avg_logprob = count >= 1 ? static_cast<float>(sum / count) : -std::numeric_limits<float>::infinity();
    out.temperature = t;
    return VOCRIT_OK;
}

double ms(const PerfCounter & c) { return static_cast<double>(c.us) / 1000.0; }
double avg_us(const PerfCounter & c) { return c.n > 0 ? static_cast<double>(c.us) / c.n : 0.0; }

// The "[whisper-perf]" block, under VOCRIT_PERF_DEBUG ("cpu" or "all" in its value adds the
// host-work breakdown).
void report_perf(const WhisperSession & s) {
    if (!env::flag("VOCRIT_PERF_DEBUG")) return;
    const WhisperPerf & p = s.perf;
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.n_chunks,
            p.enc_compute.n, p.cross_compute.n, p.prompt_compute.n, p.step_compute.n);
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build), ms(p.enc_alloc),
            ms(p.enc_compute), ms(p.enc_tget));
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
            ms(p.cross_compute));
    log_msg(VOCRIT_LOG_DEBUG,
            "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
            ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
    log_msg(VOCRIT_LOG_DEBUG,
            "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
            ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            avg_us(p.step_build), avg_us(p.step_alloc), avg_us(p.step_compute), avg_us(p.step_tget),
            avg_us(p.step_cpu));
    const char * v = env::str("VOCRIT_PERF_DEBUG");
    // The value selects the detail: "1", for instance, prints the stage totals and averages alone,
    // while a value containing "cpu" or "all" goes on to the split of the host work.
    const std::string value = v != nullptr ? v : "";
    if (value.find("cpu") == std::string::npos && value.find("all") == std::string::npos) return;
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
    log_msg(VOCRIT_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            avg_us(p.step_suppress), avg_us(p.step_ts), avg_us(p.step_sample), avg_us(p.step_logprob));
}

// Builds the session's result from what has been collected so far. It serves both the normal end
// and an abort, so an aborted run still hands over the windows completed before it. Other errors
// return without calling it.
void finalise(Run & r) {
    WhisperSession * s = r.s;
    // decode_start has no meaning until the first window has been encoded, so an abort before that
    // reports 0.
    s->decode_us = r.encoded_first ? now_us() - r.decode_start : 0;
    s->full_text = trimmed(r.m->tok.decode(r.text_ids.data(), static_cast<int>(r.text_ids.size())));
    // Without timestamps the result is one segment with the whole text and no times set here.
    if (!r.timestamps_on) {
        vocrit_session::SegmentEntry seg;
        seg.text = s->full_text;
        s->segments.push_back(std::move(seg));
    }
    // all_ids begins with the prefix and includes timestamps and special tokens, whereas full_text
    // comes from text_ids, which hold generated text alone.
    s->raw_text = whisper_decode_raw(r.m->tok, r.all_ids, r.T0);
    s->timestamp_kind = r.timestamps_on ? 2 : 0;
    s->has_result = true;
    report_perf(*s);
}

// Multiply-adds of one decoder step: per layer the self- and cross-attention projections,
// the feed-forward and the cross-attention over t_enc frames, then the tied head.
int64_t decoder_step_macs(const WhisperHParams & hp, int t_enc) {
    const int64_t d = hp.dec_d_model, f = hp.dec_ffn_dim;
    // Computed in 64 bits, as the products are large. With d = 384, f = 1536, 4 layers, 1500
    // encoder positions and 51865 ids, a layer costs 3,511,296 and the head 19,916,160, about 34
    // million in total. whisper_run passes this to step_graph_threads to choose the thread count
    // for decoding.
    return static_cast<int64_t>(hp.dec_n_layers) * (8 * d * d + 2 * d * f + 2 * d * t_enc) +
           static_cast<int64_t>(hp.dec_vocab_size) * d;
}

}  // namespace

// Encodes one window and leaves the result in the session's enc_out, where detect_language and
// ensure_cache read it. `window_mel` is laid out frame by frame, n_mels values each, and must
// cover the whole input tensor. `t_enc` is written on success only.
vocrit_status run_whisper_encoder_on_window(WhisperSession * s, WhisperModel * m, const float * window_mel, int n_mels,
                                            int n_frames, bool first_window, int & t_enc) {
    const int64_t t0 = now_us();
    int64_t t_mark = t0;
    if (ensure_compute_ctx(*s, 8 * k_mib) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // The encoder works on half as many positions as there are mel frames. For 3000 frames that is
    // 1500, and with 6 heads 1500 * 1500 * 6 = 13.5 million attention scores, the figure compared
    // with k_encoder_plain_scores.
    const int64_t t_half = n_frames / 2;
    const bool flash = flash::attention_switch(m->backend_name.c_str(), t_half * t_half * m->hparams.enc_n_heads,
                                               s->flash_attn_enc, k_encoder_plain_scores);
    const WhisperEncoderGraph g = build_encoder_graph(s->ctx, m->weights, m->hparams, n_frames, flash,
                                                      backend_name_is_cpu(m->backend_name.c_str()));
    if (g.graph == nullptr || g.mel_in == nullptr || g.out == nullptr || g.mel_in->ne[0] != n_mels) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int D = static_cast<int>(g.out->ne[0]);
    const int T = static_cast<int>(g.out->ne[1]);
    vocrit_status st = ensure_session_backends(*s, *m);
    if (st != VOCRIT_OK) return st;
    // The holder is reallocated only when its shape changes. Windows are padded to the same
    // length, so one allocation normally lasts the run.
    if (s->enc_out.tensor == nullptr || s->enc_out.n_state != D || s->enc_out.n_frames != T) {
        if (!enc_out_init(s->enc_out, s->backends.front(), D, T)) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: enc_out_init failed");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    // The result outlives the compute scratch: it is copied into the session's holder.
    if (!nn::ctx_has_room(s->ctx, 2) ||
        !nn::expand_checked(g.graph, {ggml_cpy(s->ctx, g.out, s->enc_out.tensor)}, "whisper encoder")) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    s->perf.enc_build.add(now_us() - t_mark);
    t_mark = now_us();
    if (s->sched == nullptr) {
        st = ensure_sched(*s, *m, k_batched_step_graph_nodes);
        if (st != VOCRIT_OK) return st;
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    if (alloc(s, g.graph) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, window_mel, 0, ggml_nbytes(g.mel_in));
    s->perf.enc_alloc.add(now_us() - t_mark);
    t_mark = now_us();
    const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    s->perf.enc_compute.add(now_us() - t_mark);
    if (first_window && debug::enabled()) {
        debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        debug::dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
        debug::dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        debug::dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
        char name[64];
        char stage[64];
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
            debug::dump_tensor(name, g.block_outs[i], stage);
        }
        debug::dump_tensor("enc.final", g.final_out, "encoder.final");
    }
    t_enc = T;
    s->window_t_enc = T;
    // Reported encode time is that of the first window, not a sum over windows; the perf counters
    // hold the totals.
    if (first_window) s->encode_us = now_us() - t0;
    return VOCRIT_OK;
}

// Checks the input, computes the spectrogram once, settles request and prompts, and then loops
// over windows: encode, detect the language if needed, build the prompt, fill the cache, decode
// over the temperature ladder, cut segments, move on. The steps share state through Run and the
// session, so their order is fixed. A failure other than an abort returns at once without building
// the final text.
vocrit_status whisper_run(vocrit_session * session, const float * samples, int n_samples,
                          const vocrit_run_params * params) {
    auto * s = static_cast<WhisperSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<WhisperModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    debug::init();
    s->perf = WhisperPerf{};
    s->n_chunks = 0;
    Run r(s, m);
    const WhisperHParams & hp = m->hparams;
    const int window_samples = hp.fe_n_samples >= 1 ? hp.fe_n_samples : k_default_window_samples;
    r.W = hp.fe_nb_max_frames >= 1 ? hp.fe_nb_max_frames : k_default_window_frames;
    r.n_mels = hp.enc_num_mel_bins;
    r.n_ctx = hp.dec_max_target_positions;
    r.V = hp.dec_vocab_size;
    r.E = end_of_text_id(*m);
    r.T0 = hp.no_timestamps_token_id + 1;
    r.multilingual = m->caps.lang_detect;
    r.P = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m->tok.find("<|startofprev|>");
    const int64_t t_start = now_us();
    if (!m->mel.has_value()) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return VOCRIT_ERR_GGUF_LOAD;
    }

    // Spectrogram of the whole input (a short input padded to one window first).
    std::vector<float> padded;
    const float * pcm = samples;
    size_t count = static_cast<size_t>(n_samples);
    // Padding happens on the samples, with silence, so the spectrogram of a short input must come
    // out at exactly W frames, which is checked below. Longer input is transformed as it is, and
    // its last window is padded with zeros in the spectrogram instead.
    const bool short_form = n_samples <= window_samples;
    if (short_form) {
        padded.assign(static_cast<size_t>(window_samples), 0.0f);
        std::copy(samples, samples + n_samples, padded.begin());
        pcm = padded.data();
        count = padded.size();
    }
    std::vector<float> feats;
    int mels = 0;
    int frames = 0;
    vocrit_status st = m->mel->compute(pcm, count, feats, mels, frames, 0, 0);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
        return st;
    }
    if (mels != r.n_mels) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", mels, r.n_mels);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (short_form && frames != r.W) {
        log_msg(VOCRIT_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames, r.W);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (frames < 1) return VOCRIT_ERR_GGUF_LOAD;
    // Transposed from bin by bin to frame by frame, so that a window is one contiguous range. With
    // 80 bins, bin 5 of frame 2 moves to index 2 * 80 + 5 = 165.
    s->mel.assign(static_cast<size_t>(frames) * static_cast<size_t>(mels), 0.0f);
    for (int b = 0; b < mels; ++b) {
        for (int t = 0; t < frames; ++t) {
            s->mel[static_cast<size_t>(t) * mels + b] = feats[static_cast<size_t>(b) * frames + t];
        }
    }
    s->mel_us = now_us() - t_start;

    // Runs before clear_result, so a request refused here returns without that call; the extension
    // and prompt checks further down come after it.
    st = resolve_request(r, params);
    if (st != VOCRIT_OK) return st;

    s->clear_result();
    s->chunk_traces.clear();
    r.text_ids.reserve(256);
    r.all_ids.reserve(256);
    r.step_logits.assign(static_cast<size_t>(r.V), 0.0f);

    const auto * ext_hdr = params != nullptr ? static_cast<const vocrit_ext_header *>(params->ext) : nullptr;
    // Kind and size are verified before the header is cast to the whisper extension. Defaults are
    // filled in first and stand when the caller passes none.
    st = vocrit_ext_check(ext_hdr, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), sizeof(vocrit_whisper_run_ext));
    if (st != VOCRIT_OK) return st;
    vocrit_whisper_run_ext_init(&r.ext);
    // A shallow copy: prompt_tokens and initial_prompt still point to the caller's memory, which
    // must stay valid while they are read.
    if (ext_hdr != nullptr) r.ext = *static_cast<const vocrit_whisper_run_ext *>(params->ext);
    const vocrit_whisper_run_ext & e = r.ext;
    r.rng.seed(e.seed != 0 ? e.seed : std::random_device{}());
    if (e.prompt_condition == 1 && !e.condition_on_prev_tokens) {
        log_msg(VOCRIT_LOG_ERROR,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const bool wants_prompt = (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) ||
                              (e.initial_prompt != nullptr && e.initial_prompt[0] != '\0') || e.condition_on_prev_tokens;
    if (r.P < 0 && wants_prompt) {
        log_msg(VOCRIT_LOG_ERROR,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The default leaves about half the decoder context for output: 448 / 2 - 1 = 223 tokens.
    r.max_prompt = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : r.n_ctx / 2 - 1;
    std::vector<int> source;
    st = prompt_source(r, source);
    if (st != VOCRIT_OK) return st;
    st = whisper_prefix_ids(*m, params != nullptr ? params->prefix : nullptr, r.prefix_ids);
    if (st != VOCRIT_OK) return st;
    r.all_ids = r.prefix_ids;
    st = fit_prompt(r, params, source, r.max_prompt, r.prompt_later);
    if (st != VOCRIT_OK) return st;
    r.prompt_first = r.prompt_later;
    if (!r.prefix_ids.empty()) {
        // A prefix of 10 tokens lowers a budget of 223 to 213 for the first window; later windows
        // carry no prefix and keep the full budget.
        st = fit_prompt(r, params, source, r.max_prompt - static_cast<int>(r.prefix_ids.size()), r.prompt_first);
        if (st != VOCRIT_OK) return st;
    }
    // As a history entry the prompt reaches the first window through the conditioning branch of
    // window_prompt. With prompt_condition 1 it is kept out of the history and repeated in front
    // of it instead.
    if (e.prompt_condition == 0 && !r.prompt_first.empty()) r.history.push_back(r.prompt_first);
    r.conditioning = e.condition_on_prev_tokens;

    const float mit = e.max_initial_timestamp;
    // Converts seconds to timestamp steps of 0.02 s: 1.0 gives 50. Negative, infinite and NaN
    // values give -1, the same as the field's initial value.
    r.max_initial_index = std::isfinite(mit) && !(mit < 0.0f) ? static_cast<int>(std::floor(static_cast<double>(mit) / 0.02)) : -1;
    r.temperatures.push_back(e.temperature);
    if (e.temperature_increment > 0.0f) {
        // The margin above 1 absorbs the rounding of repeated float additions. Starting at 0 with
        // an increment of 0.2 this yields six temperatures, 0 to 1.0, where a strict bound could
        // lose the last.
        for (float t = e.temperature + e.temperature_increment; t <= 1.0001f; t += e.temperature_increment) {
            r.temperatures.push_back(t);
        }
    }

    // Window start in mel frames of 10 ms. It grows by at least one frame per round, since F is at
    // least 1 whenever the loop body runs, so the loop ends.
    int seek = 0;
    while (true) {
        if (seek >= frames) {
            finalise(r);
            return VOCRIT_OK;
        }
        if (s->abort_requested()) {
            finalise(r);
            return VOCRIT_ERR_ABORTED;
        }
        ++s->n_chunks;
        const bool first = seek == 0;
        const int F = std::min(r.W, frames - seek);
        // The window keeps its full length W with zeros after the F real frames, so encoder output
        // and cache shape do not change on the last window. With 3500 frames and W = 3000, a
        // window starting at 3000 has 500 real frames and 2500 zero ones.
        std::vector<float> window(static_cast<size_t>(r.W) * static_cast<size_t>(mels), 0.0f);
        std::copy(s->mel.begin() + static_cast<long>(seek) * mels,
                  s->mel.begin() + static_cast<long>(seek + F) * mels, window.begin());
        int t_enc = 0;
        st = run_whisper_encoder_on_window(s, m, window.data(), mels, r.W, first, t_enc);
        if (st != VOCRIT_OK) return st;
        if (first) {
            r.encoded_first = true;
            r.decode_start = now_us();
        }
        if (first && r.multilingual && r.lang_token < 0 && !m->lang_token_ids.empty()) {
            st = detect_language(r, t_enc);
            if (st != VOCRIT_OK) return st;
        }
        // Without this test a negative id would go into the prompt as the language token.
        if (r.multilingual && r.lang_token < 0) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return VOCRIT_ERR_GGUF_LOAD;
        }
        std::vector<int> prompt;
        int context_len = 0;
        st = window_prompt(r, first, prompt, context_len);
        if (st != VOCRIT_OK) return st;
        st = ensure_cache(r, t_enc);
        if (st != VOCRIT_OK) return st;

        // The prompt passes and steps: a few tokens at a time (the next window's encoder sets
        // the session's count again).
        configure_sched_n_threads(s->sched, step_graph_threads(decoder_step_macs(r.hp, t_enc), s->n_threads), &s->cpu_threads);
        // Each attempt replaces the one before, so when no temperature passes the gates the last
        // one stands, even if an earlier one scored better.
        Attempt stand;
        float no_speech = 0.0f;
        bool skipped = false;
        for (size_t a = 0; a < r.temperatures.size(); ++a) {
            Attempt cur;
            bool at_eot = false;
            st = decode_attempt(r, prompt, context_len, t_enc, r.temperatures[a], a == 0, first && a == 0 && debug::enabled(),
                                no_speech, cur, at_eot);
            if (st == VOCRIT_ERR_ABORTED) {
                finalise(r);
                return st;
            }
            if (st != VOCRIT_OK) return st;
            cur.index = static_cast<int>(a);
            stand = std::move(cur);
            // Tested before the quality gates, so a window judged silent is not retried at higher
            // temperatures. Both signs are needed: a high no-speech probability with a confident
            // transcript is still kept.
            if (stand.avg_logprob < e.logprob_threshold && no_speech > e.no_speech_threshold) {
                skipped = true;
                break;
            }
            if (stand.avg_logprob >= e.logprob_threshold && stand.ratio <= e.compression_ratio_threshold) break;
        }
        // The output is dropped, but temperature, ratio and average stay for the trace below,
        // which records why the window was passed over.
        if (skipped) {
            stand.tokens.clear();
            stand.text.clear();
        }
        vocrit_whisper_chunk_trace tr;
        vocrit_whisper_chunk_trace_init(&tr);
        tr.start_ms = static_cast<int64_t>(seek) * 10;
        tr.end_ms = static_cast<int64_t>(seek + F) * 10;
        tr.temperature = stand.temperature;
        tr.compression_ratio = stand.ratio;
        tr.avg_logprob = stand.avg_logprob;
        tr.no_speech_prob = no_speech;
        tr.skipped = skipped;
        tr.attempt = stand.index;
        s->chunk_traces.push_back(tr);
        // Text sampled at a high temperature is less reliable, so from 0.5 up the next window does
        // not see the history and an error is less likely to carry over.
        r.conditioning = e.condition_on_prev_tokens && stand.temperature < 0.5f;
        // Segment times are offset by the window start in milliseconds. F, not W, is passed as the
        // length, so the padding is not taken for audio.
        WhisperSegmentResult seg =
            whisper_retrieve_segment(stand.tokens, m->tok, static_cast<long long>(seek) * 10, F, r.timestamps_on, r.T0, r.V);
        for (auto & x : seg.segments) s->segments.push_back(std::move(x));
        if (!skipped) {
            for (auto & l : seg.token_lists) r.history.push_back(std::move(l));
        }
        r.text_ids.insert(r.text_ids.end(), stand.text.begin(), stand.text.end());
        r.all_ids.insert(r.all_ids.end(), stand.tokens.begin(), stand.tokens.end());
        // Moves to where the last complete segment ended, so speech cut by the window edge is
        // decoded again from its start. A skipped window, or one that reports no advance, is
        // passed over by its F real frames.
        seek += (skipped || seg.seek_advance < 1) ? F : seg.seek_advance;
    }
}

}  // namespace vocrit::whisper
