// The moonshine_streaming stream hooks: PCM is collected as it arrives; an encoder frame is
// committed (its cross keys and values computed once and kept on the host) as soon as its
// right look-ahead has arrived; every I committed frames the whole committed prefix is decoded
// again, and the prefix the last K hypotheses agree on becomes the committed token count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "arch/moonshine_streaming/stream.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"

// Callers fill this struct themselves and its size is checked at run time, so a change of layout
// has to show up at compile time.
static_assert(sizeof(vocrit_moonshine_streaming_stream_ext) == 24, "vocrit_moonshine_streaming_stream_ext is 24 bytes");

namespace vocrit::moonshine_streaming {
namespace {

// Has to equal the kind written by the init function at the end, or blocks prepared there would be
// refused.
constexpr uint32_t k_kind = VOCRIT_EXT_KIND('M', 'S', 'S', 'T');
constexpr int k_default_interval_ms = 240;
constexpr int k_sample_rate = 16000;

MoonshineStreamingModel * usable_model(const vocrit_session * session) {
    if (session == nullptr || session->model == nullptr || session->model->arch != &arch) return nullptr;
    auto * m = static_cast<MoonshineStreamingModel *>(session->model);
    return m->plan.backends.empty() ? nullptr : m;
}

// The extension check and the interval it asks for (−1: the default).
vocrit_status check_params(const vocrit_stream_params * params, int & interval_ms) {
    // Set before the early returns, so that null parameters or a missing extension block give the
    // default interval.
    interval_ms = k_default_interval_ms;
    if (params == nullptr || params->ext == nullptr) return VOCRIT_OK;
    const auto * header = static_cast<const vocrit_ext_header *>(params->ext);
    // Kind and size are checked through the header alone, before the block is read as the larger
    // struct.
    const vocrit_status st = vocrit_ext_check(header, k_kind, sizeof(vocrit_moonshine_streaming_stream_ext));
    if (st != VOCRIT_OK) return st;
    const auto * ext = static_cast<const vocrit_moonshine_streaming_stream_ext *>(params->ext);
    if (ext->partial_interval_ms <= -2) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming: invalid partial_interval_ms=%d (-1 for the default, or >= 0)",
                ext->partial_interval_ms);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Zero is accepted too; stream_begin turns it into an interval of one frame.
    if (ext->partial_interval_ms >= 0) interval_ms = ext->partial_interval_ms;
    return VOCRIT_OK;
}

int64_t ms(int64_t us) { return us / 1000; }

// The pending time is the difference of the two rounded values, so the three figures add up: 2000
// µs received and 1999 µs committed give 2, 1 and 1 ms. A null update is ignored.
void fill_update(vocrit_stream_update * u, bool changed, const MoonshineStreamingSession & s) {
    if (u == nullptr) return;
    u->changed = changed;
    u->revision = s.revision;
    u->received_ms = ms(s.received_us);
    u->committed_ms = ms(s.committed_us);
    u->pending_ms = ms(s.received_us) - ms(s.committed_us);
}

// pcm_start is the stream position of the first sample in pending_pcm, so the two must be reset
// and moved together. The host stores get one empty vector for each decoder layer.
void reset_stream_members(MoonshineStreamingSession & s, int n_layers) {
    s.pending_pcm.clear();
    s.pcm_start = 0;
    s.host_cross_k.assign(static_cast<size_t>(n_layers), {});
    s.host_cross_v.assign(static_cast<size_t>(n_layers), {});
    s.committed_frames = 0;
    s.decoded_frames = 0;
    s.history.clear();
}

}  // namespace

// Makes the same checks as stream_begin but changes nothing in the session.
vocrit_status stream_validate(const vocrit_session * session, const vocrit_run_params * run,
                              const vocrit_stream_params * params) {
    (void) run;
    if (usable_model(session) == nullptr) return VOCRIT_ERR_INVALID_ARG;
    int interval_ms = 0;
    return check_params(params, interval_ms);
}

vocrit_status stream_begin(vocrit_session * session, const vocrit_run_params * run,
                           const vocrit_stream_params * params) {
    (void) run;
    MoonshineStreamingModel * m = usable_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    int interval_ms = 0;
    const vocrit_status st = check_params(params, interval_ms);
    if (st != VOCRIT_OK) return st;
    auto & s = *static_cast<MoonshineStreamingSession *>(session);
    const MoonshineStreamingHParams & hp = m->hparams;
    debug::init();
    reset_stream_members(s, hp.dec_n_layers);
    s.left_context = 0;
    s.right_lookahead = 0;
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        // A window of w frames includes the frame itself and so reaches w − 1 neighbours, and the
        // reach adds up over the layers: three layers with a right window of 4 look 9 frames
        // ahead. A window of 0 counts as 1 and adds nothing.
        s.left_context += std::max(hp.window_left(l), 1) - 1;
        s.right_lookahead += std::max(hp.window_right(l), 1) - 1;
    }
    s.warmup_margin = 4;
    // The encoder halves the frame count twice, so one encoder frame spans four blocks of
    // frame_len samples.
    s.samples_per_frame = 4 * hp.frame_len;
    const int64_t divisor = s.samples_per_frame < 1 ? 1000 : static_cast<int64_t>(s.samples_per_frame) * 1000;
    const int64_t num = static_cast<int64_t>(interval_ms) * k_sample_rate;
    // Converts milliseconds to encoder frames, rounded up and at least 1. With 320 samples per
    // frame, 240 ms gives 3840000 / 320000 = 12 frames, 250 ms gives 13, and 0 gives 1.
    s.partial_interval = static_cast<int32_t>(std::max<int64_t>(1, (num + divisor - 1) / divisor));
    s.kv.n_past = 0;
    s.kv.n_kv = 0;
    // The cache may hold the cross keys and values of an earlier run, which must not be read as
    // this stream's.
    s.kv.cross_ready = 0;
    s.mel_us = 0;
    s.encode_us = 0;
    s.decode_us = 0;
    return VOCRIT_OK;
}

vocrit_status stream_feed(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update) {
    MoonshineStreamingModel * m = usable_model(session);
    if (m == nullptr || samples == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    auto & s = *static_cast<MoonshineStreamingSession *>(session);
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    const MoonshineStreamingHParams & hp = m->hparams;
    if (s.samples_per_frame < 1) return VOCRIT_ERR_INVALID_ARG;  // no stream_begin
    s.pending_pcm.insert(s.pending_pcm.end(), samples, samples + n);
    s.received_us += static_cast<int64_t>(n) * 1000000 / k_sample_rate;

    const int64_t S = s.samples_per_frame;
    // Whole encoder frames since the start of the stream, with audio that has already been dropped
    // counted through pcm_start.
    const int64_t covered = (s.pcm_start + static_cast<int64_t>(s.pending_pcm.size())) / S;
    // The newest frames still lack part of their look-ahead and would change with more audio. With
    // 320 samples per frame, 9600 samples cover 30 frames, and a look-ahead of 9 leaves 21 ready
    // to commit.
    const int64_t stable_end = covered - s.right_lookahead;
    if (stable_end > s.committed_frames) {
        // The adapter has P positions: frames past them cannot be committed.
        if (stable_end > hp.max_position_embeddings) {
            return refuse_too_long("moonshine_streaming stream", static_cast<int>(std::min<int64_t>(stable_end, INT32_MAX)),
                                   hp.max_position_embeddings);
        }
        const int c = s.committed_frames;
        // The encoded window starts left_context frames before the first new frame and runs to the
        // end of the covered audio, so the new frames have both sides of their context; only
        // frames c to stable_end are committed.
        vocrit_status st = flush_stable_frames(s, *m, std::max(c - s.left_context, 0), static_cast<int>(covered), c,
                                               static_cast<int>(stable_end));
        if (st != VOCRIT_OK) return st;
        // Derived from the total frame count instead of being summed up, so rounding does not
        // build up over many calls.
        s.committed_us = S * 1000000 * s.committed_frames / k_sample_rate;
        // First sample still needed by later windows, with the warm-up margin on top. With 100
        // frames committed, a left context of 60 and a margin of 4, audio before frame 36 can go,
        // while the next window starts at frame 40.
        const int64_t keep = static_cast<int64_t>(std::max(s.committed_frames - (s.left_context + s.warmup_margin), 0)) * S;
        if (keep > s.pcm_start && keep - s.pcm_start < static_cast<int64_t>(s.pending_pcm.size())) {
            s.pending_pcm.erase(s.pending_pcm.begin(), s.pending_pcm.begin() + (keep - s.pcm_start));
            // Moves with the erased samples, so that frame numbers stay counted from the start of
            // the stream.
            s.pcm_start = keep;
        }
    }
    bool changed = false;
    const int fresh = s.committed_frames - s.decoded_frames;
    // Each partial decode goes over the whole committed prefix again, so it waits until enough new
    // frames have gathered.
    if (fresh > 0 && fresh >= s.partial_interval) {
        // Copied first, because the decode replaces the text that it is compared with.
        const std::string before = s.full_text;
        vocrit_status st = decode_partial(s, *m, false, true);
        if (st != VOCRIT_OK) return st;
        const int stable = stable_token_prefix_from_history(s, token_ids_from_rows(s.tokens));
        // The committed count can only rise here, even when a later hypothesis agrees on a shorter
        // prefix.
        s.n_committed_tokens = std::max(s.n_committed_tokens, stable);
        // A decode that gives the same text leaves the revision as it was, so callers see a new
        // revision only for new text.
        if (s.full_text != before) {
            ++s.revision;
            changed = true;
        }
    }
    fill_update(update, changed, s);
    return VOCRIT_OK;
}

vocrit_status stream_finalize(vocrit_session * session, vocrit_stream_update * update) {
    MoonshineStreamingModel * m = usable_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto & s = *static_cast<MoonshineStreamingSession *>(session);
    const MoonshineStreamingHParams & hp = m->hparams;
    // Ends a stream that has no frame to decode: it succeeds, marks all received time as committed
    // and reports no change.
    auto nothing_committed = [&]() {
        s.committed_us = s.received_us;
        ++s.revision;
        fill_update(update, false, s);
        return VOCRIT_OK;
    };
    // Fills the update before returning the error, so the caller still learns whether an earlier
    // result is there.
    auto failed = [&](vocrit_status st) {
        fill_update(update, s.has_result, s);
        return st;
    };
    if ((s.pending_pcm.empty() && s.pcm_start == 0) || s.samples_per_frame < 1) return nothing_committed();

    const int L = hp.frame_len;
    if (L > 0 && s.pending_pcm.size() % static_cast<size_t>(L) != 0) {
        s.pending_pcm.resize(s.pending_pcm.size() + static_cast<size_t>(L) - s.pending_pcm.size() % static_cast<size_t>(L),
                             0.0f);
    }
    const int64_t S = s.samples_per_frame;
    const int64_t covered = (s.pcm_start + static_cast<int64_t>(s.pending_pcm.size())) / S;
    if (s.committed_frames < covered) {
        if (covered > hp.max_position_embeddings) {
            return failed(refuse_too_long("moonshine_streaming stream",
                                          static_cast<int>(std::min<int64_t>(covered, INT32_MAX)),
                                          hp.max_position_embeddings));
        }
        const int c = s.committed_frames;
        // No more audio will come, so the look-ahead is no longer waited for and every covered
        // frame is committed.
        const vocrit_status st = flush_stable_frames(s, *m, std::max(c - s.left_context, 0), static_cast<int>(covered),
                                                     c, static_cast<int>(covered));
        if (st != VOCRIT_OK) return failed(st);
    }
    if (s.committed_frames == 0) return nothing_committed();

    // If the last partial decode already covered every committed frame, its text becomes the final
    // one without another decode, and only a warning about truncation may remain to be given.
    if (s.committed_frames > s.decoded_frames || !s.has_result) {
        const vocrit_status st = decode_partial(s, *m, true, false);
        if (st != VOCRIT_OK) return failed(st);
    } else if (s.truncated) {
        log_msg(VOCRIT_LOG_WARN, "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be incomplete.",
                s.stopped_by_repetition ? "stopped when the output began repeating" : "reached the generation budget");
    }
    s.committed_us = s.received_us;
    // The final text will not change any more, so all its tokens, words and segments count as
    // committed, whether or not the hypotheses had agreed on them.
    s.n_committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.n_committed_words = static_cast<int32_t>(s.words.size());
    s.n_committed_segments = static_cast<int32_t>(s.segments.size());
    s.history.clear();
    ++s.revision;
    fill_update(update, s.has_result, s);
    return VOCRIT_OK;
}

// Drops audio and committed frames but keeps the sizes worked out by stream_begin, so a finalize
// right after it finds no audio and commits nothing.
void stream_reset(vocrit_session * session) {
    if (session == nullptr) return;
    auto & s = *static_cast<MoonshineStreamingSession *>(session);
    s.pending_pcm.clear();
    s.pcm_start = 0;
    for (auto & v : s.host_cross_k) v.clear();
    for (auto & v : s.host_cross_v) v.clear();
    s.committed_frames = 0;
    s.decoded_frames = 0;
    s.history.clear();
}

bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind) {
    (void) model;
    // The block is valid only in the stream slot; the same kind offered in another slot is
    // refused.
    return slot == VOCRIT_EXT_SLOT_STREAM && kind == k_kind;
}

}  // namespace vocrit::moonshine_streaming

extern "C" {

VOCRIT_API void vocrit_moonshine_streaming_stream_ext_init(vocrit_moonshine_streaming_stream_ext * p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = VOCRIT_EXT_KIND('M', 'S', 'S', 'T');
    // The zeroed field would ask for a partial decode at every frame, so the default has to be
    // written explicitly.
    p->partial_interval_ms = -1;
}

}  // extern "C"
