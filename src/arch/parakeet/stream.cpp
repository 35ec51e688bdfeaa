// The stream hooks: cache-aware streams (chunked_limited) hand complete chunks of Mel frames
// to the chunk encoder; buffered streams (chunked_limited_with_rc) hand windows of audio to
// the buffered emitter. Both decode with the RNN-T decoder, whose state carries over.
#include "arch/parakeet/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "arch/parakeet/decode.h"
#include "nn/fastconformer/graphs.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/recognize.h"
#include "arch/parakeet/result.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"
#include "nn/kv_type.h"

namespace vocrit::parakeet {
namespace {

constexpr int64_t k_stream_rate = 16000;  // the rate of the audio fed

ParakeetSession * as_session(vocrit_session * s) { return static_cast<ParakeetSession *>(s); }

// Any other attention style is refused by both validate and begin.
bool streamable_style(int style) {
    return style == k_att_chunked_limited || style == k_att_chunked_limited_with_rc;
}

// Both stream modes decode with the RNN-T streaming decoder.
vocrit_status check_head(const ParakeetModel & m) {
    if (m.host == nullptr || m.host->head_kind != k_head_rnnt) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet: streaming needs an RNN-T head");
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    return VOCRIT_OK;
}

// Times are kept in microseconds and cut, not rounded, to milliseconds: 159999 us is reported as
// 159 ms. A caller that wants no update passes null.
void fill_update(vocrit_stream_update * u, bool changed, const vocrit_session & s, int64_t pending_us) {
    if (u == nullptr) return;
    u->changed = changed;
    u->revision = s.revision;
    u->received_ms = s.received_us / 1000;
    u->committed_ms = s.committed_us / 1000;
    u->pending_ms = pending_us / 1000;
}

// The chunk the encoder sees: num_mels rows of `window` frames, the last `n_new` of them new;
// stream frame g = consumed - (window - n_new) + j sits at pending frame g - f0 (zeros before
// the stream's start).
void gather_chunk(const std::vector<float> & mel, int n_mels, int F, int64_t f0, int64_t consumed, int window,
                  int n_new, std::vector<float> & chunk) {
    // Zero filling first means that a skipped frame needs no further handling.
    chunk.assign(static_cast<size_t>(n_mels) * window, 0.0f);
    for (int j = 0; j < window; ++j) {
        // With consumed = 8, window = 17 and n_new = 8, g runs from -1 to 15: column 0 stays zero,
        // column 1 takes stream frame 0 and column 16 takes frame 15. The first nine columns are
        // context, the last eight are new.
        const int64_t g = consumed - (window - n_new) + j;
        const int64_t at = g - f0;
        if (g < 0 || at < 0 || at >= F) continue;
        for (int b = 0; b < n_mels; ++b) {
            // Both buffers are channel-major but have different row lengths, F in the source and
            // `window` in the chunk, so the frames cannot be copied as one block.
            chunk[static_cast<size_t>(b) * window + j] = mel[static_cast<size_t>(b) * F + static_cast<size_t>(at)];
        }
    }
}

}  // namespace

vocrit_status stream_validate(const vocrit_session * session, const vocrit_run_params *,
                              const vocrit_stream_params * stream) {
    const auto * s = static_cast<const ParakeetSession *>(session);
    if (s == nullptr || s->model == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const ParakeetModel *>(s->model);
    if (m->plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    if (!streamable_style(m->hparams.att_context_style)) return VOCRIT_ERR_NOT_IMPLEMENTED;
    const vocrit_status st = check_head(*m);
    if (st != VOCRIT_OK) return st;
    if (m->hparams.att_context_style == k_att_chunked_limited_with_rc) {
        // The null outputs mean that only the status is wanted; stream_begin calls the same
        // resolver to get the numbers.
        return resolve_buffered_stream_geom(m, stream, nullptr, nullptr, nullptr);
    }
    return resolve_cache_aware_stream_geom(m, stream, nullptr, nullptr);
}

vocrit_status stream_begin(vocrit_session * session, const vocrit_run_params * run,
                           const vocrit_stream_params * stream) {
    ParakeetSession * s = as_session(session);
    if (s == nullptr || s->model == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<ParakeetModel *>(s->model);
    if (m->plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    debug::init();
    const ParakeetHParams & hp = m->hparams;
    if (!streamable_style(hp.att_context_style)) return VOCRIT_ERR_NOT_IMPLEMENTED;
    vocrit_status st = check_head(*m);
    if (st != VOCRIT_OK) return st;
    // Asking for diarization does not fail the stream: it is logged, and decoding goes on. A model
    // without a diarizer gets no warning.
    if (run != nullptr && run->diarize == VOCRIT_SWITCH_ON && m->diarizer != nullptr) {
        log_msg(VOCRIT_LOG_WARN, "parakeet: diarize=ON is not yet supported on the streaming API; the stream is "
                                 "decoded single-speaker (use vocrit_run for multitalker)");
    }
    s->stream_total = 0;
    if (hp.att_context_style == k_att_chunked_limited_with_rc) {
        int32_t L = 0, C = 0, R = 0;
        st = resolve_buffered_stream_geom(m, stream, &L, &C, &R);
        if (st != VOCRIT_OK) return st;
        // Samples per encoder frame: subsampling 8 and hop 160 give 1280, so a chunk of 25 frames
        // is 32000 samples, or 2 s at 16 kHz.
        const int32_t spf = hp.subsampling_factor * hp.hop_length;
        BufferedStreamState & bs = s->buffered_state;
        // A fresh state puts the consumed, dropped and look-ahead counts back to zero and clears
        // first_done, so the new stream waits for its look-ahead again.
        bs = BufferedStreamState{};
        bs.left_frames = L;
        bs.chunk_frames = C;
        bs.right_frames = R;
        bs.left_samples = L * spf;
        bs.chunk_samples = C * spf;
        bs.right_samples = R * spf;
        s->buffered = true;
        s->pending_pcm.clear();
        s->stream_tokens.clear();
        // The language is copied because later chunks need it after this call has returned; the
        // flag records whether one was given at all.
        s->stream_has_language = run != nullptr && run->language != nullptr;
        s->stream_language_copy = s->stream_has_language ? run->language : "";
        s->stream_keep_special = run != nullptr && run->keep_special_tokens;
        reset_streaming_decoder_state(s, m);
        return VOCRIT_OK;
    }
    s->buffered = false;
    int32_t left = 0;
    int32_t right = 0;
    st = resolve_cache_aware_stream_geom(m, stream, &left, &right);
    if (st != VOCRIT_OK) return st;

    s->pending_pcm.clear();
    s->stream_tokens.clear();
    s->stream_has_language = run != nullptr && run->language != nullptr;
    s->stream_language_copy = s->stream_has_language ? run->language : "";
    s->stream_keep_special = run != nullptr && run->keep_special_tokens;

    // The caches must exist before they can be zeroed, and both steps come before the chunk
    // geometry is written into the same struct.
    st = init_streaming_caches(s, m);
    if (st != VOCRIT_OK) return st;
    zero_streaming_caches(s);
    reset_streaming_decoder_state(s, m);

    ParakeetStreamingCaches & c = s->caches;
    const int sub = hp.subsampling_factor;
    // Values the model leaves unset are derived from the subsampling factor. With sub = 8, pc
    // becomes 9 Mel frames of overlap and dx becomes (9 - 1) / 8 + 1 = 2.
    const int pc = hp.pre_encode_cache_size < 1 ? sub + 1 : hp.pre_encode_cache_size;
    const int dx = hp.drop_extra_pre_encoded <= 0 ? (pc - 1) / std::max(sub, 1) + 1 : hp.drop_extra_pre_encoded;
    const int sf = hp.sampling_frames_first < 1 ? sub : hp.sampling_frames_first;
    c.att_left = left;
    c.att_right = right;
    // The first chunk has no past, so its window holds new frames only and nothing is dropped.
    // Later windows add pc frames of context: with sub = 8, sf = 8, right = 1 and pc = 9, the
    // first chunk is 16 of 16 frames new, and the next ones 16 of 25.
    c.first_new = c.first_window = sf + sub * right;
    c.next_new = sub * (1 + right);
    c.next_window = sub * (1 + right) + pc;
    c.first_drop = 0;
    c.next_drop = dx;
    c.first_chunk = true;
    c.chunk_index = 0;
    // Comes last because the graph it prepares depends on the window and drop set just above.
    prepare_first_streaming_chunk(s, m);
    return VOCRIT_OK;
}

vocrit_status stream_feed(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update) {
    ParakeetSession * s = as_session(session);
    if (s == nullptr || s->model == nullptr) return VOCRIT_ERR_INVALID_ARG;
    // Tested before the samples are appended, so a call refused here has not taken its audio.
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    // Null or empty input is not an error: the call goes on with the audio already pending.
    if (samples != nullptr && n > 0) {
        s->pending_pcm.insert(s->pending_pcm.end(), samples, samples + n);
        s->stream_total += n;
    }
    // Derived from the running total, not summed per call, so rounding does not build up: 16000
    // samples are 1000000 us.
    s->received_us = s->stream_total * 1000000 / k_stream_rate;
    auto * m = static_cast<ParakeetModel *>(s->model);
    if (m->plan.backends.empty() || m->frontend == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const size_t tokens_before = s->stream_tokens.size();
    const ParakeetHParams & hp = m->hparams;
    ParakeetStreamingCaches & c = s->caches;

    if (s->buffered) {
        BufferedStreamState & bs = s->buffered_state;
        bool emitted = false;
        for (;;) {
            if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
            // The first chunk must also wait for its look-ahead; later ones find theirs already
            // received and need only one chunk more. With chunk and look-ahead both 32000 samples,
            // chunks run at 64000, 96000, 128000 and so on.
            const int64_t need = bs.chunk_samples + (bs.first_done ? 0 : bs.right_samples);
            // dropped plus the pending size is the end of the received audio on the stream's time
            // line, the same scale as consumed, whatever has been removed from the front. The loop
            // relies on emit_buffered_chunk to advance consumed.
            if (bs.dropped + static_cast<int64_t>(s->pending_pcm.size()) < bs.consumed + need) break;
            const vocrit_status st = emit_buffered_chunk(s, m, need, false, 0);
            if (st != VOCRIT_OK) return st;
            emitted = true;
        }
        const bool changed = s->stream_tokens.size() != tokens_before;
        if (changed) {
            rebuild_streaming_result_text(s, m);
            // Tokens count as committed at once, but words and segments only in stream_finalize,
            // since a chunk can end in the middle of a word.
            s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
            s->n_committed_segments = 0;
            s->n_committed_words = 0;
            s->revision += 1;
        }
        if (emitted) {
            // The look-ahead has been heard but not yet decoded as a centre, so it does not count:
            // consumed = 64000 with lookahead = 32000 commits 2 s.
            s->committed_us = (bs.consumed - bs.lookahead) * 1000000 / k_stream_rate;
        }
        fill_update(update, changed, *s, s->received_us - s->committed_us);
        return VOCRIT_OK;
    }

    std::vector<float> mel;
    int n_mels = 0;
    int F = 0;
    const int64_t t_mel = now_us();
    // Features are computed anew over the whole pending buffer on each call, which is why used
    // audio is removed from it further down.
    vocrit_status st = m->frontend->compute(s->pending_pcm.data(), s->pending_pcm.size(), mel, n_mels, F, s->n_threads, 0,
                                            &s->stop);
    s->mel_us += now_us() - t_mel;
    // Taken as having too little audio for any frame yet: the samples stay pending and the call
    // succeeds with nothing changed.
    if (st == VOCRIT_ERR_INVALID_ARG) {
        fill_update(update, false, *s, s->received_us - s->committed_us);
        return VOCRIT_OK;
    }
    if (st != VOCRIT_OK) return st;

    const int hop = std::max(hp.hop_length, 1);
    const int half = hp.n_fft / 2;
    // Half an FFT window in hops, rounded up. The last frames reach past the audio received so far
    // and would change when more arrives, so they are held back: n_fft = 512 and hop = 160 give
    // (256 + 159) / 160 = 2.
    const int pad = (half + hop - 1) / hop;
    // Stream index of the first pending Mel frame. Audio is dropped in whole hops, so the division
    // is exact and the frame grid does not shift.
    const int64_t f0 = c.dropped_samples / hop;
    std::vector<float> chunk;
    for (;;) {
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        const int N = c.first_chunk ? c.first_new : c.next_new;
        const int W = c.first_chunk ? c.first_window : c.next_window;
        const int drop = c.first_chunk ? c.first_drop : c.next_drop;
        // With N = 16, pad = 2 and nothing consumed, the first chunk waits for 18 frames.
        if (f0 + F - c.consumed_frames < pad + N) break;
        gather_chunk(mel, n_mels, F, f0, c.consumed_frames, W, N, chunk);
        // Cleared only after N, W and drop have been read for this chunk. consumed_frames is not
        // touched here: the loop ends because emit_streaming_chunk advances it.
        c.first_chunk = false;
        const int64_t t_enc = now_us();
        st = emit_streaming_chunk(s, m, chunk.data(), W, drop, N, nullptr, nullptr, 0);
        if (st != VOCRIT_OK) return st;
        s->encode_us += now_us() - t_enc;
    }

    const bool changed = s->stream_tokens.size() != tokens_before;
    if (changed) {
        rebuild_streaming_result_text(s, m);
        s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
        s->n_committed_segments = 0;
        s->n_committed_words = 0;
        s->revision += 1;
    }

    // Audio no later chunk's Mel frames depend on leaves the pending buffer in whole hops.
    const int64_t first_needed = (c.consumed_frames - c.next_window + c.next_new) * hop - half;
    // The next window reaches next_window - next_new frames back, and its oldest frame half an FFT
    // window further. With 9 frames of context, 25 consumed, hop 160 and half 256, that is 16 *
    // 160 - 256 = 2304, so 14 hops or 2240 samples can go. Early in a stream the value is negative
    // and nothing is dropped.
    if (first_needed > c.dropped_samples) {
        const int64_t q = ((first_needed - c.dropped_samples) / hop) * hop;
        if (q >= 1 && q <= static_cast<int64_t>(s->pending_pcm.size())) {
            // The buffer and dropped_samples must change together, or f0 would place the remaining
            // frames wrongly.
            s->pending_pcm.erase(s->pending_pcm.begin(), s->pending_pcm.begin() + q);
            c.dropped_samples += q;
        }
    }
    s->committed_us = c.consumed_frames * 1000000 * hop / k_stream_rate;
    fill_update(update, changed, *s, s->received_us - s->committed_us);
    return VOCRIT_OK;
}

vocrit_status stream_finalize(vocrit_session * session, vocrit_stream_update * update) {
    ParakeetSession * s = as_session(session);
    if (s == nullptr || s->model == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<ParakeetModel *>(s->model);
    if (m->plan.backends.empty() || m->frontend == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const size_t tokens_before = s->stream_tokens.size();
    const ParakeetHParams & hp = m->hparams;
    ParakeetStreamingCaches & c = s->caches;
    if (s->buffered) {
        BufferedStreamState & bs = s->buffered_state;
        const int64_t total = bs.dropped + static_cast<int64_t>(s->pending_pcm.size());
        // Even with all audio consumed, the last look-ahead has served only as context and still
        // has to be decoded, so this call may take zero new samples. Silence stands in for the
        // look-ahead that will not come. A stream without audio skips this.
        if (bs.consumed < total || bs.lookahead > 0) {
            if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
            const vocrit_status st = emit_buffered_chunk(s, m, total - bs.consumed, true, bs.right_samples);
            if (st != VOCRIT_OK) return st;
        }
    } else if (!s->pending_pcm.empty()) {
        std::vector<float> mel;
        int n_mels = 0;
        int F = 0;
        const vocrit_status st =
            m->frontend->compute(s->pending_pcm.data(), s->pending_pcm.size(), mel, n_mels, F, s->n_threads, 0, &s->stop);
        // A remainder too short to yield a frame is no failure: there is just nothing more to
        // encode.
        if (st != VOCRIT_OK && st != VOCRIT_ERR_INVALID_ARG) return st;
        if (st == VOCRIT_OK) {
            const int hop = std::max(hp.hop_length, 1);
            const int64_t f0 = c.dropped_samples / hop;
            // Everything left is taken, including the edge frames stream_feed held back, as no
            // later audio can change them.
            const int64_t v = f0 + F - c.consumed_frames;
            if (v > 0) {
                const int N = c.first_chunk ? c.first_new : c.next_new;
                const int W = c.first_chunk ? c.first_window : c.next_window;
                const int drop = c.first_chunk ? c.first_drop : c.next_drop;
                // The context keeps its full length while the new part is whatever remains, which
                // can exceed a normal chunk: with N = 16 and pad = 2, feed may leave up to 17
                // frames. If no chunk has run yet, W - N is 0 and the window is just v.
                const int window = (W - N) + static_cast<int>(v);
                std::vector<float> chunk;
                gather_chunk(mel, n_mels, F, f0, c.consumed_frames, window, static_cast<int>(v), chunk);
                c.first_chunk = false;
                const int64_t t_enc = now_us();
                const vocrit_status est =
                    emit_streaming_chunk(s, m, chunk.data(), window, drop, static_cast<int>(v), nullptr, nullptr, 0);
                if (est != VOCRIT_OK) return est;
                s->encode_us += now_us() - t_enc;
            }
        }
    }
    // Also runs when there is no result yet, so a stream that gave no tokens is still rebuilt
    // once.
    if (s->stream_tokens.size() != tokens_before || !s->has_result) {
        rebuild_streaming_result_text(s, m);
    }
    s->committed_us = s->received_us;
    // Read after the rebuild, so the counts describe the final lists; from here on words and
    // segments are committed too.
    s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
    s->n_committed_words = static_cast<int32_t>(s->words.size());
    s->n_committed_segments = static_cast<int32_t>(s->segments.size());
    s->revision += 1;
    // Unlike in stream_feed, `changed` tells whether a result is present, not whether this call
    // added tokens.
    fill_update(update, s->has_result, *s, 0);
    return VOCRIT_OK;
}

void stream_reset(vocrit_session * session) {
    ParakeetSession * s = as_session(session);
    if (s == nullptr) return;
    s->pending_pcm.clear();
    // clear() keeps the capacity, so this asks for the memory of a long stream back. The token
    // list and decoder state are left alone; stream_begin resets them.
    s->pending_pcm.shrink_to_fit();
    s->stream_total = 0;
}

}  // namespace vocrit::parakeet
