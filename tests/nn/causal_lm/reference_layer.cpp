/*
 * Computes one decoder layer in double precision with plain loops, so that a graph's output can be
 * compared against it. The weights are first read back to the host. One pass over the prompt
 * derives queries, keys and values for each position; a second pass attends from each position to
 * itself and the earlier ones, adds the input back and runs the gated feed-forward part. Nothing
 * is kept between calls, and results are narrowed to float on output.
 */
#include "nn/causal_lm/reference_layer.h"

#include <cmath>

namespace causal_lm_test {
namespace {

std::vector<double> read(const ggml_tensor * t) {
    const size_t n = (size_t) ggml_nelements(t);
    std::vector<float> f(n);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), f.data(), (int64_t) n);
    } else {
        // Reached for any type but F16, and copies four bytes per element, so the tensor has to be
        // F32.
        ggml_backend_tensor_get(t, f.data(), 0, n * sizeof(float));
    }
    return std::vector<double>(f.begin(), f.end());
}

// y = W x for a ggml matrix [in, out] (one row of `in` values per output).
std::vector<double> matvec(const std::vector<double> & w, const std::vector<double> & x) {
    const size_t in = x.size();
    std::vector<double> y(w.size() / in, 0.0);
    for (size_t o = 0; o < y.size(); ++o) {
        for (size_t i = 0; i < in; ++i) {
            y[o] += w[o * in + i] * x[i];
        }
    }
    return y;
}

// RMS-normalises v[from, from + n) in place and multiplies by the weight.
void rms_norm(std::vector<double> & v, size_t from, size_t n, const std::vector<double> & weight, double eps) {
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ss += v[from + i] * v[from + i];
    }
    // With eps inside the root, an all-zero slice is scaled by a finite number instead of dividing
    // by zero.
    const double scale = 1.0 / std::sqrt(ss / (double) n + eps);
    for (size_t i = 0; i < n; ++i) {
        v[from + i] *= scale * weight[i];
    }
}

// Rotates the two halves of one head against each other (NeoX order).
void rope(std::vector<double> & v, size_t from, int head_dim, int pos, double base) {
    const int half = head_dim / 2;
    for (int i = 0; i < half; ++i) {
        // Value i pairs with i + half: with head_dim 4 the pairs are (0, 2) and (1, 3). Position 0
        // gives angle 0 and leaves the head unchanged; with a base above 1, later pairs turn more
        // slowly.
        const double theta = pos * std::pow(base, -2.0 * i / head_dim);
        const double a = v[from + (size_t) i];
        const double b = v[from + (size_t) (i + half)];
        v[from + (size_t) i] = a * std::cos(theta) - b * std::sin(theta);
        v[from + (size_t) (i + half)] = a * std::sin(theta) + b * std::cos(theta);
    }
}

}  // namespace

std::vector<float> reference_layer(const vocrit::causal_lm::BlockView & w, const vocrit::causal_lm::BlockParams & hp,
                                   const std::vector<float> & xf, int T) {
    const size_t D = xf.size() / (size_t) T;
    const int hd = hp.head_dim;
    // With 4 query heads and 2 key/value heads group is 2: heads 0 and 1 share key head 0, heads 2
    // and 3 share key head 1.
    const int group = hp.n_head / hp.n_kv_head;
    const double eps = hp.rms_eps;
    const std::vector<double> attn_norm = read(w.attn_norm), ffn_norm = read(w.ffn_norm);
    const std::vector<double> wq = read(w.wq), wk = read(w.wk), wv = read(w.wv), wo = read(w.wo);
    const std::vector<double> gate_up = read(w.ffn_gate_up), down = read(w.ffn_down);
    const std::vector<double> q_norm = w.q_norm ? read(w.q_norm) : std::vector<double>();
    const std::vector<double> k_norm = w.k_norm ? read(w.k_norm) : std::vector<double>();
    const std::vector<double> ffn_scale = w.ffn_scale ? read(w.ffn_scale) : std::vector<double>();

    std::vector<std::vector<double>> x(T), q(T), k(T), v(T);
    for (int t = 0; t < T; ++t) {
        x[t].assign(xf.begin() + (long) (t * D), xf.begin() + (long) ((t + 1) * D));
        std::vector<double> h = x[t];
        rms_norm(h, 0, D, attn_norm, eps);
        q[t] = matvec(wq, h);
        k[t] = matvec(wk, h);
        v[t] = matvec(wv, h);
        for (int head = 0; head < hp.n_head; ++head) {
            // Normalising comes before the rotation: the weights scale single values, so swapping
            // the two steps would change the result.
            if (!q_norm.empty()) rms_norm(q[t], (size_t) head * hd, (size_t) hd, q_norm, eps);
            rope(q[t], (size_t) head * hd, hd, t, hp.rope_freq_base);
        }
        for (int head = 0; head < hp.n_kv_head; ++head) {
            if (!k_norm.empty()) rms_norm(k[t], (size_t) head * hd, (size_t) hd, k_norm, eps);
            rope(k[t], (size_t) head * hd, hd, t, hp.rope_freq_base);
        }
    }
    std::vector<float> out;
    for (int t = 0; t < T; ++t) {
        std::vector<double> attn((size_t) hp.n_head * hd, 0.0);
        for (int head = 0; head < hp.n_head; ++head) {
            const size_t qo = (size_t) head * hd;
            const size_t ko = (size_t) (head / group) * hd;
            std::vector<double> s((size_t) t + 1);
            double mx = -1e300;
            for (int j = 0; j <= t; ++j) {
                double d = 0.0;
                for (int e = 0; e < hd; ++e) d += q[t][qo + e] * k[j][ko + e];
                s[j] = d / std::sqrt((double) hd);
                mx = std::max(mx, s[j]);
            }
            double sum = 0.0;
            // Softmax: subtracting the maximum makes the largest term exp(0) = 1, so large scores
            // cannot overflow. Each score is overwritten by its exponential while the sum builds
            // up.
            for (auto & e : s) sum += (e = std::exp(e - mx));
            for (int j = 0; j <= t; ++j) {
                for (int e = 0; e < hd; ++e) attn[qo + e] += s[j] / sum * v[j][ko + e];
            }
        }
        std::vector<double> x2 = matvec(wo, attn);
        for (size_t i = 0; i < D; ++i) x2[i] += x[t][i];
        std::vector<double> f = x2;
        rms_norm(f, 0, D, ffn_norm, eps);
        for (size_t i = 0; i < ffn_scale.size(); ++i) f[i] *= ffn_scale[i];
        const std::vector<double> g = matvec(gate_up, f);
        // The first F outputs are the gate and the rest the up half, so each activation is
        // SiLU(gate) times up.
        const size_t F = g.size() / 2;
        std::vector<double> act(F);
        for (size_t i = 0; i < F; ++i) act[i] = g[i] / (1.0 + std::exp(-g[i])) * g[F + i];
        const std::vector<double> y = matvec(down, act);
        for (size_t i = 0; i < D; ++i) out.push_back((float) (x2[i] + y[i]));
    }
    return out;
}

}  // namespace causal_lm_test
