/*
 * Turns encoder frames into token ids on the host, with either a CTC or an RNN-T greedy search.
 * build_host_decoder_weights must run first: it copies the head's tensors into float vectors, and
 * both searches check the sizes of those vectors before handing raw pointers to BLAS. The CTC path
 * scores all frames in one product and then collapses repeats. The RNN-T path alternates between
 * an LSTM prediction and a joint scoring step, and commits the LSTM state only when a token is
 * emitted.
 */
#include "arch/gigaam/decode.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "ggml-backend.h"
#include "platform/blas.h"

namespace vocrit::gigaam {
namespace {

// The tensor's values as floats; null leaves the vector empty, and so does a type that ggml
// cannot convert (logged).
void readback_f32(const ggml_tensor * t, std::vector<float> & out) {
    out.clear();
    if (t == nullptr || t->buffer == nullptr) {
        return;
    }
    const int64_t n = ggml_nelements(t);
    // Float tensors are copied straight into the result. Other types are first fetched as raw
    // bytes in their stored layout and then expanded to n floats by ggml's converter.
    if (t->type == GGML_TYPE_F32) {
        out.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        return;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                ggml_type_name(t->type));
        return;
    }
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    out.resize(static_cast<size_t>(n));
    traits->to_float(raw.data(), out.data(), n);
}

// Both factors are widened before the multiplication, so 70000 by 70000 gives 4.9 billion where an
// int product would overflow. A negative dimension counts as zero.
size_t area(int a, int b) { return static_cast<size_t>(std::max(a, 0)) * static_cast<size_t>(std::max(b, 0)); }

// Index of the largest value (the first of equal maxima).
int argmax(const float * v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (v[i] > v[best]) best = i;
    }
    return best;
}

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

}  // namespace

vocrit_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp, HostDecoderWeights & out) {
    // Only the head in use is read. On a fresh `out` the other head's vectors stay empty, and the
    // decoder for that head then refuses them at its size check.
    if (hp.is_ctc) {
        readback_f32(w.ctc_w, out.ctc_w);
        readback_f32(w.ctc_b, out.ctc_b);
        return VOCRIT_OK;
    }
    readback_f32(w.predictor.embed, out.embed);
    const size_t L = w.predictor.layers.size();
    // One slot per layer is made up front, so a layer whose readback fails still has its place,
    // holding an empty vector.
    out.lstm_wx.assign(L, {});
    out.lstm_wh.assign(L, {});
    out.lstm_bias.assign(L, {});
    for (size_t l = 0; l < L; ++l) {
        readback_f32(w.predictor.layers[l].Wx, out.lstm_wx[l]);
        readback_f32(w.predictor.layers[l].Wh, out.lstm_wh[l]);
        readback_f32(w.predictor.layers[l].bias, out.lstm_bias[l]);
    }
    readback_f32(w.joint_enc_w, out.joint_enc_w);
    readback_f32(w.joint_enc_b, out.joint_enc_b);
    readback_f32(w.joint_pred_w, out.joint_pred_w);
    readback_f32(w.joint_pred_b, out.joint_pred_b);
    readback_f32(w.joint_out_w, out.joint_out_w);
    readback_f32(w.joint_out_b, out.joint_out_b);
    return VOCRIT_OK;
}

void lstm_step(const float * x, const float * h, const float * c, const float * Wx, const float * Wh,
               const float * bias, int P, float * h_out, float * c_out, float * gates) {
    const int G = 4 * P;
    // The bias is the starting value, and both products below run with a beta of 1 so that they
    // add to it. With a beta of 0 the earlier terms would be lost.
    std::copy(bias, bias + G, gates);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, G, P, 1.0f, Wx, P, x, 1, 1.0f, gates, 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, G, P, 1.0f, Wh, P, h, 1, 1.0f, gates, 1);
    for (int u = 0; u < P; ++u) {
        // The four gates lie one after another in blocks of P. With P = 2, input is at 0-1, forget
        // at 2-3, cell candidate at 4-5 and output at 6-7.
        const float i = sigmoid(gates[u]);
        const float f = sigmoid(gates[P + u]);
        const float g = std::tanh(gates[2 * P + u]);
        const float o = sigmoid(gates[3 * P + u]);
        c_out[u] = f * c[u] + i * g;
        // The hidden value is built from the new cell value, so c_out[u] must be written first.
        h_out[u] = o * std::tanh(c_out[u]);
    }
}

vocrit_status decode_ctc_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * frames,
                                int n_frames, std::vector<int32_t> & tokens, std::vector<int32_t> & token_frames) {
    tokens.clear();
    token_frames.clear();
    const int D = hp.d_model;
    const int N = hp.head_num_classes;
    if (frames == nullptr || n_frames < 1 || D < 1 || N < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // BLAS does no bounds checking, so the sizes must match exactly here. The bias is required
    // too, because its N values are copied into every row below.
    if (w.ctc_w.size() != area(D, N) || w.ctc_b.size() != static_cast<size_t>(N)) {
        log_msg(VOCRIT_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), D * N, w.ctc_b.size(), N);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Logits of every frame in one product: bias rows, then frames · ctc_wᵀ.
    std::vector<float> logits(area(n_frames, N));
    for (int t = 0; t < n_frames; ++t) {
        std::copy(w.ctc_b.begin(), w.ctc_b.end(), logits.begin() + static_cast<ptrdiff_t>(t) * N);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_frames, N, D, 1.0f, frames, D, w.ctc_w.data(), D, 1.0f,
                logits.data(), N);
    const int64_t shape[2] = {n_frames, N};
    // The raw logits have to be dumped at this point, since the next loop normalises them in
    // place.
    if (debug::enabled()) {
        debug::dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.logits_raw");
    }
    for (int t = 0; t < n_frames; ++t) {
        float * z = logits.data() + static_cast<size_t>(t) * N;
        // Log-softmax with the row maximum taken out first, so no exponent exceeds zero and exp
        // cannot overflow. For a row {1000, 1000}, m is 1000, the sum is 2, lse is about 1000.693
        // and both entries become about -0.693.
        const float m = *std::max_element(z, z + N);
        double sum = 0.0;
        for (int k = 0; k < N; ++k) sum += std::exp(static_cast<double>(z[k] - m));
        const float lse = m + static_cast<float>(std::log(sum));
        for (int k = 0; k < N; ++k) z[k] -= lse;
    }
    if (debug::enabled()) {
        debug::dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.log_probs");
    }
    const int blank = N - 1;
    // No class has index -1, so the first frame can never be mistaken for a repeat.
    int previous = -1;
    for (int t = 0; t < n_frames; ++t) {
        const int k = argmax(logits.data() + static_cast<size_t>(t) * N, N);
        if (k != previous && k != blank) {
            tokens.push_back(k);
            token_frames.push_back(t);
        }
        // Updated on blank frames as well, so a blank separates two equal tokens. With blank = 3,
        // the best classes 1 1 3 1 give tokens 1 1 at frames 0 and 3.
        previous = k;
    }
    return VOCRIT_OK;
}

vocrit_status decode_rnnt_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * frames,
                                 int n_frames, int max_symbols, std::vector<int32_t> & tokens,
                                 std::vector<int32_t> & token_frames) {
    tokens.clear();
    token_frames.clear();
    const int D = hp.d_model;
    const int P = hp.pred_hidden;
    const int J = hp.joint_hidden;
    const int V = hp.joint_num_classes;
    if (frames == nullptr || n_frames < 1 || D < 1 || P < 1 || J < 1 || V < 1 || max_symbols < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Biases may be absent (zeros); everything else is read by these sizes.
    auto bias_ok = [](const std::vector<float> & b, int n) { return b.empty() || b.size() == static_cast<size_t>(n); };
    // Only layer 0 of the predictor is checked because only layer 0 is used below. Further layers
    // may be present and are ignored.
    const bool sizes_ok = w.embed.size() == area(V, P) && !w.lstm_wx.empty() && w.lstm_wx[0].size() == area(4 * P, P) &&
                          !w.lstm_wh.empty() && w.lstm_wh[0].size() == area(4 * P, P) && !w.lstm_bias.empty() &&
                          w.lstm_bias[0].size() == static_cast<size_t>(4 * P) && w.joint_enc_w.size() == area(J, D) &&
                          bias_ok(w.joint_enc_b, J) && w.joint_pred_w.size() == area(J, P) &&
                          bias_ok(w.joint_pred_b, J) && w.joint_out_w.size() == area(V, J) &&
                          bias_ok(w.joint_out_b, V);
    if (!sizes_ok) {
        log_msg(VOCRIT_LOG_ERROR,
                "gigaam decoder (rnnt): host head shape mismatch (embed=%zu, lstm layers=%zu, joint_enc_w=%zu, "
                "joint_pred_w=%zu, joint_out_w=%zu; D=%d P=%d J=%d V=%d)",
                w.embed.size(), w.lstm_wx.size(), w.joint_enc_w.size(), w.joint_pred_w.size(), w.joint_out_w.size(),
                D, P, J, V);
        return VOCRIT_ERR_INVALID_ARG;
    }
    const float * Wx = w.lstm_wx[0].data();
    const float * Wh = w.lstm_wh[0].data();
    const float * lb = w.lstm_bias[0].data();
    const int blank = V - 1;

    // Encoder side of the joint for every frame at once.
    std::vector<float> E(area(n_frames, J));
    // This projection depends on the audio alone, so it is done once, while the predictor side is
    // recomputed as tokens are emitted.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_frames, J, D, 1.0f, frames, D, w.joint_enc_w.data(), D,
                0.0f, E.data(), J);
    if (!w.joint_enc_b.empty()) {
        for (int t = 0; t < n_frames; ++t) {
            float * row = E.data() + static_cast<size_t>(t) * J;
            for (int j = 0; j < J; ++j) row[j] += w.joint_enc_b[static_cast<size_t>(j)];
        }
    }

    constexpr int k_chunk = 32;
    std::vector<float> h(static_cast<size_t>(P), 0.0f), c(static_cast<size_t>(P), 0.0f);
    std::vector<float> h_out(static_cast<size_t>(P), 0.0f), c_out(static_cast<size_t>(P), 0.0f);
    std::vector<float> gates(static_cast<size_t>(4 * P));
    const std::vector<float> zeros(static_cast<size_t>(P), 0.0f);
    std::vector<float> p(static_cast<size_t>(J));
    std::vector<float> hidden(area(k_chunk, J));
    std::vector<float> logits(area(k_chunk, V));
    int last_token = -1;

    // Runs the predictor on the last token and the committed state h, c, leaving the candidate
    // state in h_out, c_out and the joint's predictor term in p. It does not touch h or c, so a
    // following blank leaves the state at the last emitted token.
    auto predict = [&]() {
        // Before the first token the input is a zero vector. Blank is never emitted, so its
        // embedding row is never read.
        const float * x = last_token < 0 ? zeros.data() : w.embed.data() + static_cast<size_t>(last_token) * P;
        lstm_step(x, h.data(), c.data(), Wx, Wh, lb, P, h_out.data(), c_out.data(), gates.data());
        if (w.joint_pred_b.empty()) {
            std::fill(p.begin(), p.end(), 0.0f);
        } else {
            std::copy(w.joint_pred_b.begin(), w.joint_pred_b.end(), p.begin());
        }
        cblas_sgemv(CblasRowMajor, CblasNoTrans, J, P, 1.0f, w.joint_pred_w.data(), P, h_out.data(), 1, 1.0f,
                    p.data(), 1);
    };
    auto joint_hidden = [&](int t, float * out) {
        const float * e = E.data() + static_cast<size_t>(t) * J;
        for (int j = 0; j < J; ++j) out[j] = std::max(e[j] + p[static_cast<size_t>(j)], 0.0f);
    };
    // The chunk product leaves the output bias out, and it is added during comparison. The
    // single-frame path starts from the bias instead, so both rank the same sums.
    auto out_bias = [&](int v) { return w.joint_out_b.empty() ? 0.0f : w.joint_out_b[static_cast<size_t>(v)]; };
    auto emit = [&](int k, int t) {
        tokens.push_back(k);
        token_frames.push_back(t);
        last_token = k;
        // Accepts the candidate state that produced this token. From here p is out of date until
        // predict runs again.
        h = h_out;
        c = c_out;
    };

    // True when last_token or the state has changed since p was computed. It starts true because p
    // has not been computed yet.
    bool need_step = true;
    int t = 0;
    while (t < n_frames) {
        if (need_step) {
            predict();
        }
        // Scores up to 32 frames ahead on the assumption that they are all blank, as p stays valid
        // until a token appears. With 50 frames and t = 40, n is 10.
        const int n = std::min(n_frames - t, k_chunk);
        for (int i = 0; i < n; ++i) joint_hidden(t + i, hidden.data() + static_cast<size_t>(i) * J);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, V, J, 1.0f, hidden.data(), J, w.joint_out_w.data(), J,
                    0.0f, logits.data(), V);
        int first = -1;
        int k = 0;
        // Stops at the first frame whose best class is not blank. Scores of later frames are
        // discarded, because they were made with a prediction that the new token replaces.
        for (int i = 0; i < n && first < 0; ++i) {
            const float * row = logits.data() + static_cast<size_t>(i) * V;
            int best = 0;
            for (int v = 1; v < V; ++v) {
                if (row[v] + out_bias(v) > row[best] + out_bias(best)) best = v;
            }
            if (best != blank) {
                first = i;
                k = best;
            }
        }
        if (first < 0) {
            // Every frame of the chunk is blank under the same prediction.
            need_step = false;
            t += n;
            continue;
        }
        // Blank frames before the hit are skipped: t = 40 with first = 3 emits at frame 43.
        t += first;
        emit(k, t);
        if (max_symbols == 1) {
            need_step = true;
            t += 1;
            continue;
        }
        // The token found by the chunk scan already counts towards max_symbols. With a limit of 3,
        // this loop can add two more on the same frame.
        int count = 1;
        while (true) {
            predict();
            // The same frame is scored again under the new prediction, using the first rows of the
            // chunk buffers as scratch.
            joint_hidden(t, hidden.data());
            for (int v = 0; v < V; ++v) logits[static_cast<size_t>(v)] = out_bias(v);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, V, J, 1.0f, w.joint_out_w.data(), J, hidden.data(), 1, 1.0f,
                        logits.data(), 1);
            k = argmax(logits.data(), V);
            if (k == blank) {
                // predict has already run for the last emitted token, so p still holds for the
                // next frame and need not be recomputed.
                need_step = false;
                t += 1;
                break;
            }
            emit(k, t);
            if (++count >= max_symbols) {
                // The limit was reached straight after an emission, so the next frame needs a
                // fresh prediction. Moving on here also bounds the work when blank never wins.
                need_step = true;
                t += 1;
                break;
            }
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::gigaam
