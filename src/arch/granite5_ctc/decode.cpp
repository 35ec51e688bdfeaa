/*
 * Runs a CTC speech model on one clip or a batch and writes the text into the session. Samples
 * become stacked features, the encoder turns them into logits per frame, and a greedy collapse
 * picks the tokens from which the session's result is built. The batch path pads the clips to a
 * common length and encodes them together; if feature extraction or the encoder fails, it falls
 * back to running them one by one. Both paths reuse the session's input and logits buffers, so a
 * session serves one call at a time.
 */
#include "arch/granite5_ctc/decode.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "arch/granite5_ctc/encoder.h"
#include "audio/too_short.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"

namespace vocrit::granite5_ctc {
namespace {

bool is_blank_byte(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Leading blanks dropped, every run of blanks one space, trailing spaces dropped.
std::string fold_whitespace(const std::string & in) {
    std::string out;
    out.reserve(in.size());
    bool pending = false;
    for (char c : in) {
        if (is_blank_byte(c)) {
            // A blank is only remembered here and written when the next visible character arrives.
            // Leading blanks find out empty and trailing ones are never written, so " a \n b "
            // becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

int64_t duration_ms(const Granite5CtcHParams & hp, int n) {
    if (hp.sample_rate < 1 || n <= 0) return 0;
    // Fractions of a millisecond are cut off: 40000 samples at 16000 Hz give 2500.
    return static_cast<int64_t>(static_cast<uint64_t>(n) * 1000u / static_cast<uint64_t>(hp.sample_rate));
}

// Checked before any work because both run paths dereference the mel front-end and need at least
// one backend.
bool model_ready(const Granite5CtcModel * m) { return m != nullptr && !m->plan.backends.empty() && m->mel != nullptr; }

}  // namespace

// Takes the best class of each frame and keeps it only when it differs from the previous frame's
// and is not the blank. With blank 0, the classes 5 5 0 5 give two tokens, at frames 0 and 3.
void ctc_greedy_collapse(const float * logits, int frames, int V, int blank_id, std::vector<CtcToken> & out) {
    out.clear();
    if (logits == nullptr || V <= 0) {
        return;
    }
    int prev = -1;
    for (int t = 0; t < frames; ++t) {
        const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
        int k = 0;
        for (int j = 1; j < V; ++j) {
            // The strict comparison lets the lowest index win a tie.
            if (row[j] > row[k]) k = j;
        }
        if (k != prev && k != blank_id) {
            double sum = 0.0;
            // This is the softmax probability of class k, written as 1 / sum of exp(x_j - x_k). As
            // k is the largest, the exponents are at most 0 and cannot overflow. Logits 2 and 0
            // give 1 / (1 + 0.135), about 0.88. A NaN sum fails the test below and yields 0.
            for (int j = 0; j < V; ++j) sum += std::exp(static_cast<double>(row[j] - row[k]));
            const float p = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
            out.push_back(CtcToken{k, p, t});
        }
        // Blanks update prev as well, which is what allows the same token to be emitted again
        // after a blank.
        prev = k;
    }
}

void build_result(vocrit_session * s, const Tokenizer & tok, const Granite5CtcHParams & hp,
                  const std::vector<CtcToken> & tokens, int64_t duration_ms) {
    (void) hp;
    // All earlier output is cleared first, so nothing from a previous clip remains if this one has
    // no tokens.
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->full_text.clear();
    s->raw_text.clear();
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (const CtcToken & t : tokens) {
        vocrit_session::TokenEntry e;
        e.id = t.id;
        // Each token gets its own piece of text, whereas the full text below is decoded from all
        // ids in one call and not joined from these pieces.
        e.text = tok.decode(&t.id, 1);
        e.p = t.p;
        // No token timing or word grouping is produced: times stay 0, word is -1 for none, and the
        // frame kept in CtcToken is not used here.
        e.t0_ms = e.t1_ms = 0;
        e.segment = 0;
        e.word = -1;
        s->tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // Set before the early return, so a clip without speech counts as a valid result with empty
    // text and no segments.
    s->has_result = true;
    s->timestamp_kind = 0;
    if (tokens.empty()) {
        return;
    }
    s->raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
    s->full_text = fold_whitespace(s->raw_text);
    vocrit_session::SegmentEntry seg;
    seg.text = s->full_text;
    seg.t0_ms = 0;
    seg.t1_ms = std::max<int64_t>(duration_ms, 0);
    seg.first_token = 0;
    // One segment covers the whole clip and every token, so its count must equal the size of the
    // token list.
    seg.n_tokens = static_cast<int32_t>(s->tokens.size());
    s->segments.push_back(std::move(seg));
}

void decode_and_populate(vocrit_session * s, const Granite5CtcModel * m, const float * logits, int frames, int V,
                         int64_t duration_ms, int batch_index) {
    if (debug::enabled()) {
        std::string name = "dec.ctc_logits";
        // A negative index marks a single run and leaves the name plain; item 2 of a batch is
        // dumped as dec.ctc_logits.b2.
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[2] = {frames, V};
        debug::dump_host_f32(name.c_str(), logits, int64_t{frames} * V, shape, 2, "decoder.ctc_logits");
    }
    const int64_t t0 = now_us();
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(logits, frames, V, m->hparams.blank_id, tokens);
    build_result(s, m->tok, m->hparams, tokens, duration_ms);
    s->decode_us = now_us() - t0;
}

double ms_per_encoder_frame(const Granite5CtcHParams & hp) {
    if (hp.sample_rate < 1) return 0.0;
    std::vector<int32_t> distinct = hp.subsample_layers;
    // std::unique merges only neighbouring equal entries, so repeats must stand next to each other
    // to count once: {4, 4, 8} leaves two. Each remaining entry doubles the frame length. With hop
    // 160, stack factor 2, one entry and 16000 Hz, the result is 160 * 2 * 2 * 1000 / 16000 = 40
    // ms.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return static_cast<double>(hp.hop_length) * hp.stack_factor * std::ldexp(1.0, static_cast<int>(distinct.size())) *
           1000.0 / hp.sample_rate;
}

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    (void) params;
    auto * s = static_cast<Granite5CtcSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const Granite5CtcModel *>(s->model);
    if (!model_ready(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Checked before the costly work, so a request that is already cancelled leaves the earlier
    // result untouched.
    if (s->abort_requested()) {
        s->aborted = true;
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    const Granite5CtcHParams & hp = m->hparams;
    const int64_t t0 = now_us();
    int T_in = 0;
    // Too short for the front-end, or for the subsampling that the encoder's builder refuses.
    const int64_t least = encoder_min_samples(hp);
    // This only logs. The error status comes from the front-end or the encoder further down,
    // whichever refuses the clip.
    if (n_samples < least) {
        log_audio_too_short("granite5_ctc run", static_cast<size_t>(n_samples), static_cast<size_t>(least),
                            hp.sample_rate);
    }
    vocrit_status st = compute_encoder_input(*m->mel, hp, samples, n_samples, s->n_threads, s->enc_input, T_in);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR,
                "granite5_ctc run: frontend failed on %d samples (%.2f s) \xE2\x80\x94 the clip is too short to "
                "produce an encoder frame.",
                n_samples, static_cast<double>(n_samples) / std::max(hp.sample_rate, 1));
        return st;
    }
    s->mel_us = now_us() - t0;
    EncoderBuild b;
    // The empty list means there are no per-item lengths, as a single clip has no padding; the
    // batch path passes its frame counts here.
    st = run_encoder(s, m, T_in, {}, b);
    if (st != VOCRIT_OK) return st;
    const size_t n_logits = static_cast<size_t>(ggml_nelements(b.logits));
    s->logits.resize(n_logits);
    ggml_backend_tensor_get(b.logits, s->logits.data(), 0, n_logits * sizeof(float));
    // The duration comes from the input samples and not from the encoder frames, so rounding in
    // the subsampling does not affect it.
    decode_and_populate(s, m, s->logits.data(), b.T_out, hp.output_dim, duration_ms(hp, n_samples), -1);
    return VOCRIT_OK;
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params) {
    auto * s = static_cast<Granite5CtcSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || count <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const Granite5CtcModel *>(s->model);
    if (!model_ready(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    const Granite5CtcHParams & hp = m->hparams;
    // The threads are split between clips and the work within each clip. With t = 8 and 3 clips
    // there are 3 workers of 2 threads; with t = 4 and 10 clips, 4 workers of 1.
    const int t = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    const int workers = std::max(1, std::min(t, count));
    const int inner = std::max(1, t / workers);
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int32_t> frames(static_cast<size_t>(count), 0);
    const int64_t t_mel = now_us();
    // Each task writes only to its own slots in feats and frames, both sized beforehand, so no
    // lock is needed.
    const bool all_ok = parallel_for_all(count, workers, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        // One unusable clip makes all_ok false and sends the whole batch to the serial path, where
        // run returns a status for each clip by itself.
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        int T_i = 0;
        const vocrit_status st =
            compute_encoder_input(*m->mel, hp, samples[i], n_samples[i], inner, feats[k], T_i);
        frames[k] = T_i;
        return st == VOCRIT_OK && T_i >= 1;
    });
    const int64_t mel_us = now_us() - t_mel;

    if (all_ok) {
        const int T_max = *std::max_element(frames.begin(), frames.end());
        const size_t I = static_cast<size_t>(hp.input_dim);
        const size_t per = static_cast<size_t>(T_max) * I;
        // Each clip gets a slot of T_max frames and the zeros stay as padding after the shorter
        // ones. With 50 and 80 frames of 160 values, a slot is 12800 values, and the last 30
        // frames of the first clip remain zero.
        s->enc_input.assign(static_cast<size_t>(count) * per, 0.0f);
        for (size_t i = 0; i < feats.size(); ++i) {
            std::copy(feats[i].begin(), feats[i].end(), s->enc_input.begin() + static_cast<std::ptrdiff_t>(i * per));
        }
        EncoderBuild b;
        if (run_encoder(s, m, T_max, frames, b) == VOCRIT_OK) {
            const size_t n_logits = static_cast<size_t>(ggml_nelements(b.logits));
            s->logits.resize(n_logits);
            ggml_backend_tensor_get(b.logits, s->logits.data(), 0, n_logits * sizeof(float));
            const int O = hp.output_dim;
            // The logits of one item span T_out frames of O values, padding included, so slices
            // are cut at this fixed stride.
            const size_t stride = static_cast<size_t>(O) * static_cast<size_t>(b.T_out);
            return decode_batch_slices(
                s, count, s->logits.data(), stride, s->encode_us, mel_us, [&](int item, const float * data) {
                    // Only the item's own frames are decoded; going on to T_out could turn padding
                    // into extra tokens.
                    const int valid = std::min(b.T_out, b.out_lengths[static_cast<size_t>(item)]);
                    if (valid < 1) {
                        // Its own run would stop at the subsampling that empties it.
                        const std::string who = "granite5_ctc run_batch: utterance " + std::to_string(item);
                        log_audio_too_short(who.c_str(), static_cast<size_t>(n_samples[item]),
                                            static_cast<size_t>(encoder_min_samples(hp)), hp.sample_rate);
                        return VOCRIT_ERR_GGUF_LOAD;
                    }
                    decode_and_populate(s, m, data, valid, O, duration_ms(hp, n_samples[item]), item);
                    return VOCRIT_OK;
                });
        }
        // Drops any results already in the list before the serial path fills it again.
        s->batch_results.clear();
    }
    return run_batch_serial(s, samples, n_samples, count, [&](const float * x, int n) {
        // The session is shared by all clips, so the previous clip's result is cleared in case
        // this run fails before writing its own.
        s->clear_result();
        return run(s, x, n, params);
    });
}

}  // namespace vocrit::granite5_ctc
