// Batched recognition of several utterances of at most one window each: Mel spectrograms in
// parallel, one encoder pass per utterance, then one batched step graph that decodes every
// utterance in lockstep through the temperature ladder, each tier re-decoding only the
// utterances whose last attempt failed the quality gates. Whatever the batched decoder does not
// cover (long audio, second passes, unresolved languages, prompts it cannot reproduce, CPU
// backends) goes to the single-utterance run, so the results are those of that run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/decode.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/logit_sums.h"
#include "arch/whisper/whisper.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "text/spaces.h"

namespace vocrit::whisper {

namespace {

constexpr size_t k_mib = size_t{1} << 20;
constexpr int k_last_text_id = 50256;
// Cap on the ids picked per attempt: one comes from the logits of the last prompt position, and
// the step loop adds at most 255 more.
constexpr int k_max_steps = 256;
constexpr uint32_t k_batch_seed = 1463005566u;
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// Where each utterance stands. k_batched ends as k_finalized, or falls back to k_serial when a
// stage cannot handle it; k_serial becomes k_done once its single run has returned, and k_invalid
// keeps its error status. One byte per entry in a plain vector lets the parallel Mel tasks write
// neighbouring entries without a data race.
enum UttClass : unsigned char { k_invalid, k_batched, k_serial, k_done, k_finalized };

vocrit_session::ResultSet status_only(vocrit_status st) {
    vocrit_session::ResultSet r;
    r.status = st;
    return r;
}

// One utterance through the single-utterance run: its result on success, else its status.
vocrit_session::ResultSet run_one(WhisperSession * s, const float * samples, int n, const vocrit_run_params * params) {
    // The same session serves one utterance after another, so the previous result and timings are
    // reset before each run.
    s->clear_result();
    s->mel_us = s->encode_us = s->decode_us = 0;
    const vocrit_status st = whisper_run(s, samples, n, params);
    return st == VOCRIT_OK ? s->capture_result(VOCRIT_OK) : status_only(st);
}

// The shared prompt (ids before the decoder-start token): false when the batch cannot
// reproduce what the single-utterance run would build, so it goes serial.
bool shared_prompt(const WhisperModel & m, const vocrit_run_params * params, const vocrit_whisper_run_ext & e, int prev,
                   int E, int V, std::vector<int> & out) {
    out.clear();
    const int n_ctx = m.hparams.dec_max_target_positions;
    // Without an explicit limit the prompt may take just under half of the decoder context: 448
    // positions give 448 / 2 - 1 = 223 ids.
    const int max = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : n_ctx / 2 - 1;
    std::vector<int> ids;
    const bool generic =
        params != nullptr && (params->n_vocabulary > 0 || (params->prompt != nullptr && params->prompt[0] != '\0'));
    if (generic) {
        if (prev < 0) return false;
        if (whisper_generic_prompt_ids(m, params, max, E, ids) != VOCRIT_OK) return false;
    } else if ((e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) || (e.initial_prompt != nullptr && e.initial_prompt[0] != '\0')) {
        if (prev < 0) return false;
        if (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) {
            // prev is put in front of the ids at the end of this function, so a caller list that
            // already opens with it would carry it twice.
            if (e.prompt_tokens[0] == prev) return false;
            // Only the kept tail is read; an id outside the vocabulary would index past the
            // embedding table, so the single run refuses it.
            const uint64_t keep = std::min<uint64_t>(e.n_prompt_tokens, static_cast<uint64_t>(std::max(max, 0)));
            // With 300 ids and a limit of 223, the loop reads indices 77 to 299; the 77 older ids
            // are neither checked nor used.
            for (uint64_t i = e.n_prompt_tokens - keep; i < e.n_prompt_tokens; ++i) {
                const int id = e.prompt_tokens[i];
                if (id < 0 || id >= V) return false;
                ids.push_back(id);
            }
        } else {
            std::string text = trimmed(e.initial_prompt);
            if (!text.empty()) {
                text = " " + text;
                // Looks for literal "<|...|>" markers before encoding. One that names an id at or
                // above the end of text makes the whole prompt go serial; an opening without a
                // closing "|>" ends the scan and is encoded as ordinary text.
                for (size_t at = text.find("<|"); at != std::string::npos;) {
                    const size_t end = text.find("|>", at + 2);
                    if (end == std::string::npos) break;
                    const int id = m.tok.find(text.substr(at, end + 2 - at));
                    if (id >= E) return false;
                    at = text.find("<|", end + 2);
                }
                if (m.tok.encode(text, ids) != VOCRIT_OK) return false;
                // The check covers the full encoding, before the trim below, so a special id
                // rejects the prompt even if it would have been cut off.
                for (int id : ids) {
                    if (id >= E) return false;
                }
                const size_t keep = std::min(ids.size(), static_cast<size_t>(std::max(max, 0)));
                ids.erase(ids.begin(), ids.end() - static_cast<long>(keep));
            }
        }
    }
    // With no ids left, for instance from a prompt of spaces, the output stays empty and prev is
    // not added either: the decoder prompt then begins directly at its start token.
    if (!ids.empty()) {
        out.push_back(prev);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return true;
}

// The decode state of one utterance in one tier.
struct Seq {
    std::vector<int> tokens;  // every generated id but the end of text
    std::vector<int> text;    // the text ids among them
    // The id picked most recently; the next step feeds it back at the following position.
    int last = 0;
    bool ended = false;    // stopped at the end of text
    // Also set for utterances that are not being decoded in this tier, so their rows are fed
    // filler and their logits are ignored.
    bool finished = false;
    double sum_logprob = 0.0;
    // Ids behind sum_logprob, the end of text included, so it can be one more than tokens.size().
    int32_t count = 0;
    // Measured in the first tier and kept across the per-tier reset, because later tiers feed the
    // same prompt.
    float no_speech = 0.0f;
    std::vector<int> last_tokens;  // the last evaluated attempt
    std::vector<int> last_text;
};

// State shared by the lockstep decode. Row i of the masks, the logits and the cache is utterance i
// of the input, including utterances that are not batched: they keep a filler row, so indices
// never need remapping. self_mask holds n rows of window entries, cross_mask n rows of t_enc_max,
// and logits n rows of V.
struct Batch {
    WhisperSession * s;
    WhisperModel * m;
    const WhisperHParams & hp;
    int n = 0;
    int V = 0;
    int E = 0;
    int T0 = 0;
    int W = 0;
    bool timestamps_on = false;
    int max_initial_index = -1;
    // Positions the cache can hold. window is the part the current step graph attends over; it
    // starts small and grows up to this limit, which keeps early steps cheap.
    int capacity = 0;
    int window = 0;
    int t_enc_max = 0;
    std::vector<ggml_fp16_t> self_mask;
    std::vector<ggml_fp16_t> cross_mask;
    std::vector<float> logits;
    WhisperStepGraph sg;
    std::vector<double> scratch;

    Batch(WhisperSession * s_, WhisperModel * m_) : s(s_), m(m_), hp(m_->hparams) {}
};

// Resetting the scheduler drops the previous graph's allocation, so just one graph is usable at a
// time. The step graph therefore has to be allocated after the language and cross-attention graphs
// have run.
vocrit_status alloc(WhisperSession * s, ggml_cgraph * g) {
    ggml_backend_sched_reset(s->sched);
    return vocrit::alloc_graph(s->sched, g) ? VOCRIT_OK : VOCRIT_ERR_OUT_OF_MEMORY;
}

vocrit_status compute(WhisperSession * s, ggml_cgraph * g) {
    return compute_graph(s->sched, g, &s->cpu_threads) == GGML_STATUS_SUCCESS ? VOCRIT_OK : VOCRIT_ERR_BACKEND;
}

// Language detection of one utterance from its encoder output: the index into the model's
// language table with the largest logit after the start token (-1 when none is usable).
vocrit_status detect_language(Batch & b, const std::vector<float> & enc, int t_enc, int & best) {
    WhisperSession * s = b.s;
    best = -1;
    s->enc_out_host = enc;
    if (ensure_compute_ctx(*s, 16 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const WhisperDecoderGraph g = build_decoder_prefill_graph(s->ctx, b.m->weights, b.hp, 1, t_enc, s->flash_attn_dec,
                                                              cpu_class(b.m->plan.primary_kind));
    if (g.graph == nullptr || g.logits_raw == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (alloc(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const int32_t start = b.hp.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
    ggml_backend_tensor_set(g.encoder_out, s->enc_out_host.data(), 0,
                            std::min(ggml_nbytes(g.encoder_out), s->enc_out_host.size() * sizeof(float)));
    // A prompt of one token has a 1x1 mask, and the single zero lets that token attend to itself.
    if (g.causal_mask != nullptr) {
        const float zero = 0.0f;
        ggml_backend_tensor_set(g.causal_mask, &zero, 0, sizeof zero);
    }
    if (compute(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    std::vector<float> row(static_cast<size_t>(b.V));
    ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
    const auto & ids = b.m->lang_token_ids;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] >= b.V) continue;
        // best is an index into the language table, not a token id. The strict comparison keeps
        // the earlier entry on a tie.
        if (best < 0 || row[static_cast<size_t>(ids[i])] > row[static_cast<size_t>(ids[static_cast<size_t>(best)])]) {
            best = static_cast<int>(i);
        }
    }
    return VOCRIT_OK;
}

// (Re)builds the step graph over the current window.
vocrit_status build_step(Batch & b) {
    WhisperSession * s = b.s;
    if (ensure_compute_ctx(*s, 32 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    // The graph's shape is fixed by the window, the longest encoder output and the batch size, so
    // a wider window needs a new graph. The cache tensors live outside it in s->kv, which is why a
    // rebuild in the middle of decoding keeps the positions already computed.
    b.sg = build_step_graph_batched(s->ctx, b.m->weights, b.hp, s->kv, b.window, b.t_enc_max, b.n, s->flash_attn_dec);
    if (b.sg.graph == nullptr || b.sg.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    return alloc(s, b.sg.graph);
}

// Before a step at position k: widens the window (and rebuilds the graph) when k lies past it.
vocrit_status grow(Batch & b, int k) {
    if (k < b.window) return VOCRIT_OK;
    // Doubles until k fits, clipped to the capacity: with a capacity of 448, 64 becomes 128, then
    // 256, then 448. Callers keep k below the capacity, since no window could hold it otherwise.
    int w = b.window;
    while (w <= k && w < b.capacity) w = std::min(w * 2, b.capacity);
    if (w == b.window) return VOCRIT_OK;
    b.window = w;
    const ggml_fp16_t off = ggml_fp32_to_fp16(k_neg_inf);
    const ggml_fp16_t on = ggml_fp32_to_fp16(0.0f);
    // The row stride of the mask is the window, so the old contents cannot be kept in place.
    // Positions 0 to k - 1 were fed earlier in this tier and are opened again; k itself is opened
    // by the step.
    b.self_mask.assign(static_cast<size_t>(b.n) * static_cast<size_t>(w), off);
    for (int i = 0; i < b.n; ++i) {
        for (int j = 0; j < k; ++j) b.self_mask[static_cast<size_t>(i) * w + j] = on;
    }
    return build_step(b);
}

// One position for every sequence: `ids` fed at position k, logits read into b.logits.
vocrit_status step(Batch & b, int k, const std::vector<int32_t> & ids) {
    const size_t n = static_cast<size_t>(b.n);
    std::vector<int32_t> pos(n, k);
    std::vector<int64_t> rows(n, k);
    // Position k must be open before the graph runs, so that the new token sees itself as well as
    // its predecessors. Later positions stay closed, which hides whatever an earlier tier left in
    // those cache slots.
    for (size_t i = 0; i < n; ++i) b.self_mask[i * static_cast<size_t>(b.window) + static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(b.sg.token_ids, ids.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(b.sg.pos_ids, pos.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(b.sg.kv_idx, rows.data(), 0, n * sizeof(int64_t));
    ggml_backend_tensor_set(b.sg.self_mask, b.self_mask.data(), 0, b.self_mask.size() * sizeof(ggml_fp16_t));
    // Every input again: the allocator may reuse an input's memory once its last reader ran.
    ggml_backend_tensor_set(b.sg.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
    if (compute(b.s, b.sg.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    ggml_backend_tensor_get(b.sg.logits, b.logits.data(), 0, b.logits.size() * sizeof(float));
    return VOCRIT_OK;
}

// The softmax probability of the no-speech id over sequence i's finite logits.
float no_speech_prob(const Batch & b, int i) {
    // The no-speech id is taken to be the one just before the no-timestamps id, for example 50362
    // when that is 50363.
    const int id = b.hp.no_timestamps_token_id - 1;
    if (id < 0 || id >= b.V) return 0.0f;
    return softmax_prob(b.logits.data() + static_cast<size_t>(i) * b.V, static_cast<size_t>(b.V), static_cast<size_t>(id));
}

// Picks the next id of utterance i from the latest step's logits. It edits a copy of the row:
// suppression lists first, then the timestamp rules, which depend on the ids generated so far, and
// then argmax at temperature zero or a random draw above it. The log-probability of the pick is
// accumulated for the quality gate.
void select_token(Batch & b, int i, Seq & q, float temperature, bool first, std::mt19937 & rng) {
    std::vector<float> row(b.logits.begin() + static_cast<long>(i) * b.V, b.logits.begin() + static_cast<long>(i + 1) * b.V);
    apply_suppress_lists(row, b.hp.suppress_tokens, b.hp.begin_suppress_tokens, first);
    apply_whisper_timestamp_rules(row, q.tokens, b.timestamps_on, b.hp.no_timestamps_token_id, b.T0, b.V, b.E,
                                  b.max_initial_index);
    float lp = 0.0f;
    int tok = 0;
    if (temperature <= 0.0f) {
        tok = sample_argmax_and_logprob(row, &lp);
    } else {
        tok = sample_from_logits(row, temperature, rng, &b.scratch);
        lp = logprob_of_token_hf(row, tok, temperature);
    }
    // The end of text counts towards the average although it is not stored: ten ids followed by it
    // give a sum over 11 values.
    q.sum_logprob += lp;
    ++q.count;
    q.last = tok;
    if (tok == b.E) {
        q.finished = true;
        q.ended = true;
        return;
    }
    q.tokens.push_back(tok);
    // Timestamp ids and ids above the text range stay in tokens, where segment retrieval needs
    // them, but are left out of the plain text.
    if (tok >= 0 && tok <= k_last_text_id && !(tok >= b.T0 && tok < b.V)) q.text.push_back(tok);
}

}  // namespace

// Appends one entry per utterance as it goes, so an abort leaves the entries of the earlier ones
// in batch_results. Invalid input gets its own error entry and does not stop the rest, which keeps
// entries aligned with the input order.
vocrit_status whisper_run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts,
                                       int n, const vocrit_run_params * params) {
    auto * s = static_cast<WhisperSession *>(session);
    if (s == nullptr || samples == nullptr || counts == nullptr) return VOCRIT_ERR_INVALID_ARG;
    s->batch_decoded = 0;
    for (int i = 0; i < n; ++i) {
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] <= 0) {
            s->batch_results.push_back(status_only(VOCRIT_ERR_INVALID_ARG));
            continue;
        }
        s->batch_results.push_back(run_one(s, samples[i], counts[i], params));
        // An abort inside the run ends the batch, as an abort between utterances does.
        if (s->batch_results.back().status == VOCRIT_ERR_ABORTED) return VOCRIT_ERR_ABORTED;
    }
    return VOCRIT_OK;
}

// Checks first whether the batch as a whole can be decoded in lockstep, then sorts utterances into
// classes. Batched ones pass through Mel, encoder, prompt building and the temperature ladder;
// those that drop out on the way are run singly at the end. Results are collected by input index
// and appended together.
vocrit_status whisper_run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                                const vocrit_run_params * params) {
    auto * s = static_cast<WhisperSession *>(session);
    if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<WhisperModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || !m->mel.has_value()) return VOCRIT_ERR_INVALID_ARG;
    const auto * ext_hdr = params != nullptr ? static_cast<const vocrit_ext_header *>(params->ext) : nullptr;
    vocrit_status st = vocrit_ext_check(ext_hdr, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), sizeof(vocrit_whisper_run_ext));
    if (st != VOCRIT_OK) return st;
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    // The caller's extension replaces the defaults as a whole; there is no merging field by field.
    if (ext_hdr != nullptr) e = *static_cast<const vocrit_whisper_run_ext *>(params->ext);
    s->batch_decoded = 0;

    const WhisperHParams & hp = m->hparams;
    const int mode = params != nullptr ? params->timestamps : 0;
    const bool timestamps_on = mode == VOCRIT_TIMESTAMPS_AUTO || mode == VOCRIT_TIMESTAMPS_SEGMENT;
    const bool gpu = !cpu_class(m->plan.primary_kind);
    const int prev = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m->tok.find("<|startofprev|>");
    // Hands the complete batch over. This is possible only while nothing has been appended to
    // batch_results, otherwise utterances would appear twice; the batched path therefore appends
    // only just before it returns.
    auto serial = [&]() { return whisper_run_batch_serial(s, samples, counts, n, params); };
    // A single utterance gains nothing from batching, and the other conditions name modes left to
    // the single run: CPU backends unless batching is forced, no flash attention, debugging,
    // word-level timestamps, and prompt conditioning that does not fit the other settings.
    if (n == 1 || !(gpu || s->force_batched_decode) || !s->flash_attn_dec || debug::enabled() ||
        mode >= VOCRIT_TIMESTAMPS_WORD || (e.prompt_condition == 1 && !e.condition_on_prev_tokens) ||
        (prev < 0 && e.condition_on_prev_tokens)) {
        return serial();
    }
    debug::init();

    Batch b(s, m);
    b.n = n;
    b.V = hp.dec_vocab_size;
    b.E = end_of_text_id(*m);
    b.T0 = hp.no_timestamps_token_id + 1;
    b.W = hp.fe_nb_max_frames >= 1 ? hp.fe_nb_max_frames : k_default_window_frames;
    b.timestamps_on = timestamps_on;
    const int window_samples = hp.fe_n_samples >= 1 ? hp.fe_n_samples : k_default_window_samples;
    const int n_ctx = hp.dec_max_target_positions;
    const int n_mels = hp.enc_num_mel_bins;
    const bool multilingual = m->caps.lang_detect;

    // Language and task.
    int task_token = -1;
    int lang_token = -1;
    const std::string language = params != nullptr && params->language != nullptr ? params->language : "";
    const int task = params != nullptr ? params->task : 0;
    if (multilingual) {
        task_token = task == 1 ? hp.translate_token_id : hp.asr_token_id;
        if (task_token < 0) return serial();
        // Codes and token ids are parallel lists matched by index. An empty language leaves
        // lang_token at -1, and each utterance is then detected separately after encoding.
        if (!language.empty()) {
            const auto it = std::find(m->lang_codes.begin(), m->lang_codes.end(), language);
            const size_t i = static_cast<size_t>(it - m->lang_codes.begin());
            if (it == m->lang_codes.end() || i >= m->lang_token_ids.size() || m->lang_token_ids[i] < 0) return serial();
            lang_token = m->lang_token_ids[i];
        }
    } else if (task == 1 || (!language.empty() && language != "en")) {
        // A model without language detection is batched only for transcription, with the language
        // unset or "en".
        return serial();
    }

    std::vector<int> shared;
    if (!shared_prompt(*m, params, e, prev, b.E, b.V, shared)) return serial();

    std::vector<float> ladder{e.temperature};
    if (e.temperature_increment > 0.0f) {
        // A start of 0 and an increment of 0.2 give six tiers: 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The
        // bound lies slightly above 1 because repeated float addition may overshoot and would lose
        // the last tier. An increment of zero or less leaves a single tier.
        for (float t = e.temperature + e.temperature_increment; t <= 1.0001f; t += e.temperature_increment) {
            ladder.push_back(t);
        }
    }
    const float mit = e.max_initial_timestamp;
    // Converts seconds to timestamp steps of 0.02 s: 1.0 becomes 50. Negative, infinite and NaN
    // values give -1.
    b.max_initial_index =
        std::isfinite(mit) && !(mit < 0.0f) ? static_cast<int>(std::floor(static_cast<double>(mit) / 0.02)) : -1;

    // Utterance classes.
    const size_t N = static_cast<size_t>(n);
    // Serial is the starting class, so audio longer than one window simply keeps it.
    std::vector<unsigned char> cls(N, k_serial);
    std::vector<vocrit_session::ResultSet> results(N);
    for (size_t i = 0; i < N; ++i) {
        if (samples[i] == nullptr || counts[i] <= 0) {
            cls[i] = k_invalid;
            results[i] = status_only(VOCRIT_ERR_INVALID_ARG);
        } else if (counts[i] <= window_samples) {
            cls[i] = k_batched;
        }
    }

    // Mel, one utterance per task.
    std::vector<std::vector<float>> mel(N);
    const int64_t t_mel = now_us();
    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Each task touches only the slots of its own utterance, so no lock is needed.
    parallel_for_all(n, threads, [&](int i) {
        const size_t u = static_cast<size_t>(i);
        if (cls[u] != k_batched) return true;
        // Short audio is padded with silence to the full window, so that each utterance yields the
        // same number of frames.
        std::vector<float> pcm(static_cast<size_t>(window_samples), 0.0f);
        std::copy(samples[i], samples[i] + counts[i], pcm.begin());
        std::vector<float> feats;
        int mels = 0;
        int frames = 0;
        // A failed or unexpectedly shaped spectrogram costs only this utterance its place in the
        // batch.
        if (m->mel->compute(pcm.data(), pcm.size(), feats, mels, frames, 1, 0) != VOCRIT_OK || mels != n_mels ||
            frames != b.W) {
            cls[u] = k_serial;
            return true;
        }
        mel[u].assign(feats.size(), 0.0f);
        for (int k = 0; k < mels; ++k) {
            for (int t = 0; t < frames; ++t) {
                // Turns rows per Mel band into rows per frame, the order handed to the encoder.
                // With 80 bands and 3000 frames, band 5 of frame 2 moves from 5 * 3000 + 2 = 15002
                // to 2 * 80 + 5 = 165.
                mel[u][static_cast<size_t>(t) * mels + k] = feats[static_cast<size_t>(k) * frames + t];
            }
        }
        return true;
    });
    const int64_t mel_us = now_us() - t_mel;

    // Encoder and language, one utterance after another.
    std::vector<std::vector<float>> enc(N);
    std::vector<int> t_enc(N, 0);
    std::vector<std::string> detected(N);
    std::vector<std::vector<int>> prompts(N);
    int64_t enc_us = 0;
    for (size_t i = 0; i < N; ++i) {
        if (cls[i] != k_batched) continue;
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        const int64_t t0 = now_us();
        int T = 0;
        st = run_whisper_encoder_on_window(s, m, mel[i].data(), n_mels, b.W, false, T);
        enc_us += now_us() - t0;
        if (st != VOCRIT_OK || T < 1 || s->enc_out.n_state != hp.dec_d_model) {
            cls[i] = k_serial;
            continue;
        }
        enc[i].resize(static_cast<size_t>(T) * static_cast<size_t>(hp.dec_d_model));
        // The encoder output belongs to the session and the next utterance runs through the same
        // encoder, so it is copied to host memory now.
        ggml_backend_tensor_get(s->enc_out.tensor, enc[i].data(), 0, enc[i].size() * sizeof(float));
        t_enc[i] = T;
        int lang = lang_token;
        if (multilingual && lang < 0 && !m->lang_token_ids.empty()) {
            int best = -1;
            st = detect_language(b, enc[i], T, best);
            // Unlike an encoder failure, which sends one utterance to the single run, a failed
            // detection ends the whole batch.
            if (st != VOCRIT_OK) return st;
            if (best >= 0) {
                lang = m->lang_token_ids[static_cast<size_t>(best)];
                if (static_cast<size_t>(best) < m->lang_codes.size()) detected[i] = m->lang_codes[static_cast<size_t>(best)];
            }
        }
        if (multilingual && lang < 0) {
            cls[i] = k_serial;
            continue;
        }
        std::vector<int> & p = prompts[i];
        // Each batched prompt has the same layout and therefore the same length, which lockstep
        // decoding depends on. A prev id with 223 prompt ids, then start, language and task give
        // 227 ids, or 228 with the no-timestamps id.
        p = shared;
        p.push_back(hp.decoder_start_token_id);
        if (multilingual) {
            p.push_back(lang);
            p.push_back(task_token);
        }
        if (!timestamps_on) p.push_back(hp.no_timestamps_token_id);
        b.t_enc_max = std::max(b.t_enc_max, T);
    }

    int n_batched = 0;
    for (size_t i = 0; i < N; ++i) n_batched += cls[i] == k_batched ? 1 : 0;

    // Runs every utterance marked serial through the single run, in input order.
    auto run_serial_ones = [&]() -> vocrit_status {
        for (size_t i = 0; i < N; ++i) {
            if (cls[i] != k_serial) continue;
            if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
            results[i] = run_one(s, samples[i], counts[i], params);
            // Marked done so that a utterance is not run again; the result waits in its input slot
            // instead of being appended here.
            cls[i] = k_done;
            if (results[i].status == VOCRIT_ERR_ABORTED) return VOCRIT_ERR_ABORTED;
        }
        return VOCRIT_OK;
    };
    if (n_batched == 0 || b.t_enc_max < 1) {
        for (size_t i = 0; i < N; ++i) {
            if (cls[i] == k_batched) cls[i] = k_serial;
        }
        st = run_serial_ones();
        if (st != VOCRIT_OK) return st;
        for (auto & r : results) s->batch_results.push_back(std::move(r));
        return VOCRIT_OK;
    }

    // Batched decode set-up.
    const size_t first = static_cast<size_t>(std::find(cls.begin(), cls.end(), k_batched) - cls.begin());
    // The first batched prompt stands for the others, since they differ only in the language id.
    const int P = static_cast<int>(prompts[first].size());
    const int shared_len = static_cast<int>(shared.size());
    // Grows from 256 by doubling until the prompt and a full attempt fit, then is clipped to the
    // decoder context. A prompt of 4 needs 260, which gives 512, clipped to 448 for a context of
    // that size.
    b.capacity = 256;
    while (b.capacity < P + k_max_steps) b.capacity *= 2;
    b.capacity = std::min(b.capacity, n_ctx);
    // A prompt reaching the cache would leave no position to decode into; the single run
    // decides what happens to it.
    if (P >= b.capacity) return serial();

    const ggml_type kv_type = kv_cache_type(*m, s->kv_precision);
    WhisperKvCache & kv = s->kv;
    // The cache is reused only if batch size, encoder length, capacity and element type all match.
    // It still has to be cleared and its cross part marked stale, because that part was computed
    // from other audio.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.n_cross == b.t_enc_max && kv.n_ctx == b.capacity &&
        kv.self_k != nullptr && kv.self_k->type == kv_type) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_filled = kv.n_filled_mirror = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        if (!kv_cache_init_batched(kv, s->backends.front(), b.capacity, b.t_enc_max, hp.dec_d_model, hp.dec_n_layers,
                                   n, kv_type)) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }

    const int64_t t_decode = now_us();
    const int D = hp.dec_d_model;
    {
        // The cross-attention keys and values depend on the audio alone, so they are computed once
        // here and shared by all tiers.
        if (ensure_compute_ctx(*s, 16 * k_mib) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
        const WhisperDecoderGraph g = build_cross_kv_graph_batched(s->ctx, m->weights, hp, kv, b.t_enc_max, n);
        if (g.graph == nullptr || g.encoder_out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if (alloc(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
        // Utterance i starts at i * t_enc_max * D. Shorter encoder outputs leave zeros behind
        // them, and rows that are not batched are zero throughout; the cross mask below hides this
        // padding.
        std::vector<float> block(N * static_cast<size_t>(b.t_enc_max) * D, 0.0f);
        for (size_t i = 0; i < N; ++i) {
            if (cls[i] != k_batched) continue;
            std::copy(enc[i].begin(), enc[i].end(), block.begin() + static_cast<long>(i * b.t_enc_max * D));
        }
        ggml_backend_tensor_set(g.encoder_out, block.data(), 0, block.size() * sizeof(float));
        if (compute(s, g.graph) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
        kv.cross_ready = true;
    }
    b.cross_mask.assign(N * static_cast<size_t>(b.t_enc_max), ggml_fp32_to_fp16(k_neg_inf));
    for (size_t i = 0; i < N; ++i) {
        // A filler row keeps one open position: with all of them at minus infinity, the attention
        // softmax would produce NaN.
        const int lim = cls[i] == k_batched ? std::min(b.t_enc_max, t_enc[i]) : 1;
        for (int t = 0; t < lim; ++t) b.cross_mask[i * b.t_enc_max + t] = ggml_fp32_to_fp16(0.0f);
    }
    // A capacity below 64 starts at the largest power of two that fits, for example 32 for a
    // capacity of 50.
    b.window = 64;
    if (b.capacity < 64) {
        b.window = 1;
        while (b.window * 2 <= b.capacity) b.window *= 2;
    }
    b.self_mask.assign(N * static_cast<size_t>(b.window), ggml_fp32_to_fp16(k_neg_inf));
    st = build_step(b);
    if (st != VOCRIT_OK) return st;
    b.logits.assign(N * static_cast<size_t>(b.V), 0.0f);


    // Each utterance draws from its own generator, seeded with base plus its index, so its samples
    // do not depend on when its neighbours finish. The generators are not reseeded between tiers.
    const uint32_t base = e.seed != 0 ? e.seed : k_batch_seed;
    std::vector<std::mt19937> rng;
    rng.reserve(N);
    for (size_t i = 0; i < N; ++i) rng.emplace_back(base + static_cast<uint32_t>(i));
    std::vector<Seq> seqs(N);
    // Number of utterances the shared stage times are divided by: 80 ms of Mel work over 4
    // utterances is reported as 20 ms each.
    const int B = std::max(n_batched, 1);
    // Turns an accepted attempt into a result. The class is set to finalized first and put back to
    // serial if the segments show that the window was not used up; in that case nothing is written
    // to results, and the single run fills the slot later.
    auto finalize = [&](size_t i, const std::vector<int> & tokens, const std::vector<int> & text) {
        cls[i] = k_finalized;
        WhisperSegmentResult seg = whisper_retrieve_segment(tokens, m->tok, 0, b.W, timestamps_on, b.T0, b.V);
        if (seg.seek_advance >= 1 && seg.seek_advance < b.W) {
            cls[i] = k_serial;  // a second pass over the window: the single run's business
            return;
        }
        vocrit_session::ResultSet & r = results[i];
        r = vocrit_session::ResultSet{};
        r.full_text = trimmed(m->tok.decode(text.data(), static_cast<int>(text.size())));
        if (timestamps_on) {
            r.segments = std::move(seg.segments);
            r.timestamp_kind = 2;
        } else {
            // Without timestamps the whole text becomes one segment.
            vocrit_session::SegmentEntry one;
            one.text = r.full_text;
            r.segments.push_back(std::move(one));
            r.timestamp_kind = 0;
        }
        r.raw_text = whisper_decode_raw(m->tok, tokens, b.T0);
        r.detected_language = detected[i];
        r.has_result = true;
        r.status = VOCRIT_OK;
        r.mel_us = mel_us / B;
        r.encode_us = enc_us / B;
    };

    for (size_t t = 0; t < ladder.size(); ++t) {
        bool pending = false;
        for (size_t i = 0; i < N; ++i) pending = pending || cls[i] == k_batched;
        if (!pending) break;
        const float temperature = ladder[t];
        // Closing each position makes the previous tier's cache entries invisible, so the cache
        // need not be cleared. The window keeps the width it has reached.
        std::fill(b.self_mask.begin(), b.self_mask.end(), ggml_fp32_to_fp16(k_neg_inf));
        for (size_t i = 0; i < N; ++i) {
            Seq & q = seqs[i];
            q.tokens.clear();
            q.text.clear();
            q.sum_logprob = 0.0;
            q.count = 0;
            q.last = 0;
            q.ended = false;
            // Utterances settled in an earlier tier start as finished, so they cannot hold up the
            // loop or change their result.
            q.finished = cls[i] != k_batched;
        }
        std::vector<int32_t> ids(N);
        for (int j = 0; j < P; ++j) {
            if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
            st = grow(b, j);
            if (st != VOCRIT_OK) return st;
            for (size_t i = 0; i < N; ++i) ids[i] = cls[i] == k_batched ? prompts[i][static_cast<size_t>(j)] : b.E;
            st = step(b, j, ids);
            if (st != VOCRIT_OK) return st;
            // Position shared_len holds the decoder-start token, and the no-speech probability is
            // read from the logits right after it. Without a shared prompt that is position 0;
            // with 224 shared ids it is position 224.
            if (j == shared_len && t == 0) {
                for (size_t i = 0; i < N; ++i) {
                    if (cls[i] == k_batched) seqs[i].no_speech = no_speech_prob(b, static_cast<int>(i));
                }
            }
        }
        // The logits of the last prompt position already predict the first generated id, so it is
        // picked before another step runs.
        for (size_t i = 0; i < N; ++i) {
            if (cls[i] == k_batched) select_token(b, static_cast<int>(i), seqs[i], temperature, true, rng[i]);
        }
        // The id picked from position k - 1 is fed at k. The loop ends when each row is finished,
        // the cache is full or the cap is reached; a sequence cut off this way has no end of text
        // and is judged as it stands.
        for (int k = P, steps = 0; steps < k_max_steps - 1; ++k, ++steps) {
            if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
            bool all = true;
            for (const Seq & q : seqs) all = all && q.finished;
            if (all || k >= b.capacity) break;
            st = grow(b, k);
            if (st != VOCRIT_OK) return st;
            // The graph has a fixed batch size, so finished rows are still fed a valid id and
            // their output is not read.
            for (size_t i = 0; i < N; ++i) ids[i] = seqs[i].finished ? b.E : seqs[i].last;
            st = step(b, k, ids);
            if (st != VOCRIT_OK) return st;
            for (size_t i = 0; i < N; ++i) {
                if (!seqs[i].finished) select_token(b, static_cast<int>(i), seqs[i], temperature, false, rng[i]);
            }
        }
        for (size_t i = 0; i < N; ++i) {
            if (cls[i] != k_batched) continue;
            Seq & q = seqs[i];
            std::vector<int> judged = q.tokens;
            // The end of text is not kept in tokens, so it is added back for the compression ratio
            // when the sequence really ended.
            if (q.ended) judged.push_back(b.E);
            const float ratio = compute_compression_ratio_hf(judged, b.V);
            const float avg = q.count > 0 ? static_cast<float>(q.sum_logprob / q.count) : k_neg_inf;
            q.last_tokens = q.tokens;
            q.last_text = q.text;
            // Silence is tested before the quality gates and yields an empty result instead of a
            // retry. With the default thresholds, a no-speech probability of 0.7 and an average of
            // -1.2 qualify.
            if (q.no_speech > e.no_speech_threshold && avg < e.logprob_threshold) {
                finalize(i, {}, {});
            } else if (ratio <= e.compression_ratio_threshold && avg >= e.logprob_threshold) {
                // Both gates accept equality: a ratio of 2.4 with an average of -1.0 passes at the
                // defaults. An utterance that fails either one stays k_batched and is decoded
                // again in the next tier.
                finalize(i, q.tokens, q.text);
            }
        }
    }
    for (size_t i = 0; i < N; ++i) {
        // The ladder is exhausted, so the attempt at the last temperature is taken although it
        // failed the gates.
        if (cls[i] == k_batched) finalize(i, seqs[i].last_tokens, seqs[i].last_text);
    }
    const int64_t decode_us = now_us() - t_decode;
    for (size_t i = 0; i < N; ++i) {
        // Utterances that finalize sent back to the single run are skipped here, as their timings
        // come from that run.
        if (cls[i] == k_finalized) results[i].decode_us = decode_us / B;
    }
    int n_decoded = 0;
    for (size_t i = 0; i < N; ++i) n_decoded += cls[i] == k_finalized ? 1 : 0;

    // Counted before the serial runs, which change k_serial to k_done.
    int n_serial = 0;
    for (size_t i = 0; i < N; ++i) n_serial += cls[i] == k_serial ? 1 : 0;
    st = run_serial_ones();
    if (st != VOCRIT_OK) return st;
    s->batch_decoded = n_decoded;

    if (env::flag("VOCRIT_PERF_DEBUG")) {
        log_msg(VOCRIT_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, n_batched, n_serial, static_cast<int>(ladder.size()), timestamps_on ? 1 : 0, b.t_enc_max, b.window,
                b.capacity, P, static_cast<double>(mel_us) / 1000.0, static_cast<double>(enc_us) / 1000.0, n_batched,
                static_cast<double>(decode_us) / 1000.0);
    }
    // Nothing is appended before this point on the batched path, so an error or abort above adds
    // no partial set of results.
    for (auto & r : results) s->batch_results.push_back(std::move(r));
    return VOCRIT_OK;
}

}  // namespace vocrit::whisper
