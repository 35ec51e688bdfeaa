// The stream hooks: the "VRST" extension, stream set-up, feeding, finalizing and reset.
#include <algorithm>
#include <cstring>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"

// Callers fill this struct through a C interface and its size is part of the extension check, so a
// change of layout that alters the size stops the build.
static_assert(sizeof(vocrit_voxtral_realtime_stream_ext) == 24, "vocrit_voxtral_realtime_stream_ext is 24 bytes");

// The two -1 values ask for the model's own delay and a 1000 ms interval. A struct that is merely
// zeroed would not do: a delay of 0 is refused by resolve_stream_ext.
extern "C" VOCRIT_API void vocrit_voxtral_realtime_stream_ext_init(vocrit_voxtral_realtime_stream_ext * p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = VOCRIT_EXT_KIND('V', 'R', 'S', 'T');
    p->num_delay_tokens = -1;
    p->interval_ms = -1;
}

namespace vocrit::voxtral_realtime {
namespace {

constexpr uint32_t k_kind = VOCRIT_EXT_KIND('V', 'R', 'S', 'T');

// Gives null for a null session, a session without a model, or a model whose plan has no backends.
// The hooks call it before they cast the session, so its result doubles as their null test.
const Model * loaded_model(const vocrit_session * s) {
    if (s == nullptr) return nullptr;
    const auto * m = static_cast<const Model *>(s->model);
    return m != nullptr && !m->plan.backends.empty() ? m : nullptr;
}

// Rates of 1 and below become 1, which keeps the divisions by the rate defined.
int64_t rate_of(const Model & m) { return m.hparams.fe_sample_rate < 2 ? 1 : m.hparams.fe_sample_rate; }

// Stays the same when stream_process trims the buffer: 16000 samples fed with 12000 dropped are
// still 12000 + 4000.
int64_t samples_fed(const StreamState & st) { return st.dropped_samples + (int64_t) st.pcm.size(); }

// Resets progress only. Delay, interval, ring, convolution caches and timers are left out because
// stream_begin and stream_reset treat them differently. A final_total of -1 means that no final
// length is known yet.
void clear_state(StreamState & st) {
    st.pcm.clear();
    st.last_processed = 0;
    st.ring_write = 0;
    st.ring_base = 0;
    st.enc_frames = 0;
    st.mel_consumed = 0;
    st.dropped_samples = 0;
    st.dropped_tokens = 0;
    st.audio.clear();
    st.n_audio = 0;
    st.prefilled = false;
    st.pos = 0;
    st.cur = 0;
    st.ended = false;
    st.generated.clear();
    st.final_total = -1;
    st.prefill_logits.clear();
    st.gen8_logits.clear();
}

}  // namespace

bool accepts_ext_kind(const vocrit_model *, vocrit_ext_slot slot, uint32_t kind) {
    return slot == VOCRIT_EXT_SLOT_STREAM && kind == k_kind;
}

// Either output pointer may be null, which lets stream_validate use this as a pure check. Without
// an extension the model's delay and 1000 ms apply.
vocrit_status resolve_stream_ext(const vocrit_stream_params * params, const Model & m, int * delay, int * interval_ms) {
    const void * ext = params != nullptr ? params->ext : nullptr;
    const vocrit_status st = vocrit_ext_check(static_cast<const vocrit_ext_header *>(ext), k_kind,
                                              sizeof(vocrit_voxtral_realtime_stream_ext));
    if (st != VOCRIT_OK) return st;
    int d = m.hparams.time_default_num_delay_tokens;
    int iv = 1000;
    if (ext != nullptr) {
        const auto * e = static_cast<const vocrit_voxtral_realtime_stream_ext *>(ext);
        const int n = e->num_delay_tokens;
        // Delays of 1 to 15 and 30 pass, as does -1 for the default; 0, 16 and 29 are refused. An
        // interval of 0 is allowed and means that feeding waits for no minimum of new audio.
        if (!(n == -1 || n == 30 || (n >= 1 && n <= 15)) || e->interval_ms < -1) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime stream: num_delay_tokens %d or interval_ms %d out of range", n,
                    e->interval_ms);
            return VOCRIT_ERR_INVALID_ARG;
        }
        iv = e->interval_ms == -1 ? 1000 : e->interval_ms;
        if (n >= 0) d = n;
    }
    if (delay != nullptr) *delay = d;
    if (interval_ms != nullptr) *interval_ms = iv;
    return VOCRIT_OK;
}

vocrit_status stream_validate(const vocrit_session * session, const vocrit_run_params *,
                              const vocrit_stream_params * stream) {
    const Model * m = loaded_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    return resolve_stream_ext(stream, *m, nullptr, nullptr);
}

// The extension is resolved before any state changes, so a refused parameter leaves the session as
// it was. A later failure does not: by then the previous stream has been cleared.
vocrit_status stream_begin(vocrit_session * session, const vocrit_run_params *, const vocrit_stream_params * stream) {
    const Model * m = loaded_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto & s = *static_cast<Session *>(session);
    int delay = 0, interval = 0;
    vocrit_status st = resolve_stream_ext(stream, *m, &delay, &interval);
    if (st != VOCRIT_OK) return st;
    const HParams & hp = m->hparams;
    StreamState & ss = s.stream;
    clear_state(ss);
    ss.delay = delay;
    ss.interval_ms = interval;
    // Room for the last two Mel frames and one row of enc_d_model values. Zeros give the first
    // chunk a silent left context, and run_embedder replaces them after each chunk.
    ss.conv0_cache.assign((size_t) 2 * hp.enc_num_mel_bins, 0.0f);
    ss.conv1_cache.assign((size_t) hp.enc_d_model, 0.0f);
    ss.mel_us = ss.embed_us = ss.enc_us = ss.enc_compute_us = ss.dec_us = 0;

    // The ring is rebuilt for each stream. Its type must stay F32, because compact_enc_ring
    // computes byte offsets with sizeof(float).
    ss.enc_ring.free();
    if (!causal_lm::kv_init(ss.enc_ring, m->plan.primary, encoder_ring_rows(hp), hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, GGML_TYPE_F32)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(ss.enc_ring.buffer, 0);
    // A cache with at least one sliding window of rows is reused, since step maps positions to
    // rows modulo its size. With a window of 1024 and no cache, 2048 rows are made; with a window
    // of 8192 and a cache of 2048, it is replaced by one of 8192.
    if (s.kv.k == nullptr || s.kv.n_ctx < hp.dec_sliding_window) {
        const int rows = s.kv.k == nullptr ? std::max(hp.dec_sliding_window, k_initial_kv_ctx) : hp.dec_sliding_window;
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m->plan.primary, rows,
                                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_type(s))) {
            log_msg(VOCRIT_LOG_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    // Also done for a reused cache, which may hold rows of an earlier run.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_filled = 0;
    // Depends on the delay chosen for this stream, so it is repeated at each begin, before any
    // decoder graph is built.
    if ((st = compute_ada_scales(s, *m, delay)) != VOCRIT_OK) return st;
    debug::init();
    return VOCRIT_OK;
}

vocrit_status stream_feed(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update) {
    const Model * m = loaded_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto & s = *static_cast<Session *>(session);
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    StreamState & ss = s.stream;
    if (samples != nullptr && n > 0) ss.pcm.insert(ss.pcm.end(), samples, samples + n);
    const int64_t rate = rate_of(*m);
    s.received_us = samples_fed(ss) * 1000000 / rate;
    bool changed = false;
    // At 16000 Hz and 1000 ms the threshold is 16000 samples, so feeds of 4000 trigger work on the
    // fourth. last_processed is a length of the retained buffer, not a stream position, and so is
    // taken after stream_process has trimmed the front.
    if ((int64_t) ss.pcm.size() - ss.last_processed >= rate * (int64_t) ss.interval_ms / 1000) {
        const vocrit_status st = stream_process(s, *m, false, &changed);
        if (st != VOCRIT_OK) return st;
        ss.last_processed = (int64_t) ss.pcm.size();
    }
    if (update != nullptr) {
        update->changed = changed;
        update->revision = s.revision;
        update->received_ms = s.received_us / 1000;
        update->committed_ms = s.committed_us / 1000;
        update->pending_ms = 0;
    }
    return VOCRIT_OK;
}

// Runs whatever the interval left waiting, even if no new samples came. All audio then counts as
// committed, so both times are the total fed: 24000 samples at 16000 Hz give 1500 ms.
vocrit_status stream_finalize(vocrit_session * session, vocrit_stream_update * update) {
    const Model * m = loaded_model(session);
    if (m == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto & s = *static_cast<Session *>(session);
    if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
    const vocrit_status st = stream_process(s, *m, true, nullptr);
    if (st != VOCRIT_OK) return st;
    if (update != nullptr) {
        const int64_t ms = samples_fed(s.stream) * 1000 / rate_of(*m);
        update->changed = true;
        update->revision = s.revision;
        update->received_ms = ms;
        update->committed_ms = ms;
        update->pending_ms = 0;
    }
    return VOCRIT_OK;
}

// The decoder cache stays allocated, so the next stream_begin can reuse it.
void stream_reset(vocrit_session * session) {
    if (session == nullptr) return;
    auto & s = *static_cast<Session *>(session);
    StreamState & ss = s.stream;
    clear_state(ss);
    ss.delay = -1;
    ss.enc_ring.free();
    ss.conv0_cache.clear();
    ss.conv1_cache.clear();
}

// Replaces the earlier result with the whole transcript as one segment starting at 0. There is no
// finer timing, so the segment simply ends where the audio does.
void publish_stream_text(Session & s, const Model &, const std::string & text, int64_t end_ms) {
    s.full_text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    vocrit_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    s.segments.assign(1, seg);
}

}  // namespace vocrit::voxtral_realtime
