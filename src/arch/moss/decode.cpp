/*
 * Turns one buffer of audio samples into a transcript held on the session. run first sizes the
 * prompt from the sample count and refuses one that cannot fit, then encode_one produces one
 * embedding row per audio token. build_injection places those rows at the positions
 * build_audio_span recorded, prefill fills the KV cache, and a greedy loop feeds back one token at
 * a time. The session's compute context, scheduler and KV cache are shared by these stages, so
 * graphs run one after another and results are copied to host vectors before the next graph is
 * built. finalize_utterance decodes the tokens into segments, and run hands the result to the
 * session last.
 */
#include "arch/moss/decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "arch/moss/graphs.h"
#include "arch/moss/transcript.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/audio_lm/graphs.h"
#include "text/prompting.h"

namespace vocrit::moss {
namespace {

// Runs an allocated graph's computation with the session's thread count.
vocrit_status compute(MossSession & s, ggml_cgraph * g) {
    // The thread count is applied to the scheduler on each call, so a change to s.n_threads takes
    // effect at the next graph. The decode loop in run calls compute_graph directly and relies on
    // prefill having passed through here first.
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    return compute_graph(s.sched, g, &s.cpu_threads) == GGML_STATUS_SUCCESS ? VOCRIT_OK : VOCRIT_ERR_BACKEND;
}

// Assigns backend memory to a freshly built graph. Inputs can be written only after this succeeds,
// because their tensors have no storage before it.
bool alloc(MossSession & s, ggml_cgraph * g) {
    // The reset releases the previous graph's allocation, so tensors of an earlier graph must not
    // be read or written from here on.
    ggml_backend_sched_reset(s.sched);
    return vocrit::alloc_graph(s.sched, g);
}

// Looks for a UTF-8 lead byte from 0xE4 to 0xE9, the range that covers U+4000 to U+9FFF.
// Continuation bytes lie between 0x80 and 0xBF, so testing each byte without decoding cannot match
// in the middle of a character.
bool has_cjk_lead(const std::string & s) {
    if (s.size() < 3) return false;
    // Stopping three bytes before the end is enough, since these lead bytes start three-byte
    // sequences. Writing the bound as i + 3 avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        const unsigned char c = (unsigned char) s[i];
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

// The header follows the script of the model's own instruction, because moss_prompt_suffix appends
// the formatted terms directly to that text.
prompting::TermsFormat hotword_format(const MossHParams & hp) {
    prompting::TermsFormat f;
    f.header = has_cjk_lead(hp.prompt_instruction) ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"
                                                   : " Hotwords: ";
    f.separator = ", ";
    f.footer = "";
    return f;
}

// Picks an existing sample at the rounded-down rank, without interpolation. With 10 values and q =
// 0.9 the rank is floor(9 * 0.9) = 8, the second largest. The vector is taken by value, so sorting
// leaves the caller's order alone, and an empty input gives 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, (size_t) std::floor((double) (v.size() - 1) * q));
    return v[i];
}

}  // namespace

// Hotwords need the suffix rebuilt from text, so this checks that the tokenizer can reproduce it:
// head tokens, the encoded instruction and tail tokens must equal the stored prompt_suffix_tokens
// exactly. If they differ, a rebuilt suffix would change the prompt beyond the added terms.
bool moss_supports_hotwords(const MossModel & m) {
    const MossHParams & hp = m.hparams;
    if (hp.prompt_instruction.empty() || !m.tok.has_encoder()) return false;
    std::vector<int> ids;
    if (m.tok.encode(hp.prompt_instruction, ids) != VOCRIT_OK) return false;
    std::vector<int> want(hp.instruction_head_tokens.begin(), hp.instruction_head_tokens.end());
    want.insert(want.end(), ids.begin(), ids.end());
    want.insert(want.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
    return want.size() == hp.prompt_suffix_tokens.size() &&
           std::equal(want.begin(), want.end(), hp.prompt_suffix_tokens.begin());
}

vocrit_status ensure_sched(MossSession & s) { return nn::ensure_sched(s, s.cpu); }

// Encodes the audio in chunks of Q samples, gathers the frames that cover real audio, then runs
// the adaptor once over all of them. mel_us and enc_us are added to, not set, so the caller must
// start them at zero. T_enc and embeddings are written only on success.
vocrit_status encode_one(MossSession & s, const MossModel & m, const float * samples, int n, bool dump,
                         std::vector<float> & embeddings, int & T_enc, int64_t & mel_us, int64_t & enc_us) {
    const MossHParams & hp = m.hparams;
    const int Q = encoder_chunk_samples(hp);
    if (ensure_sched(s) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    const int D = hp.enc_d_model;
    std::vector<float> frames;  // kept encoder frames, D values each
    std::vector<float> chunk((size_t) Q);
    for (int64_t start = 0, k = 0; start < n; start += Q, ++k) {
        // The last chunk may be short: with n = 2.5 * Q the three chunks have L = Q, Q and Q / 2.
        // The token count comes from L, not from the padded length.
        const int L = (int) std::min<int64_t>(Q, n - start);
        const int tokens = audio_token_length(L, hp);
        if (tokens <= 0) {
            log_msg(VOCRIT_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", L);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // The buffer is reused, so it is zeroed before the copy. Otherwise a short last chunk
        // would carry the tail of the previous one behind its own samples.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        std::copy(samples + start, samples + start + L, chunk.begin());
        int n_mels = 0, n_frames = 0;
        int64_t t = now_us();
        const vocrit_status st = m.mel->compute(chunk.data(), chunk.size(), s.mel, n_mels, n_frames, s.n_threads, 0);
        if (st != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "moss encode: mel compute failed (%s)", vocrit_status_string(st));
            return st;
        }
        mel_us += now_us() - t;
        const bool first_dump = k == 0 && dump && debug::enabled();
        if (first_dump) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), (int64_t) s.mel.size(), shape, 2, "frontend.mel.norm");
        }
        if (nn::reset_compute_ctx(s, 16) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
        const MossEncoderGraph g = build_encoder_graph(s.ctx, m.weights, hp, n_frames, s.enc_flash);
        if (g.graph == nullptr || g.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if (!alloc(s, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
        // The byte count is the smaller of the tensor and the mel buffer, so the copy neither
        // overruns the tensor nor reads past the features.
        ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, std::min(ggml_nbytes(g.mel_in), s.mel.size() * 4));
        t = now_us();
        if (compute(s, g.graph) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "moss encode: encoder graph compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        enc_us += now_us() - t;
        if (first_dump) {
            debug::dump_tensor("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
            debug::dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
            if (g.block_last_out != nullptr) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
                debug::dump_tensor(name, g.block_last_out, "enc.block.last");
            }
            debug::dump_tensor("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
        }
        // Frames beyond this count come from the zero padding and are dropped. With 10 tokens and
        // a merge size of 4, the first 40 frames of this chunk are kept.
        const int keep = tokens * hp.audio_merge_size;
        const int T_whisper = (int) g.out->ne[1];
        if (keep > T_whisper) {
            log_msg(VOCRIT_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep, T_whisper);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // Frames are appended to host memory because the next chunk resets the context that owns
        // g.out. The read starts at offset 0, so it takes the leading keep frames of D floats.
        const size_t old = frames.size();
        frames.resize(old + (size_t) keep * D);
        ggml_backend_tensor_get(g.out, frames.data() + old, 0, (size_t) keep * D * sizeof(float));
    }
    const int T_trim = (int) (frames.size() / (size_t) D);
    // Each chunk adds a whole multiple of audio_merge_size, and the adaptor input must keep that
    // property for frames to merge evenly. The lower bound also catches an input that produced no
    // chunks.
    if (T_trim < 1 || T_trim % hp.audio_merge_size != 0) {
        log_msg(VOCRIT_LOG_ERROR, "moss encode: bad T_trim_total=%d", T_trim);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (nn::reset_compute_ctx(s, 16) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const MossAdaptorGraph a = build_adaptor_graph(s.ctx, m.weights, hp, T_trim);
    if (a.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(s, a.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(a.input, frames.data(), 0, ggml_nbytes(a.input));
    const int64_t t = now_us();
    if (compute(s, a.graph) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "moss encode: adaptor graph compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    enc_us += now_us() - t;
    if (dump && debug::enabled()) {
        debug::dump_tensor("enc.merge.out", a.merged, "enc.merge");
        debug::dump_tensor("enc.adaptor.out", a.adaptor_out, "enc.adaptor");
    }
    T_enc = a.T_enc;
    // Row i of the result belongs to the i-th audio token, which is the order build_injection
    // expects.
    embeddings.resize((size_t) T_enc * hp.dec_hidden_size);
    ggml_backend_tensor_get(a.output, embeddings.data(), 0, embeddings.size() * sizeof(float));
    return VOCRIT_OK;
}

// Lays out T audio placeholders with the elapsed seconds written between them as digit tokens, and
// records where the placeholders sit. At 12.5 tokens per second and a marker every 5 seconds, T =
// 150 gives 62 audio, "5", 62 audio, "1" "0", then 26 audio: 153 tokens in span and 150 positions.
// Positions are relative to the span's start.
void build_audio_span(const MossHParams & hp, int T, std::vector<int> & span, std::vector<int64_t> & positions) {
    span.clear();
    positions.clear();
    auto audio = [&](int64_t k) {
        for (int64_t i = 0; i < k; ++i) {
            positions.push_back((int64_t) span.size());
            span.push_back(hp.audio_token_id);
        }
    };
    const int E = hp.time_marker_every_seconds;
    // Without usable markers the span is plain audio placeholders, and a negative T counts as
    // zero.
    if (T < 1 || !hp.enable_time_marker || E < 1) {
        audio(std::max(T, 0));
        return;
    }
    const float per_marker = hp.audio_tokens_per_second * (float) E;
    // NaN, infinity and values from 2.0e9 up become 0, which selects the layout without markers.
    // The check after it also guarantees a positive rate for the division that follows.
    const int64_t tokens_per_marker = std::isfinite(per_marker) && per_marker < 2.0e9f ? (int64_t) per_marker : 0;
    if (tokens_per_marker < 1) {
        audio(T);
        return;
    }
    const int64_t seconds = (int64_t) ((float) T / hp.audio_tokens_per_second);
    int64_t emitted = 0;
    for (int64_t sec = E; sec <= seconds; sec += E) {
        // The target is computed from the marker's index and the truncated step, so markers stay
        // evenly spaced: 62, 124, 186 for a step of 62.5.
        const int64_t target = (sec / E) * tokens_per_marker;
        if (target > emitted) {
            audio(target - emitted);
            emitted = target;
        }
        // Digits are looked up one by one in digit_tokens, so a marker of 10 seconds takes two
        // tokens. These enter span but not positions, as no embedding belongs to them.
        for (char c : std::to_string(sec)) span.push_back(hp.digit_tokens[(size_t) (c - '0')]);
    }
    if (T > emitted) audio(T - emitted);
}

// Joins prefix, audio span and suffix; a null suffix selects the stored one. The suffix comes last
// so that run can swap it without moving any audio position.
void build_prompt_tokens(const MossHParams & hp, int T_enc, std::vector<int> & tokens,
                         std::vector<int64_t> & positions, const std::vector<int> * suffix) {
    std::vector<int> span;
    build_audio_span(hp, T_enc, span, positions);
    tokens.assign(hp.prompt_prefix_tokens.begin(), hp.prompt_prefix_tokens.end());
    // The shift uses the prefix length, so it must happen before the span is appended. With a
    // 10-token prefix, the span's position 3 becomes 13.
    for (int64_t & p : positions) p += (int64_t) tokens.size();
    tokens.insert(tokens.end(), span.begin(), span.end());
    if (suffix != nullptr) {
        tokens.insert(tokens.end(), suffix->begin(), suffix->end());
    } else {
        tokens.insert(tokens.end(), hp.prompt_suffix_tokens.begin(), hp.prompt_suffix_tokens.end());
    }
}

// Builds the suffix that carries the caller's hotwords, as many as fit in budget. The stored
// suffix is set first and stays in place when there are no terms or none fit. Used reports the
// tokens taken by the fitted terms and context.
vocrit_status moss_prompt_suffix(const MossModel & m, const vocrit_run_params * p, int budget,
                                 std::vector<int> & suffix, int & used) {
    const MossHParams & hp = m.hparams;
    suffix.assign(hp.prompt_suffix_tokens.begin(), hp.prompt_suffix_tokens.end());
    used = 0;
    const std::vector<std::string> terms = prompting::terms(p);
    if (terms.empty()) return VOCRIT_OK;
    const prompting::TermsFormat format = hotword_format(hp);
    prompting::FittedPrompt fitted;
    int st = prompting::fit_terms_and_context(m.tok, terms, format, "", budget, "moss run", fitted);
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    used = (int) (fitted.term_ids.size() + fitted.context_ids.size());
    if (fitted.n_terms == 0) return VOCRIT_OK;
    std::vector<int> ids;
    // The instruction and the terms are encoded as one string, since a tokenizer may merge text
    // across the join. The count can therefore differ from used, and run checks the final prompt
    // length again.
    st = m.tok.encode(hp.prompt_instruction + fitted.terms_text, ids);
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    suffix.assign(hp.instruction_head_tokens.begin(), hp.instruction_head_tokens.end());
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.insert(suffix.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
    return VOCRIT_OK;
}

// Spreads the packed audio rows over a prompt-sized matrix and marks their places with 0 in keep;
// text positions stay 1 with a zero row. With hidden = 4 and positions[2] = 7, embeddings 8 to 11
// go to dense 28 to 31 and keep[7] becomes 0.
void build_injection(int hidden, int n, const std::vector<float> & embeddings, const std::vector<int64_t> & positions,
                     std::vector<float> & dense, std::vector<float> & keep) {
    dense.assign((size_t) n * hidden, 0.0f);
    keep.assign((size_t) n, 1.0f);
    for (size_t i = 0; i < positions.size(); ++i) {
        const int64_t p = positions[i];
        // A position outside the prompt, or one with no complete embedding row, is skipped and
        // stays marked as text.
        if (p < 0 || p >= n || (i + 1) * (size_t) hidden > embeddings.size()) continue;
        std::copy_n(embeddings.begin() + (ptrdiff_t) (i * hidden), hidden, dense.begin() + (ptrdiff_t) (p * hidden));
        keep[(size_t) p] = 0.0f;
    }
}

// Feeds a long prompt through the decoder in pieces of at most S tokens, which must be positive.
// The pieces run in order because later ones attend to cache entries written by earlier ones. For
// T = 1000 and S = 512 there are two: 512 tokens from 0, then 488 from 512.
vocrit_status prefill_chunked(MossSession & s, const MossModel & m, const std::vector<int> & tokens,
                              const std::vector<float> & dense, const std::vector<float> & keep, int S,
                              std::vector<float> & logits) {
    const int T = (int) tokens.size();
    const int H = m.hparams.dec_hidden_size;
    const int chunks = (T + S - 1) / S;
    log_msg(VOCRIT_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, chunks, S);
    std::vector<ggml_fp16_t> mask;
    std::vector<int32_t> pos;
    std::vector<int64_t> idx;
    for (int k = 0; k < chunks; ++k) {
        const int c = k * S;
        const int t = std::min(S, T - c);
        // The mask spans all n cache entries up to the end of this chunk, with one row for each of
        // its t tokens. In the example the second chunk has 488 rows of 1000.
        const int n = c + t;
        const bool last = k == chunks - 1;
        if (nn::reset_compute_ctx(s, 16) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
        // Logits are requested for the final chunk alone, since the first generated token depends
        // on the end of the prompt.
        const MossPrefillChunkGraph g = build_prefill_chunk_graph(s.ctx, m.decoder, s.kv, t, n, s.dec_flash, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return VOCRIT_ERR_GGUF_LOAD;
        if (!alloc(s, g.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", k + 1, chunks);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        pos.resize((size_t) t);
        idx.resize((size_t) t);
        for (int j = 0; j < t; ++j) {
            pos[(size_t) j] = c + j;
            idx[(size_t) j] = c + j;
        }
        mask.assign((size_t) n * t, 0);
        causal_lm::fill_prefill_chunk_mask(mask.data(), n, t, c);
        ggml_backend_tensor_set(g.input_ids, tokens.data() + c, 0, (size_t) t * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, dense.data() + (size_t) c * H, 0, (size_t) t * H * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data() + c, 0, (size_t) t * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute(s, g.graph) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", k + 1, chunks);
            return VOCRIT_ERR_BACKEND;
        }
        // The cache counters advance after a successful compute, so a failed chunk is not counted
        // as filled.
        s.kv.n_past = s.kv.n_filled = n;
        if (last) {
            if (debug::enabled()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits.resize((size_t) m.hparams.dec_vocab_size);
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return VOCRIT_OK;
}

// The scheduler calls this twice per node: with ask set before the node runs, and again once it is
// done. Answering true to the first call makes it run nodes one at a time, which allows timing by
// op but slows the run. Returning true from the second call lets the graph continue.
bool op_prof_eval_cb(ggml_tensor * t, bool ask, void * user) {
    auto * p = static_cast<OpProf *>(user);
    if (p == nullptr) return true;
    if (ask) {
        p->start = now_us();
        return true;
    }
    const int op = (int) t->op;
    if (op >= 0 && op <= 100) {
        p->us[op] += now_us() - p->start;
        p->count[op] += 1;
    }
    return true;
}

void op_prof_report(const char * label, const OpProf & prof) {
    int64_t total = 0;
    for (int64_t v : prof.us) total += v;
    log_msg(VOCRIT_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", label, total / 1000.0);
    std::vector<int> order(101);
    for (int i = 0; i < 101; ++i) order[(size_t) i] = i;
    // The sort is descending and stable, so ops with equal times keep their numeric order and the
    // loop can stop at the first one with no recorded time.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return prof.us[a] > prof.us[b]; });
    for (int op : order) {
        if (prof.us[op] < 1) break;
        log_msg(VOCRIT_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
                op < GGML_OP_COUNT ? ggml_op_name((ggml_op) op) : "?", prof.us[op] / 1000.0,
                total >= 1 ? 100.0 * (double) prof.us[op] / (double) total : 0.0, (long long) prof.count[op]);
    }
}

// Stores the raw text, then tries to parse it into timed speaker segments. If parsing fails, the
// whole text becomes one segment from 0 to audio_ms with timestamp kind 0, so the caller still
// gets a result.
void install_transcript(vocrit_session::ResultSet & r, const vocrit_run_params * p, const std::string & text,
                        int64_t audio_ms) {
    r.raw_text = text;
    if (parse_diarized_transcript(text, audio_ms, r.segments, r.speaker_segments, r.full_text)) {
        apply_result_policy(p, r.segments, r.speaker_segments);
        r.timestamp_kind = returned_timestamp_kind(p);
    } else {
        r.full_text = text;
        r.timestamp_kind = 0;
        vocrit_session::SegmentEntry e;
        e.text = text;
        e.t0_ms = 0;
        e.t1_ms = audio_ms;
        r.segments.push_back(e);
    }
    r.has_result = true;
}

vocrit_session::ResultSet finalize_utterance(const MossModel & m, const vocrit_run_params * p, std::vector<int> tokens,
                                             int n_samples) {
    vocrit_session::ResultSet r;
    // The tokens are a copy, so removing the end marker does not affect the caller's list. A
    // truncated or repetition-stopped run has no marker to remove.
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    const std::string text = m.tok.decode(tokens.data(), (int) tokens.size());
    // The product is widened to 64 bits first: 3,000,000 samples times 1000 no longer fits in 32.
    // At 16000 Hz that length gives 187500 ms.
    const int64_t D = m.hparams.fe_sample_rate > 0 ? (int64_t) n_samples * 1000 / m.hparams.fe_sample_rate : 0;
    install_transcript(r, p, text, D);
    r.status = 0;
    return r;
}

// Runs a whole utterance: size check, encoding, cache setup, prefill, greedy decoding and
// publishing. An early return skips restore_result, so no new transcript is placed on the session
// by this call.
vocrit_status run(vocrit_session * session, const float * samples, int n, const vocrit_run_params * p) {
    auto * s = static_cast<MossSession *>(session);
    if (s == nullptr || samples == nullptr || n <= 0) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const MossModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->mel == nullptr) return VOCRIT_ERR_INVALID_ARG;
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    const MossHParams & hp = m->hparams;
    debug::init();
    const bool dumping = debug::enabled();
    const bool profile = env::flag("VOCRIT_PERF_DEBUG");
    OpProf enc_prof, dec_prof;
    if (profile) {
        // The scheduler has to exist before a callback can be attached, so it is created here
        // rather than inside encode_one.
        if (ensure_sched(*s) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
        ggml_backend_sched_set_eval_callback(s->sched, op_prof_eval_cb, &enc_prof);
    }
    // The profile records live here: the callback goes whatever way the run ends.
    struct Unhook {
        MossSession * s;
        bool on;
        ~Unhook() {
            if (on && s->sched != nullptr) ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
        }
    } unhook{s, profile};

    // The audio tokens follow from the sample count, chunk by chunk: a prompt that cannot fit
    // is refused before the features and the encoder are computed.
    const int T_expected = audio_tokens_for_samples(n, hp);
    const int limit = usable_ctx(*s, hp);
    std::vector<int> prompt;
    std::vector<int64_t> audio_pos;
    build_prompt_tokens(hp, T_expected, prompt, audio_pos, nullptr);
    vocrit_status st = VOCRIT_OK;
    if (!prompting::terms(p).empty()) {
        std::vector<int> suffix;
        int used = 0;
        // The prompt already includes the stored suffix, so the budget covers just the added
        // terms. With a limit of 8192, a 1500-token prompt and a reserve of, say, 512, that leaves
        // 6180.
        st = moss_prompt_suffix(*m, p, limit - (int) prompt.size() - k_generation_reserve, suffix, used);
        if (st != VOCRIT_OK) return st;
        // The stored suffix is the tail of the prompt, so cutting its length off exposes the end
        // of the audio span. The positions in audio_pos remain valid.
        prompt.resize(prompt.size() - hp.prompt_suffix_tokens.size());
        prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    }
    const int n_prompt = (int) prompt.size();
    if ((int64_t) limit < (int64_t) n_prompt + k_generation_reserve) {
        log_msg(VOCRIT_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
                n_prompt, k_generation_reserve, limit);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }

    int T_enc = 0;
    int64_t mel_us = 0, enc_us = 0;
    st = encode_one(*s, *m, samples, n, true, s->audio_embeddings, T_enc, mel_us, enc_us);
    // Timings are stored before the status is checked, so a failed encode still leaves its partial
    // times on the session.
    s->mel_us = mel_us;
    s->encode_us = enc_us;
    if (st != VOCRIT_OK) return st;
    const int64_t t_decode = now_us();
    // From here op times go to the decoder's record, which keeps the two reports separate.
    if (profile) ggml_backend_sched_set_eval_callback(s->sched, op_prof_eval_cb, &dec_prof);
    // The positions came from the predicted token count and the rows from the encoder. If the
    // counts differed, placeholders would be left without audio or rows without a place.
    if ((int) audio_pos.size() != T_enc) {
        log_msg(VOCRIT_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", audio_pos.size(), T_enc);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The output budget grows with the audio and is capped by the room left in the context. T_enc
    // = 100 gives 200 + 128 = 328 tokens, and T_enc = 20 gives the minimum of 128 + 128 = 256. The
    // token picked from prefill counts toward it.
    const int G = std::min(std::max(2 * T_enc, 128) + 128, limit - n_prompt);
    const int total = n_prompt + G;
    const int need = causal_lm::pick_kv_cache_context(total, limit);
    // The cache stays on the session between runs and is replaced only when missing or too small.
    // A reused one is cleared, so entries from the previous utterance do not remain.
    if (s->kv.k == nullptr || s->kv.n_ctx < need) {
        s->kv.free();
        ggml_backend_t cpu = s->cpu.get();
        if (cpu == nullptr || !causal_lm::kv_init(s->kv, cpu, need, hp.dec_n_kv_heads, hp.dec_head_dim,
                                                   hp.dec_n_layers,
                                                   s->kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            log_msg(VOCRIT_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", need);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    } else {
        ggml_backend_buffer_clear(s->kv.buffer, 0);
    }
    s->kv.n_past = s->kv.n_filled = 0;

    std::vector<float> logits((size_t) hp.dec_vocab_size);
    const int S = causal_lm::prefill_chunk_size();
    std::vector<float> dense, keep;
    build_injection(hp.dec_hidden_size, n_prompt, s->audio_embeddings, audio_pos, dense, keep);
    int64_t t = now_us();
    int64_t prefill_us = 0;
    // A prompt that fits in one chunk goes through a single graph; a longer one goes to
    // prefill_chunked. Both leave the cache filled up to n_prompt and the logits for the first
    // token in host memory.
    if (n_prompt <= S) {
        if (nn::reset_compute_ctx(*s, 16) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
        const MossPrefillGraph g = build_prefill_graph(s->ctx, m->decoder, s->kv, n_prompt, s->dec_flash, !dumping);
        if (g.graph == nullptr || g.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if (!alloc(*s, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
        std::vector<int32_t> pos((size_t) n_prompt);
        for (int i = 0; i < n_prompt; ++i) pos[(size_t) i] = i;
        std::vector<ggml_fp16_t> mask((size_t) n_prompt * n_prompt);
        causal_lm::fill_prefill_chunk_mask(mask.data(), n_prompt, n_prompt, 0);
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        t = now_us();
        if (compute(*s, g.graph) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "moss run: prefill compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        prefill_us = now_us() - t;
        s->kv.n_past = s->kv.n_filled = n_prompt;
        audio_lm::dump_prefill(g.token_emb, g.audio_injected, g.taps, g.logits, hp.dec_n_layers);
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    } else {
        if (dumping) {
            log_msg(VOCRIT_LOG_WARN,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    n_prompt, S);
        }
        t = now_us();
        if ((st = prefill_chunked(*s, *m, prompt, dense, keep, S, logits)) != VOCRIT_OK) return st;
        prefill_us = now_us() - t;
    }
    // The first output token comes from prefill, so the loop below starts by feeding it at
    // position n_prompt.
    std::vector<int> tokens = {qwen_decoder::argmax_first(logits)};
    const int eos = hp.eos_token_id;

    const int w = qwen_decoder::pow2_capacity(total, s->kv.n_ctx);
    // This step graph is built and allocated once and then reused for all steps, with just its
    // inputs rewritten. Nothing may reset the context or scheduler until the loop ends.
    if (nn::reset_compute_ctx(*s, 8) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const MossStepGraph g = build_step_graph(s->ctx, m->decoder, s->kv, w, s->dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (!alloc(*s, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // The mask starts fully blocked. Negative infinity removes a cache slot from attention, while
    // zero leaves its score unchanged, so slots are opened as they are filled.
    std::vector<ggml_fp16_t> mask((size_t) w, ggml_fp32_to_fp16(-INFINITY));
    std::vector<double> step_ms;
    int64_t set_us = 0, get_us = 0;
    if (profile) step_ms.reserve(512);
    bool ended = tokens.back() == eos;
    bool repeated = false;
    // Ends on the end marker, the token budget or the width of the mask. Since i starts at
    // n_prompt, the last condition also keeps the loop from running when w leaves no slot after
    // the prompt.
    for (int i = n_prompt; !ended && (int) tokens.size() < G && i < std::max(w, n_prompt); ++i) {
        const int64_t t0 = now_us();
        const int32_t id = tokens.back(), p32 = i;
        const int64_t p64 = i;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &p32, 0, sizeof p32);
        ggml_backend_tensor_set(g.kv_idx, &p64, 0, sizeof p64);
        // The first step opens the whole prompt plus its own slot; later steps add one slot. For a
        // 100-token prompt, step one opens 0 to 100 and step two opens 101.
        if (i == n_prompt) {
            std::fill(mask.begin(), mask.begin() + n_prompt + 1, zero);
        } else {
            mask[(size_t) i] = zero;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = now_us();
        set_us += t1 - t0;
        if (compute_graph(s->sched, g.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "moss step: graph compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        const int64_t t2 = now_us();
        if (profile) step_ms.push_back((t2 - t1) / 1000.0);
        if (dumping && tokens.size() == 8) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
        int32_t next = 0;
        // The graph computes the argmax itself, so one integer is read back per step instead of a
        // full row of logits.
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        get_us += now_us() - t2;
        tokens.push_back(next);
        s->kv.n_past = s->kv.n_filled = i + 2;
        // An end marker is exempt from the repetition check because it finishes the run normally.
        // A repetition stop leaves the loop with its own flag, so it is not reported as truncation
        // below.
        if (next != eos && stop_on_repetition(*s, tokens, "moss run", VOCRIT_LOG_WARN)) {
            repeated = true;
            break;
        }
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        if (next == eos) ended = true;
    }
    // Reaching this with neither flag set means the budget or window ran out. The tokens so far
    // are kept, with a repeated tail handled before they are decoded to text.
    if (!ended && !repeated) {
        s->truncated = true;
        log_msg(VOCRIT_LOG_WARN, "moss run: output truncated at %d tokens", (int) tokens.size());
        trim_repetition_at_budget_stop(tokens, "moss run", VOCRIT_LOG_WARN);
    }
    vocrit_session::ResultSet r = finalize_utterance(*m, p, tokens, n);
    s->decode_us = now_us() - t_decode;
    if (profile) {
        ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
        log_msg(VOCRIT_LOG_DEBUG,
                "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
                "encoder_use_flash=%d)",
                s->mel_us / 1000.0, s->encode_us / 1000.0, s->decode_us / 1000.0, (int) s->dec_flash,
                (int) s->enc_flash);
        log_msg(VOCRIT_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
                prefill_us / 1000.0, (int) step_ms.size(), n_prompt, T_enc);
        // If the first token was the end marker there were no steps, and the averages below would
        // divide by zero.
        if (!step_ms.empty()) {
            double sum = 0;
            for (double v : step_ms) sum += v;
            log_msg(VOCRIT_LOG_DEBUG,
                    "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                    sum, sum / step_ms.size(), percentile(step_ms, 0.5), percentile(step_ms, 0.9),
                    percentile(step_ms, 0.99), *std::max_element(step_ms.begin(), step_ms.end()));
            log_msg(VOCRIT_LOG_DEBUG,
                    "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms "
                    "(%.3f/step)",
                    set_us / 1000.0, set_us / 1000.0 / step_ms.size(), get_us / 1000.0,
                    get_us / 1000.0 / step_ms.size());
        }
        op_prof_report("ENCODE", enc_prof);
        op_prof_report("DECODE", dec_prof);
    }
    // The result is handed over after all fallible work is done, and the returned status is then
    // taken from the session.
    s->restore_result(r);
    return audio_lm::finished_status(*s);
}

}  // namespace vocrit::moss
