// Greedy TDT decoding: each joint step picks a token and how many encoder frames to skip.
#include <cstdint>

#include "arch/parakeet/decode.h"
#include "arch/parakeet/decode_common.h"
#include "core/base/log.h"
#include "core/exec/call_stop.h"

namespace vocrit::parakeet {

// Searches the frames with a joint network whose outputs hold token logits followed by duration
// logits. Each iteration takes the best of both parts, emits and commits the token unless it is
// blank, and moves ahead by the chosen duration. Two rules stop a frame from holding the search
// forever: a budget of steps for the whole utterance, or a limit on consecutive steps that don't
// advance. An iteration cap backs up both.
vocrit_status decode_tdt_greedy(const HostDecoderWeights & w, const float * enc, int T_enc, int d_enc, int n_threads,
                                std::vector<TdtToken> & tokens, CallStop * stop) {
    const int64_t t_start = ggml_time_us();
    TransducerCall call(w);
    vocrit_status st = call.setup(enc, T_enc, d_enc, n_threads, "parakeet decoder", "parakeet decoder", nullptr);
    if (st != VOCRIT_OK) {
        return st;
    }
    const int V = w.predictor.vocab;
    // Whatever follows the V token logits belongs to durations, so 1030 outputs with V = 1025
    // leave 5.
    const int n_dur = w.joint.n_out - V;
    // The duration argmax indexes `durations` by logit position.
    if (w.durations.empty() || static_cast<size_t>(n_dur) != w.durations.size()) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: %zu durations for %d duration outputs", w.durations.size(),
                n_dur);
        return VOCRIT_ERR_INVALID_ARG;
    }

    const int64_t T = T_enc;
    const int64_t cap = 16 * T + 1024;
    const bool global = w.global_budget;
    const int64_t max_symbols = w.max_symbols;
    int64_t budget = max_symbols * T;
    int64_t t = 0, n = 0, k = 0;
    int last = -1;
    bool need_prediction = true;
    const size_t first_token = tokens.size();

    for (int64_t step = 0; t < T; ++step) {
        // Running out of the global budget is a normal end that keeps the tokens found so far.
        if (n >= cap || (global && budget < 1)) {
            break;
        }
        if (CallStop::poll_at_step(stop, step)) {
            return VOCRIT_ERR_ABORTED;
        }
        const float * g = need_prediction ? call.predict(last) : call.prediction();
        if (g == nullptr || !call.joint_at(static_cast<int>(t), g)) {
            return VOCRIT_ERR_BACKEND;
        }
        if (n == 0) {
            call.dump_first_step();
        }
        const float * logits = call.logits.data();
        const int token = argmax_first(logits, V);
        // The index counts from the start of the duration part; a single-entry table needs no
        // search.
        const int64_t duration =
            w.durations.size() == 1 ? w.durations[0] : w.durations[static_cast<size_t>(argmax_first(logits + V, n_dur))];
        const bool blank = token == w.blank_id;
        if (!blank) {
            tokens.push_back(TdtToken{token, call.confidence(), static_cast<int32_t>(t), static_cast<int32_t>(duration)});
            call.commit();
            last = token;
        }
        n += 1;
        // A blank leaves A and the last token as they were, so B's prediction serves the next step
        // too.
        need_prediction = !blank;
        if (global) {
            // A blank with duration 0 would repeat the same step unchanged, so it moves one frame;
            // a token with duration 0 may stay, because it changes the prediction.
            t += (blank && duration == 0) ? 1 : duration;
            budget -= 1;
            continue;
        }
        t += duration;
        // k counts the steps in a row that stayed on this frame, so any advance clears it.
        if (duration != 0) {
            k = 0;
        } else if (max_symbols >= 1 && k + 1 >= max_symbols) {
            t += 1;  // the frame's symbols are used up
            k = 0;
        } else if (blank && max_symbols >= 1 && n + (max_symbols - k - 1) < cap) {
            // The same blank would repeat until the limit: count those steps without them.
            n += max_symbols - k - 1;
            // With max_symbols 10 and k = 2, this was the third step on the frame, so n grew by
            // the remaining 7 before moving on.
            t += 1;
            k = 0;
        } else {
            k += 1;
        }
    }

    const double total_ms = static_cast<double>(ggml_time_us() - t_start) / 1000.0;
    const double per_iter = static_cast<double>(call.pred_us + call.joint_us) / static_cast<double>(n > 1 ? n : 1);
    log_msg(VOCRIT_LOG_DEBUG,
            "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
            "total=%.1f ms  per_iter=%.0f us",
            static_cast<int>(n), static_cast<int>(tokens.size() - first_token), T_enc, call.proj_us / 1000.0,
            call.pred_us / 1000.0, call.joint_us / 1000.0, call.conf_us / 1000.0, total_ms, per_iter);
    // In global mode hitting the cap is not an error, and the tokens so far are returned.
    if (!global && n >= cap) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) \xE2\x80\x94 pathological logits or loop bug",
                static_cast<int>(cap));
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet
