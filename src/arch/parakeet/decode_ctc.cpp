// Greedy CTC decoding on the host: one product for the logits of all frames, a log-softmax
// per frame, then repeats collapsed and blanks dropped.
#include <cmath>
#include <cstdint>
#include <vector>

#include "arch/parakeet/decode.h"
#include "arch/parakeet/decode_common.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "platform/blas.h"

namespace vocrit::parakeet {

// Turns encoder frames into tokens without any predictor state. All frames are multiplied by the
// head's weights at once, each row then gets its bias and a log-softmax, and a single pass over
// the rows picks the best class per frame. Inputs and head sizes are checked first, and new tokens
// are appended to whatever the caller's vector already holds.
vocrit_status decode_ctc_greedy(const HostDecoderWeights & w, const float * enc, int T_enc, int d_enc, int n_threads,
                                std::vector<TdtToken> & tokens) {
    (void) n_threads;
    if (enc == nullptr || T_enc < 1 || d_enc < 1) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder (ctc): no encoder frames (T=%d, d_enc=%d)", T_enc, d_enc);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (d_enc != w.ctc_d_enc) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
                w.ctc_d_enc);
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int C = w.n_classes;
    // The matrix product reads C * d_enc weights and the loop C biases without bounds checks, so
    // the sizes must agree here.
    if (C < 1 || w.ctc_weight.size() != static_cast<size_t>(C) * static_cast<size_t>(d_enc) ||
        w.ctc_bias.size() != static_cast<size_t>(C)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet decoder (ctc): decoder head is inconsistent (classes %d)", C);
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = ggml_time_us();
    const size_t T = static_cast<size_t>(T_enc);
    std::vector<float> logp(T * static_cast<size_t>(C), 0.0f);
    // T x d_enc times the transpose of C x d_enc gives T x C, one row of logits per frame.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T_enc, C, d_enc, 1.0f, enc, d_enc, w.ctc_weight.data(), d_enc,
                0.0f, logp.data(), C);
    for (size_t j = 0; j < T; ++j) {
        float * row = logp.data() + j * static_cast<size_t>(C);
        for (int c = 0; c < C; ++c) {
            row[c] += w.ctc_bias[static_cast<size_t>(c)];
        }
        log_softmax_inplace(row, C);
    }
    const int64_t proj_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        const int64_t row_shape[1] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logp.data(), C, row_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {T_enc, C};
        debug::dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(logp.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }
    // No class index is -1, so the first frame can't count as a repeat.
    int prev = -1;
    int emitted = 0;
    for (size_t j = 0; j < T; ++j) {
        const float * row = logp.data() + j * static_cast<size_t>(C);
        const int c = argmax_first(row, C);
        // Best classes 7, 7, blank, 7 emit two tokens, at frames 0 and 3.
        if (c != prev && c != w.blank_id) {
            // The exponential turns the log-probability back into the class probability, used as
            // confidence.
            tokens.push_back(TdtToken{c, std::exp(row[c]), static_cast<int32_t>(j), 1});
            emitted += 1;
        }
        // Updated on blanks as well, which is what lets the same class be emitted again after one.
        prev = c;
    }
    log_msg(VOCRIT_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T_enc, proj_us / 1000.0, emitted);
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet
