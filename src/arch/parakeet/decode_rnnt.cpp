// Greedy RNN-T decoding, over a whole utterance or chunk by chunk with a carried predictor
// state.
#include <cstdint>
#include <utility>

#include "arch/parakeet/decode.h"
#include "arch/parakeet/decode_common.h"
#include "core/base/log.h"
#include "core/exec/call_stop.h"

namespace vocrit::parakeet {
namespace {

// The RNN-T search over T frames: a blank moves to the next frame keeping the prediction, a
// token is emitted on the same frame until the per-frame limit. Counts iterations in `n`.
// `need_prediction` false on entry: the call's B already holds the step on `last`; on return,
// whether it still needs one (false: B holds the step on the returned `last`).
vocrit_status rnnt_loop(TransducerCall & call, int T, int frame_offset, int64_t cap, bool dump_first, int & last,
                        int64_t & n, std::vector<TdtToken> & tokens, bool & need_prediction, CallStop * stop) {
    const HostDecoderWeights & w = call.w;
    const int V = w.predictor.vocab;
    const int64_t max_symbols = w.max_symbols;
    int t = 0;
    int64_t k = 0;
    // Reaching the cap ends the loop with VOCRIT_OK, so the callers must compare n with cap
    // themselves.
    for (int64_t step = 0; t < T && n < cap; ++step) {
        if (CallStop::poll_at_step(stop, step)) {
            return VOCRIT_ERR_ABORTED;
        }
        // After a blank neither the last token nor A has changed, so B's output still holds and
        // the predictor run is skipped.
        const float * g = need_prediction ? call.predict(last) : call.prediction();
        if (g == nullptr || !call.joint_at(t, g)) {
            return VOCRIT_ERR_BACKEND;
        }
        // n is still 0 only in the first iteration, and B has not been swapped into A yet, as
        // dump_first_step requires.
        if (dump_first && n == 0) {
            call.dump_first_step();
        }
        // Only the first V outputs are searched, so any further joint outputs can't be picked as a
        // token.
        const int token = argmax_first(call.logits.data(), V);
        n += 1;
        if (token == w.blank_id) {
            t += 1;
            k = 0;
            need_prediction = false;
            continue;
        }
        tokens.push_back(TdtToken{token, call.confidence(), frame_offset + t, 1});
        // The emitted token confirms the step held in B, so that state becomes the base for the
        // next prediction, which takes this token as input.
        call.commit();
        k += 1;
        // A limit below 1 means no limit. With a limit of 2, the second token on frame 5 moves the
        // search to frame 6 with k back at 0; the prediction is still renewed, because a token was
        // emitted.
        if (max_symbols >= 1 && k >= max_symbols) {
            t += 1;
            k = 0;
        }
        last = token;
        need_prediction = true;
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status decode_rnnt_greedy(const HostDecoderWeights & w, const float * enc, int T_enc, int d_enc,
                                 int n_threads, std::vector<TdtToken> & tokens, CallStop * stop) {
    const int64_t t_start = ggml_time_us();
    TransducerCall call(w);
    vocrit_status st =
        call.setup(enc, T_enc, d_enc, n_threads, "parakeet decoder (rnnt)", "parakeet decoder", nullptr);
    if (st != VOCRIT_OK) {
        return st;
    }
    // Bounds the joint steps, which otherwise might not end when no per-frame limit is set. 100
    // frames allow 2624 iterations.
    const int64_t cap = 16 * static_cast<int64_t>(T_enc) + 1024;
    // The caller's vector may already hold tokens, so the log counts from here.
    const size_t first_token = tokens.size();
    int last = -1;
    int64_t n = 0;
    bool need_prediction = true;
    st = rnnt_loop(call, T_enc, 0, cap, true, last, n, tokens, need_prediction, stop);
    if (st != VOCRIT_OK) {
        return st;
    }
    log_msg(VOCRIT_LOG_DEBUG,
            "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
            "conf=%.1f ms  total=%.1f ms",
            static_cast<int>(n), static_cast<int>(tokens.size() - first_token), T_enc, call.proj_us / 1000.0,
            call.pred_us / 1000.0, call.joint_us / 1000.0, call.conf_us / 1000.0,
            static_cast<double>(ggml_time_us() - t_start) / 1000.0);
    // A search that finishes exactly on the cap is reported as a failure too.
    if (n >= cap) {
        log_msg(VOCRIT_LOG_ERROR,
                "parakeet decoder (rnnt): hit iteration cap (%d) \xE2\x80\x94 pathological logits or loop bug",
                static_cast<int>(cap));
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

vocrit_status decode_rnnt_greedy_streaming(const HostDecoderWeights & w, const float * enc, int n_frames, int d_enc,
                                           LstmState & state, int32_t & last_token, LstmState & predicted,
                                           int frame_offset, int n_threads,
                                           std::vector<TdtToken> & tokens, ggml_backend_t backend,
                                           CpuThreads * threads) {
    if (w.head_kind != k_head_rnnt) {
        log_msg(VOCRIT_LOG_ERROR,
                "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                "RNN-T");
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    // A state of another shape (a fresh stream, or one from another model) starts over, and
    // the token it carried goes with it.
    const size_t L = w.predictor.layers.size();
    // A negative size becomes 0 before the cast, which would otherwise turn it into a huge value.
    const size_t H = static_cast<size_t>(w.predictor.hidden > 0 ? w.predictor.hidden : 0);
    // Compares layer count and vector lengths only, not contents, so a state from another model
    // with the same shape is accepted.
    auto fits = [L, H](const LstmState & a) {
        bool ok = a.h.size() == L && a.c.size() == L;
        for (size_t l = 0; ok && l < L; ++l) {
            ok = a.h[l].size() == H && a.c[l].size() == H;
        }
        return ok;
    };
    LstmState start;
    int last = last_token;
    const bool carried = fits(state);
    if (carried) {
        start = state;
    } else {
        start.reset(static_cast<int>(L), static_cast<int>(H));
        last = -1;
    }

    TransducerCall call(w);
    vocrit_status st = call.setup(enc, n_frames, d_enc, n_threads, "parakeet decoder (rnnt-stream)",
                                  "parakeet decoder (rnnt-stream)", &start, StepBackend{backend, threads});
    if (st != VOCRIT_OK) {
        return st;
    }
    const int64_t cap = 16 * static_cast<int64_t>(n_frames) + 1024;
    int64_t n = 0;
    // The saved prediction was computed from the saved state and token, so it is of use only when
    // that state was carried over as well.
    bool need_prediction = !(carried && fits(predicted));
    if (!need_prediction) {
        // Placed after setup, which resets B to zeros.
        call.B = predicted;
    }
    st = rnnt_loop(call, n_frames, frame_offset, cap, false, last, n, tokens, need_prediction,
                   threads != nullptr ? threads->stop() : nullptr);
    // On this and every other error return, state, last_token and predicted keep their old values,
    // though tokens may already have gained entries from this chunk.
    if (st != VOCRIT_OK) {
        return st;
    }
    if (n >= cap) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
        return VOCRIT_ERR_BACKEND;
    }
    // The committed state and its last token are handed back together, since the next chunk's
    // first prediction needs both.
    state = std::move(call.A);
    last_token = last;
    // A chunk that ends on a blank leaves a usable prediction in B, and the next chunk starts
    // without a predictor run. If it ends on a token that used up the frame's limit, B is out of
    // date and is cleared instead.
    predicted = need_prediction ? LstmState{} : std::move(call.B);
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet
