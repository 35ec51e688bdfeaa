// vocrit_run_batch and the generic batch drivers.
#include "core/session/batch.h"

#include <cmath>
#include <utility>

#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/run.h"
#include "core/session/run_checks.h"
#include "core/session/session.h"

namespace vocrit {

namespace {

// Runs several utterances in one call and collects one result set for each on the session. The
// entry point checks the whole request first, then uses the architecture's batch hook or, without
// one, the serial driver that runs utterances in turn. The slice driver instead decodes
// consecutive parts of one shared buffer. Failures of single utterances are kept as statuses in
// their result sets, so the serial driver can return OK while some entries failed.
vocrit_session::ResultSet status_only(vocrit_status status) {
    vocrit_session::ResultSet set;
    set.status = status;
    return set;
}

bool is_length_stop(vocrit_status status) {
    return status == VOCRIT_ERR_OUTPUT_TRUNCATED || status == VOCRIT_ERR_OUTPUT_REPETITION;
}

// Steps up to the hook call; `passed` is set once the checks have passed.
vocrit_status run_batch_body(vocrit_session * s, const float * const * samples, const int * counts, int n,
                             const vocrit_run_params * params, bool & passed) {
    if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    for (int i = 0; i < n; ++i) {
        // Non-finite samples refuse the whole batch, but a null or empty utterance is passed over
        // here; the serial driver gives it an error entry of its own.
        if (samples[i] != nullptr && counts[i] > 0 && has_non_finite(samples[i], counts[i])) {
            log_msg(VOCRIT_LOG_ERROR, "vocrit_run_batch: utterance %d has non-finite samples (NaN / Inf)", i);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    vocrit_run_params p;
    vocrit_status st = copy_run_params(params, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (s->stream_state == k_stream_streaming) {
        log_msg(VOCRIT_LOG_ERROR,
                "vocrit_run_batch: a stream is running on this session (state streaming); finish the stream with "
                "vocrit_stream_finalize or vocrit_stream_reset before vocrit_run_batch");
        return VOCRIT_ERR_INVALID_ARG;
    }
    // An empty prefix counts as none and is accepted.
    if (p.prefix != nullptr && p.prefix[0] != '\0') {
        log_msg(VOCRIT_LOG_ERROR,
                "vocrit_run_batch: a transcript prefix is per-utterance and is not accepted in a batch");
        return VOCRIT_ERR_INVALID_ARG;
    }
    st = check_run_ext(s->model, p.ext);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (s->model == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    st = check_run_against_model(*s, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    const Arch * arch = s->model->arch;
    if (arch == nullptr || arch->run == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }

    // Set before any session state changes: a call refused above leaves earlier results as they
    // were.
    passed = true;
    reset_run_state(*s);
    s->batch_results.clear();

    // A batch hook fills batch_results itself; only the serial path appends on behalf of the
    // architecture.
    if (arch->run_batch != nullptr) {
        st = arch->run_batch(s, samples, counts, n, &p);
    } else {
        s->batch_results.reserve(static_cast<size_t>(n));
        st = run_batch_serial(s, samples, counts, n, [&](const float * x, int count) {
            return run_one_inner(s, x, count, &p, nullptr);
        });
    }
    st = s->call_status(st);
    if (st == VOCRIT_ERR_ABORTED) {
        // Pads the list so that each utterance has an entry: if 5 were asked for and 2 entries
        // exist at the abort, 3 more are added.
        while (s->batch_results.size() < static_cast<size_t>(n)) {
            s->batch_results.push_back(status_only(VOCRIT_ERR_ABORTED));
        }
    }
    // Makes the first utterance's result the session's current one, which would otherwise be left
    // from the last utterance run.
    if (!s->batch_results.empty()) {
        s->restore_result(s->batch_results.front());
    }
    return st;
}

}  // namespace

vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const UtteranceFn & fn) {
    // Null arrays are accepted when n is 0, as the loop then reads nothing.
    if (session == nullptr || (n > 0 && (samples == nullptr || counts == nullptr))) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    bool any_length_stop = false;
    for (int i = 0; i < n; ++i) {
        // Checked between utterances, before an entry is made, so the list ends at the last
        // utterance that was started.
        if (session->abort_requested()) {
            session->truncated = any_length_stop;
            return VOCRIT_ERR_ABORTED;
        }
        // Text, flags and timings are reset for each utterance so that one can't show up in the
        // next one's result set.
        session->clear_result();
        session->truncated = false;
        session->stopped_by_repetition = false;
        session->mel_us = 0;
        session->encode_us = 0;
        session->decode_us = 0;

        // A null or empty utterance fails without calling `fn`, and the batch goes on.
        const vocrit_status status = session->call_status(
            samples[i] != nullptr && counts[i] > 0 ? fn(samples[i], counts[i]) : VOCRIT_ERR_INVALID_ARG);
        // A failing status can still come with a result, which is then kept along with the status.
        if (status == VOCRIT_OK || session->has_result) {
            session->batch_results.push_back(session->capture_result(status));
        } else {
            session->batch_results.push_back(status_only(status));
        }
        // Gathered separately because `truncated` is reset for each utterance; after the loop the
        // flag tells whether any of them hit a length stop.
        any_length_stop = any_length_stop || is_length_stop(status);
        if (status == VOCRIT_ERR_ABORTED) {
            session->truncated = any_length_stop;
            return VOCRIT_ERR_ABORTED;
        }
    }
    session->truncated = any_length_stop;
    return VOCRIT_OK;
}

vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params, RunFn run) {
    return run_batch_serial(session, samples, counts, n,
                            [&](const float * x, int count) { return run(session, x, count, params); });
}

vocrit_status decode_batch_slices(vocrit_session * session, int count, const float * data, size_t stride,
                                  int64_t encode_us_total, int64_t mel_us_total, const SliceFn & fn) {
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // At least 1, so it can be used as a divisor.
    const int64_t share = count > 1 ? count : 1;
    for (int i = 0; i < count; ++i) {
        if (session->abort_requested()) {
            return VOCRIT_ERR_ABORTED;
        }
        session->clear_result();
        const vocrit_status status = fn(i, data + static_cast<size_t>(i) * stride);
        vocrit_session::ResultSet set = session->capture_result(status);
        // The whole batch was timed together, so each slice gets an equal share in place of the
        // captured value. Integer division drops the rest: 1000 over 3 slices gives 333 each.
        set.mel_us = mel_us_total / share;
        set.encode_us = encode_us_total / share;
        session->batch_results.push_back(std::move(set));
    }
    return VOCRIT_OK;
}

}  // namespace vocrit

extern "C" VOCRIT_API vocrit_status vocrit_run_batch(vocrit_session * session, const float * const * samples,
                                                     const int * counts, int n, const vocrit_run_params * params) {
    return vocrit::guarded("vocrit_run_batch", [&]() -> vocrit_status {
        // run_batch_body reports through `passed` whether the checks succeeded, which the return
        // status alone can't tell.
        return vocrit::run_releasing_scratch(session, [&](bool & passed) {
            return vocrit::run_batch_body(session, samples, counts, n, params, passed);
        });
    });
}
