// The streaming interface: the stream state machine around the architecture's stream hooks.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/run.h"
#include "core/session/run_checks.h"
#include "core/session/session.h"
#include "core/session/stream_text.h"

namespace vocrit {

namespace {

// Leaves the text and results gathered so far in place; only the state and status change. From
// here feed and finalize are refused, while a new begin is accepted, because its state test
// refuses only a running stream.
void fail_stream(vocrit_session & s, vocrit_status status) {
    s.stream_state = k_stream_failed;
    s.last_status = status;
}

// Calls a stream hook; if it throws, the stream is failed (7 for an allocation failure,
// 8 otherwise) before the exception goes on to the boundary.
template <class F>
vocrit_status call_stream_hook(vocrit_session & s, F && hook) {
    const CallScope call(&s.stop);
    try {
        // A status returned by the hook passes through without failing the stream. The callers do
        // that themselves, and feed and finalize first let call_status turn it into an abort.
        return hook();
    } catch (const std::bad_alloc &) {
        fail_stream(s, VOCRIT_ERR_OUT_OF_MEMORY);
        throw;
    } catch (...) {
        fail_stream(s, VOCRIT_ERR_BACKEND);
        throw;
    }
}

// Checks an update struct and zeroes everything after its size member.
vocrit_status prepare_update(vocrit_stream_update * update) {
    if (update == nullptr) {
        return VOCRIT_OK;
    }
    if (update->struct_size < abi::Limits<vocrit_stream_update>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    // Only bytes known to both sides are cleared. A caller whose struct is 8 bytes longer than
    // this one keeps those 8 bytes, and a shorter struct is not written past its end.
    const size_t n = update->struct_size < sizeof(vocrit_stream_update) ? static_cast<size_t>(update->struct_size)
                                                                         : sizeof(vocrit_stream_update);
    std::memset(reinterpret_cast<unsigned char *>(update) + sizeof(uint64_t), 0, n - sizeof(uint64_t));
    return VOCRIT_OK;
}

// Feed and finalize need a running stream: says which state the session is in instead and
// what starts one.
void log_not_streaming(const char * call, const vocrit_session & s) {
    if (s.stream_state == k_stream_idle) {
        log_msg(VOCRIT_LOG_ERROR, "%s: no stream is running (state idle); call vocrit_stream_begin first", call);
    } else if (s.stream_state == k_stream_failed) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: the stream has failed with status %d (%s) (state failed); call vocrit_stream_reset or "
                "vocrit_stream_begin",
                call, s.last_status, vocrit_status_string(s.last_status));
    } else {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: the stream is over (state %s); call vocrit_stream_reset or vocrit_stream_begin", call,
                stream_state_name(s.stream_state));
    }
}

// Taken before a hook runs, as the baseline for publish_observable_delta. The text is copied
// because the hook may rewrite full_text in place.
StreamBefore remember(const vocrit_session & s) {
    StreamBefore b;
    b.revision = s.revision;
    b.text = s.full_text;
    b.has_result = s.has_result;
    return b;
}

// The caller's stream parameters, reading only the members its size covers.
vocrit_status read_stream_params(const vocrit_stream_params * caller, vocrit_stream_params & out) {
    vocrit_stream_params_init(&out);
    if (caller == nullptr) {
        return VOCRIT_OK;
    }
    const uint64_t n = caller->struct_size;
    if (n < abi::Limits<vocrit_stream_params>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    out.struct_size = n;
    out.ext = caller->ext;
    // 20 bytes cover struct_size, ext and text_policy (8 + 8 + 4), and 24 add agreement_depth. A
    // caller passing 20 therefore sets the policy, while the depth keeps its default and is not
    // read past the caller's struct.
    if (n >= 20) {
        out.text_policy = caller->text_policy;
        if (static_cast<uint32_t>(out.text_policy) > 2) {
            log_msg(VOCRIT_LOG_ERROR,
                    "vocrit_stream_begin: text_policy %d is invalid; use 0 or 2 (the architecture's commit "
                    "strategy) or 1 (commit nothing until vocrit_stream_finalize)",
                    out.text_policy);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    if (n >= 24) {
        out.agreement_depth = caller->agreement_depth;
        if (static_cast<uint32_t>(out.agreement_depth) > 32) {
            log_msg(VOCRIT_LOG_ERROR,
                    "vocrit_stream_begin: agreement_depth %d is invalid; use 1 to 32 hypotheses, or 0 for the "
                    "default of 3",
                    out.agreement_depth);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    return VOCRIT_OK;
}

// The checks here come before reset_run_state and work on the local copies `p` and `sp`, so a
// begin they refuse leaves the earlier result, stream state and last_status as they were. After
// the reset the old result is gone, and a failing hook marks the stream failed.
vocrit_status stream_begin_body(vocrit_session * s, const vocrit_run_params * run_params,
                                const vocrit_stream_params * stream_params) {
    if (s == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit_run_params p;
    vocrit_status st = copy_run_params(run_params, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    vocrit_stream_params sp;
    st = read_stream_params(stream_params, sp);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (s->stream_state == k_stream_streaming) {
        log_msg(VOCRIT_LOG_ERROR,
                "vocrit_stream_begin: a stream is already running on this session (state streaming); finish it "
                "with vocrit_stream_finalize or vocrit_stream_reset first");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const vocrit_model * model = s->model;
    if (model == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    const Arch * arch = model->arch;
    // All three working hooks are demanded up front, so that a stream cannot start on an
    // architecture unable to feed or finish it; stream_validate and stream_reset stay optional.
    if (arch == nullptr || !model->caps.streaming || arch->stream_begin == nullptr || arch->stream_feed == nullptr ||
        arch->stream_finalize == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    st = validate_run_params_common(*model, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (p.task == VOCRIT_TASK_TRANSLATE || p.task == VOCRIT_TASK_INSTRUCT) {
        return VOCRIT_ERR_UNSUPPORTED_TASK;
    }
    if (p.prefix != nullptr && p.prefix[0] != '\0') {
        log_msg(VOCRIT_LOG_ERROR, "vocrit_stream_begin: a transcript prefix is not accepted for streaming");
        return VOCRIT_ERR_INVALID_ARG;
    }
    st = check_ext_block(model, VOCRIT_EXT_SLOT_STREAM, sp.ext);
    if (st != VOCRIT_OK) {
        return st;
    }
    warn_unsupported_advisory(*model, p);
    st = prepare_prompting(*model, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (arch->stream_validate != nullptr) {
        st = arch->stream_validate(s, &p, &sp);
        if (st != VOCRIT_OK) {
            return st;
        }
    }

    reset_run_state(*s);
    s->stream_state = k_stream_streaming;
    // Both are set after the reset, since clearing the result puts them back to 0.
    s->text_policy = sp.text_policy;
    s->agreement_depth = sp.agreement_depth;

    // The hooks may keep pointers into the parameters for the whole stream: hand them
    // the session's own copies, not the caller's strings.
    s->stream_language = p.language != nullptr ? p.language : "";
    s->stream_target = p.target_language != nullptr ? p.target_language : "";
    s->stream_terms.clear();
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        // Empty terms are dropped, so the count may shrink: the terms "a", "" and "b" reach the
        // hook as two.
        if (p.vocabulary[i][0] != '\0') {
            s->stream_terms.emplace_back(p.vocabulary[i]);
        }
    }
    // The pointers are taken in a second pass, once stream_terms has stopped growing: a growing
    // vector moves its strings, and the characters of a short string can move with it, which would
    // leave earlier pointers dangling. stream_terms must stay unchanged for as long as a hook may
    // use them.
    s->stream_term_ptrs.clear();
    for (const std::string & term : s->stream_terms) {
        s->stream_term_ptrs.push_back(term.c_str());
    }
    s->stream_prompt = p.prompt != nullptr ? p.prompt : "";

    vocrit_run_params kept = p;
    // Whether a member is null is decided by `p`, not by the session's copy, because a null and an
    // empty language both end up as an empty string there. The hook can still tell "not given"
    // from "given but empty".
    kept.language = p.language != nullptr ? s->stream_language.c_str() : nullptr;
    kept.target_language = p.target_language != nullptr ? s->stream_target.c_str() : nullptr;
    kept.prompt = p.prompt != nullptr ? s->stream_prompt.c_str() : nullptr;
    kept.vocabulary = s->stream_term_ptrs.empty() ? nullptr : s->stream_term_ptrs.data();
    kept.n_vocabulary = static_cast<int32_t>(s->stream_term_ptrs.size());
    kept.prefix = nullptr;

    // `kept` itself is a local: the strings and the term array it points to live on in the
    // session, the struct does not.
    st = call_stream_hook(*s, [&] { return arch->stream_begin(s, &kept, &sp); });
    if (st != VOCRIT_OK) {
        fail_stream(*s, st);
    }
    return st;
}

// The update is checked and zeroed first, so even a feed refused later leaves the caller a cleared
// struct rather than the values of the previous call.
vocrit_status stream_feed_body(vocrit_session * s, const float * samples, int n, vocrit_stream_update * update) {
    vocrit_status st = prepare_update(update);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (s != nullptr && s->stream_state != k_stream_streaming) {
        log_not_streaming("vocrit_stream_feed", *s);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s == nullptr || samples == nullptr || n <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // A block with bad samples is refused before the hook sees it and the stream stays in the
    // streaming state, so the caller can go on with another block.
    if (has_non_finite(samples, n)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s->model == nullptr || s->model->arch == nullptr || s->model->arch->stream_feed == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    const Arch * arch = s->model->arch;
    const StreamBefore before = remember(*s);
    // Time spent between two feeds does not count towards the abort callback's next ask; it runs
    // from here.
    s->stop.restart();
    // A graph the abort callback cut short fails as a compute does: the feed is an abort all the
    // same, and the stream ends with it.
    st = s->call_status(call_stream_hook(*s, [&] { return arch->stream_feed(s, samples, n, update); }));
    if (st != VOCRIT_OK) {
        fail_stream(*s, st);
        return st;
    }
    const PolicyChange change = apply_stream_text_policy(*s, false);
    // Commit counts the hook may have set are overwritten before the session goes to
    // publish_observable_delta, so the getters report nothing committed while the stream runs.
    if (s->text_policy == k_policy_commit_nothing) {
        s->n_committed_segments = 0;
        s->n_committed_words = 0;
        s->n_committed_tokens = 0;
    }
    publish_observable_delta(*s, update, before, change);
    // Done after publishing so that it overrides whatever the hook or the publishing step left
    // there.
    if (update != nullptr && s->text_policy == k_policy_commit_nothing) {
        update->committed_ms = 0;
    }
    return VOCRIT_OK;
}

vocrit_status stream_finalize_body(vocrit_session * s, vocrit_stream_update * update) {
    vocrit_status st = prepare_update(update);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (s == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s->stream_state != k_stream_streaming) {
        log_not_streaming("vocrit_stream_finalize", *s);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s->model == nullptr || s->model->arch == nullptr || s->model->arch->stream_finalize == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    const Arch * arch = s->model->arch;
    const StreamBefore before = remember(*s);
    // call_stream_hook has already failed the stream by the time an exception gets here; this
    // catch only marks the update as the last one and passes the exception on. A call refused
    // before this point leaves `final` cleared.
    try {
        // The hook runs while the argument is evaluated, so call_status sees an `aborted` set
        // during it: a hook that returns VOCRIT_OK after an abort still gives 13.
        st = s->call_status(call_stream_hook(*s, [&] { return arch->stream_finalize(s, update); }));
    } catch (...) {
        if (update != nullptr) {
            update->final = true;
        }
        throw;
    }
    if (update != nullptr) {
        update->final = true;
    }
    if (st != VOCRIT_OK) {
        fail_stream(*s, st);
        return st;
    }
    // The commit counts are not zeroed here as they are in feed, so a stream that committed
    // nothing while running can show its commits now.
    const PolicyChange change = apply_stream_text_policy(*s, true);
    publish_observable_delta(*s, update, before, change);
    s->stream_state = k_stream_finalized;
    return VOCRIT_OK;
}

}  // namespace

}  // namespace vocrit

extern "C" {

VOCRIT_API vocrit_status vocrit_stream_begin(vocrit_session * session, const vocrit_run_params * run_params,
                                             const vocrit_stream_params * stream_params) {
    return vocrit::guarded("vocrit_stream_begin",
                           [&] { return vocrit::stream_begin_body(session, run_params, stream_params); });
}

VOCRIT_API vocrit_status vocrit_stream_feed(vocrit_session * session, const float * samples, int n,
                                            vocrit_stream_update * update) {
    return vocrit::guarded("vocrit_stream_feed", [&] { return vocrit::stream_feed_body(session, samples, n, update); });
}

VOCRIT_API vocrit_status vocrit_stream_finalize(vocrit_session * session, vocrit_stream_update * update) {
    return vocrit::guarded("vocrit_stream_finalize", [&] { return vocrit::stream_finalize_body(session, update); });
}

VOCRIT_API void vocrit_stream_reset(vocrit_session * session) {
    if (session == nullptr) {
        return;
    }
    vocrit::guarded_teardown("vocrit_stream_reset", [&] {
        // An exception from the hook is held until the session has been cleared, so a failing hook
        // cannot leave the session in its old stream state; it is then rethrown for
        // guarded_teardown to deal with.
        std::exception_ptr held;
        const vocrit_model * model = session->model;
        if (model != nullptr && model->arch != nullptr && model->arch->stream_reset != nullptr) {
            try {
                model->arch->stream_reset(session);
            } catch (...) {
                held = std::current_exception();
            }
        }
        session->clear_result();
        // clear_result puts last_status back to 0 but leaves the state alone, so a failed stream
        // becomes idle only here.
        session->stream_state = vocrit::k_stream_idle;
        // Clears an abort left over from the stream, which call_status would otherwise still
        // report.
        session->begin_call();
        if (held) {
            std::rethrow_exception(held);
        }
    });
}

// A null session reads as 0, the same value as idle.
VOCRIT_API int vocrit_stream_get_state(const vocrit_session * session) {
    return session != nullptr ? session->stream_state : 0;
}
VOCRIT_API int vocrit_stream_revision(const vocrit_session * session) {
    return session != nullptr ? session->revision : 0;
}
VOCRIT_API int vocrit_stream_n_committed_segments(const vocrit_session * session) {
    return session != nullptr ? session->n_committed_segments : 0;
}
VOCRIT_API int vocrit_stream_n_committed_words(const vocrit_session * session) {
    return session != nullptr ? session->n_committed_words : 0;
}
VOCRIT_API int vocrit_stream_n_committed_tokens(const vocrit_session * session) {
    return session != nullptr ? session->n_committed_tokens : 0;
}
VOCRIT_API int vocrit_stream_last_status(const vocrit_session * session) {
    return session != nullptr ? session->last_status : 0;
}

VOCRIT_API vocrit_status vocrit_stream_get_text(const vocrit_session * session, vocrit_stream_text * out) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (out->struct_size < vocrit::abi::Limits<vocrit_stream_text>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    vocrit_stream_text t;
    std::memset(static_cast<void *>(&t), 0, sizeof t);
    // Empty strings rather than null pointers, so a caller without a session or a result can still
    // read all three texts.
    t.text = "";
    t.committed = "";
    t.tentative = "";
    if (session != nullptr && session->has_result) {
        // The pointers lead into the session's own strings, so they hold only until a call changes
        // those, such as the next feed, finalize, begin or reset.
        t.text = session->full_text.c_str();
        t.text_len = session->full_text.size();
        t.committed = session->committed_text.c_str();
        t.committed_len = session->committed_text.size();
        t.tentative = session->tentative_text.c_str();
        t.tentative_len = session->tentative_text.size();
        // Capped so that the stable part cannot reach past the text: a stable_len of 12 with a
        // text of 10 bytes is reported as 10.
        t.stable_len = session->stable_len < t.text_len ? session->stable_len : t.text_len;
    }
    return vocrit::abi::copy_out(out, t);
}

}  // extern "C"
