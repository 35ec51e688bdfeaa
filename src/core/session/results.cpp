// Result getters: the current result, the per-utterance batch results, timings and limits.
#include "core/session/results.h"

#include <cstdio>

#include "core/base/abi.h"
#include "core/base/boundary.h"
#include "core/base/log.h"
#include "core/model/model.h"

namespace vocrit::results {

// The view borrows the session's own lists and strings, so it must not outlive the session or a
// change to its result. The pointers are set even without a result, so readers have to go by
// `usable`. The status is fixed at 0 here; only batch result sets bring one of their own.
View current(const vocrit_session * s) {
    View v;
    if (s == nullptr) {
        return v;
    }
    v.tokens = &s->tokens;
    v.words = &s->words;
    v.segments = &s->segments;
    v.speaker_segments = &s->speaker_segments;
    v.full_text = &s->full_text;
    v.raw_text = &s->raw_text;
    v.detected_language = &s->detected_language;
    v.timestamp_kind = s->timestamp_kind;
    v.usable = s->has_result;
    v.status = 0;
    v.mel_us = s->mel_us;
    v.encode_us = s->encode_us;
    v.decode_us = s->decode_us;
    return v;
}

// `found` and `usable` answer different questions: an utterance that failed is found but may have
// no usable result, while an index past the end is not found at all. The view for a missing index
// is empty, so its texts read as "" and its counts as 0.
View batch(const vocrit_session * s, int i, bool & found) {
    found = false;
    if (s == nullptr || i < 0) {
        return View{};
    }
    if (s->batch_results.empty()) {
        // Without batch results the session acts as a batch of one, so index 0 is found even when
        // no run has left a result; `usable` is then false.
        if (i != 0) {
            return View{};
        }
        found = true;
        return current(s);
    }
    if (static_cast<size_t>(i) >= s->batch_results.size()) {
        return View{};
    }
    const vocrit_session::ResultSet & r = s->batch_results[static_cast<size_t>(i)];
    found = true;
    View v;
    v.tokens = &r.tokens;
    v.words = &r.words;
    v.segments = &r.segments;
    v.speaker_segments = &r.speaker_segments;
    v.full_text = &r.full_text;
    v.raw_text = &r.raw_text;
    v.detected_language = &r.detected_language;
    v.timestamp_kind = r.timestamp_kind;
    v.usable = r.has_result;
    v.status = r.status;
    v.mel_us = r.mel_us;
    v.encode_us = r.encode_us;
    v.decode_us = r.decode_us;
    return v;
}

void fill_speaker_segment(vocrit_speaker_segment & o, const SpeakerSegmentEntry & e) {
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.speaker = e.speaker;
    o.confidence = e.confidence;
}

}  // namespace vocrit::results

namespace {

using vocrit::results::View;

// The member pointer picks the string to read, so one helper serves both the single and the batch
// getters. The caller never gets null: without a result it is the literal "", otherwise a pointer
// into the session that lasts only as long as that string is left unchanged.
const char * text_of(const View & v, const std::string * View::*member) {
    const std::string * t = v.*member;
    return v.usable && t != nullptr ? t->c_str() : "";
}

template <class List>
int count_of(const View & v, List View::*member) {
    const auto * list = v.*member;
    return v.usable && list != nullptr ? static_cast<int>(list->size()) : 0;
}

using vocrit::abi::zeroed;

// An element of the view's list, through the shared element getter; nothing without a result.
template <class T, class List, class Fill>
vocrit_status element(const View & v, List View::*member, int index, T * out, Fill fill) {
    // A null list stands for no result, so the shared getter deals with a missing result and a bad
    // index in one place.
    return vocrit::abi::copy_out_element(out, v.usable ? v.*member : nullptr, index, fill);
}

// `text` is borrowed from the entry, not copied, so it goes stale once the session's result is
// cleared or replaced; the same holds for words and tokens.
void fill_segment(vocrit_segment & o, const vocrit_session::SegmentEntry & e) {
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.first_word = e.first_word;
    o.n_words = e.n_words;
    o.first_token = e.first_token;
    o.n_tokens = e.n_tokens;
    o.text = e.text.c_str();
    o.speaker = e.speaker;
}

void fill_word(vocrit_word & o, const vocrit_session::WordEntry & e) {
    o.start_ms = e.start_ms;
    o.end_ms = e.end_ms;
    o.segment = e.segment;
    o.first_token = e.first_token;
    o.n_tokens = e.n_tokens;
    o.reserved = 0;
    o.text = e.text.c_str();
}

void fill_token(vocrit_token & o, const vocrit_session::TokenEntry & e) {
    o.id = e.id;
    o.p = e.p;
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.segment = e.segment;
    o.word = e.word;
    o.text = e.text.c_str();
}

using vocrit::results::fill_speaker_segment;

// Stored times are in microseconds and the API reports milliseconds: 12500 becomes 12.5.
float ms(int64_t us) { return static_cast<float>(us) / 1000.0f; }

// Load time belongs to the model, so sessions on the same model report the same value; it is 0 for
// a session without a model. `s` must not be null.
float load_ms(const vocrit_session * s) { return s->model != nullptr ? ms(s->model->load_us) : 0.0f; }

// Takes the stage times from the view but the load time from the session, because a view has no
// load time. `usable` is not consulted, so an utterance without a result still reports the times
// stored for it.
vocrit_status write_timings(const vocrit_session * s, const View & v, vocrit_timings * out) {
    vocrit_timings t = zeroed<vocrit_timings>();
    t.load_ms = load_ms(s);
    t.mel_ms = ms(v.mel_us);
    t.encode_ms = ms(v.encode_us);
    t.decode_ms = ms(v.decode_us);
    return vocrit::abi::copy_out(out, t);
}

// Result views carry the session's timings even when no result is present.
View timings_view(const vocrit_session * s) {
    View v;
    v.mel_us = s->mel_us;
    v.encode_us = s->encode_us;
    v.decode_us = s->decode_us;
    return v;
}

// For getters that have no use for `found`: a missing index gives an empty view, which they
// already treat as no result.
View batch_view(const vocrit_session * s, int i) {
    bool found = false;
    return vocrit::results::batch(s, i, found);
}

}  // namespace

extern "C" {

VOCRIT_API vocrit_model * vocrit_get_model(const vocrit_session * session) {
    return session != nullptr ? session->model : nullptr;
}

VOCRIT_API void vocrit_set_abort_callback(vocrit_session * session, vocrit_abort_callback callback, void * user) {
    if (session != nullptr) {
        session->abort_cb = callback;
        session->abort_user = user;
    }
}

VOCRIT_API bool vocrit_was_aborted(const vocrit_session * session) { return session != nullptr && session->aborted; }

VOCRIT_API bool vocrit_was_truncated(const vocrit_session * session) {
    return session != nullptr && session->truncated;
}

// Reads the session's own counters, which vocrit_run zeroes once its checks pass. They need no
// result, so they can be read even after a run that failed.
VOCRIT_API vocrit_status vocrit_get_timings(const vocrit_session * session, vocrit_timings * out) {
    if (session == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return write_timings(session, timings_view(session), out);
}

VOCRIT_API void vocrit_print_timings(const vocrit_session * session) {
    if (session == nullptr) {
        return;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "timings: load=%.2f ms  mel=%.2f ms  encode=%.2f ms  decode=%.2f ms",
                  static_cast<double>(load_ms(session)), static_cast<double>(ms(session->mel_us)),
                  static_cast<double>(ms(session->encode_us)), static_cast<double>(ms(session->decode_us)));
    vocrit::log_msg(VOCRIT_LOG_INFO, "%s", buf);
}

// Clears the session's counters only; batch result sets keep their own times, and the load time
// stays with the model.
VOCRIT_API void vocrit_reset_timings(vocrit_session * session) {
    if (session != nullptr) {
        session->mel_us = 0;
        session->encode_us = 0;
        session->decode_us = 0;
    }
}

VOCRIT_API vocrit_status vocrit_session_get_limits(const vocrit_session * session, vocrit_session_limits * out) {
    if (session == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (out->struct_size < vocrit::abi::Limits<vocrit_session_limits>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    vocrit_session_limits l = zeroed<vocrit_session_limits>();
    const vocrit_model * m = session->model;
    // Only a model with a token context fills all three fields. Other models report just their
    // fixed audio limit, and a session without a model leaves all of them 0.
    if (m != nullptr && m->has_token_ctx && m->max_ctx > 0) {
        // The session's n_ctx can lower the model's limit but not raise it: with a max_ctx of
        // 4096, 1024 gives 1024, while 0 and 8192 both give 4096.
        const int32_t n = session->n_ctx > 0 && session->n_ctx < m->max_ctx ? session->n_ctx : m->max_ctx;
        int64_t max_audio_ms = 0;
        if (m->fixed_audio_limit) {
            max_audio_ms = m->caps.max_audio_ms;
        } else {
            // The prompt and the output take their share of the context first, and audio gets the
            // rest. With n = 1024, reserves of 64 and 160 and 80 ms per token, 800 tokens are
            // left, which makes 64000 ms. If the reserves use up the context, the limit stays 0.
            const int64_t left = static_cast<int64_t>(n) - m->prompt_reserve - m->output_reserve;
            if (left > 0 && m->ms_per_token > 0) {
                max_audio_ms = static_cast<int64_t>(m->ms_per_token * static_cast<double>(left));
            }
        }
        l.n_ctx = n;
        l.max_audio_ms = max_audio_ms;
        // Widened to 64 bits before multiplying, as the product can pass the 32-bit range. An
        // element takes 4 bytes at precision 1 and 2 bytes otherwise: 1024 tokens of 50000
        // elements need 102400000 bytes at 2 bytes each.
        l.kv_bytes = static_cast<int64_t>(n) * static_cast<int64_t>(m->kv_elems_per_token) *
                     (session->kv_precision == 1 ? 4 : 2);
    } else if (m != nullptr) {
        l.max_audio_ms = m->caps.max_audio_ms;
    }
    return vocrit::abi::copy_out(out, l);
}

VOCRIT_API const char * vocrit_full_text(const vocrit_session * session) {
    return text_of(vocrit::results::current(session), &View::full_text);
}
VOCRIT_API const char * vocrit_raw_text(const vocrit_session * session) {
    return text_of(vocrit::results::current(session), &View::raw_text);
}
VOCRIT_API const char * vocrit_detected_language(const vocrit_session * session) {
    return text_of(vocrit::results::current(session), &View::detected_language);
}
// The stored kind is shown only when there is a result; without one the answer is 0.
VOCRIT_API int vocrit_returned_timestamp_kind(const vocrit_session * session) {
    const View v = vocrit::results::current(session);
    return v.usable ? v.timestamp_kind : 0;
}
VOCRIT_API int vocrit_n_segments(const vocrit_session * session) {
    return count_of(vocrit::results::current(session), &View::segments);
}
VOCRIT_API int vocrit_n_words(const vocrit_session * session) {
    return count_of(vocrit::results::current(session), &View::words);
}
VOCRIT_API int vocrit_n_tokens(const vocrit_session * session) {
    return count_of(vocrit::results::current(session), &View::tokens);
}
VOCRIT_API int vocrit_n_speaker_segments(const vocrit_session * session) {
    return count_of(vocrit::results::current(session), &View::speaker_segments);
}

VOCRIT_API vocrit_status vocrit_get_segment(const vocrit_session * session, int index, vocrit_segment * out) {
    return element(vocrit::results::current(session), &View::segments, index, out, fill_segment);
}
VOCRIT_API vocrit_status vocrit_get_word(const vocrit_session * session, int index, vocrit_word * out) {
    return element(vocrit::results::current(session), &View::words, index, out, fill_word);
}
VOCRIT_API vocrit_status vocrit_get_token(const vocrit_session * session, int index, vocrit_token * out) {
    return element(vocrit::results::current(session), &View::tokens, index, out, fill_token);
}
VOCRIT_API vocrit_status vocrit_get_speaker_segment(const vocrit_session * session, int index,
                                                    vocrit_speaker_segment * out) {
    return element(vocrit::results::current(session), &View::speaker_segments, index, out, fill_speaker_segment);
}

// Failed utterances count too, since each has its own result set, so a caller can loop up to this
// number and ask vocrit_batch_status about each one. Without a batch, a current result counts as
// one.
VOCRIT_API int vocrit_batch_n_results(const vocrit_session * session) {
    if (session == nullptr) {
        return 0;
    }
    if (!session->batch_results.empty()) {
        return static_cast<int>(session->batch_results.size());
    }
    return session->has_result ? 1 : 0;
}

// A failed utterance keeps its own status even though it carries no result; only an entry
// that reports success without a result, or an index that names nothing, gives 1.
VOCRIT_API vocrit_status vocrit_batch_status(const vocrit_session * session, int i) {
    bool found = false;
    const View v = vocrit::results::batch(session, i, found);
    if (!found) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Tested before `usable`, otherwise the real cause of a failed utterance would be hidden
    // behind the invalid argument code.
    if (v.status != VOCRIT_OK) {
        return v.status;
    }
    return v.usable ? VOCRIT_OK : VOCRIT_ERR_INVALID_ARG;
}

VOCRIT_API const char * vocrit_batch_full_text(const vocrit_session * session, int i) {
    return text_of(batch_view(session, i), &View::full_text);
}
VOCRIT_API const char * vocrit_batch_raw_text(const vocrit_session * session, int i) {
    return text_of(batch_view(session, i), &View::raw_text);
}
VOCRIT_API const char * vocrit_batch_detected_language(const vocrit_session * session, int i) {
    return text_of(batch_view(session, i), &View::detected_language);
}
VOCRIT_API int vocrit_batch_returned_timestamp_kind(const vocrit_session * session, int i) {
    const View v = batch_view(session, i);
    return v.usable ? v.timestamp_kind : 0;
}
VOCRIT_API int vocrit_batch_n_segments(const vocrit_session * session, int i) {
    return count_of(batch_view(session, i), &View::segments);
}
VOCRIT_API int vocrit_batch_n_words(const vocrit_session * session, int i) {
    return count_of(batch_view(session, i), &View::words);
}
VOCRIT_API int vocrit_batch_n_tokens(const vocrit_session * session, int i) {
    return count_of(batch_view(session, i), &View::tokens);
}
VOCRIT_API int vocrit_batch_n_speaker_segments(const vocrit_session * session, int i) {
    return count_of(batch_view(session, i), &View::speaker_segments);
}

// `i` picks the utterance and `j` the entry within it. A bad `i` yields an empty view with no
// list, so it is treated the same as an utterance without a result.
VOCRIT_API vocrit_status vocrit_batch_get_segment(const vocrit_session * session, int i, int j, vocrit_segment * out) {
    return element(batch_view(session, i), &View::segments, j, out, fill_segment);
}
VOCRIT_API vocrit_status vocrit_batch_get_word(const vocrit_session * session, int i, int j, vocrit_word * out) {
    return element(batch_view(session, i), &View::words, j, out, fill_word);
}
VOCRIT_API vocrit_status vocrit_batch_get_token(const vocrit_session * session, int i, int j, vocrit_token * out) {
    return element(batch_view(session, i), &View::tokens, j, out, fill_token);
}
VOCRIT_API vocrit_status vocrit_batch_get_speaker_segment(const vocrit_session * session, int i, int j,
                                                          vocrit_speaker_segment * out) {
    return element(batch_view(session, i), &View::speaker_segments, j, out, fill_speaker_segment);
}

VOCRIT_API vocrit_status vocrit_batch_get_timings(const vocrit_session * session, int i, vocrit_timings * out) {
    if (i < 0 || session == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Comes before the index lookup, so a struct that is too small is reported as such even when
    // `i` names nothing.
    if (out->struct_size < vocrit::abi::Limits<vocrit_timings>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    bool found = false;
    const View v = vocrit::results::batch(session, i, found);
    if (!found) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // With no batch results, index 0 gives the session's own counters, the same numbers as
    // vocrit_get_timings.
    return write_timings(session, v, out);
}

}  // extern "C"
