// The constructed weights of a Moonshine decoder (offline or streaming) that follows a token
// script: with the attention outputs at zero, the first layer's SwiGLU block moves token t's
// embedding to that of next(t), so that greedy decoding emits the script.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace vocrit::testing {

struct ScriptedDecoder {
    std::vector<float> emb;       // [D, V] token embeddings
    std::vector<float> w1, b1;    // fc1 [D, 2D] and its bias
    std::vector<float> w2;        // fc2 [D, D] of the first layer
    std::vector<float> ones, zeros, zero_mat;  // [D], [D], [D, D]
};

// D the decoder width (its own feed-forward width too), V the vocabulary size.
inline ScriptedDecoder scripted_decoder(int D, int V, const std::function<int(int)> & next) {
    ScriptedDecoder s;
    // Orthogonal embeddings of mean 0 and variance 1, which layer norm leaves unchanged.
    const float a = std::sqrt(static_cast<float>(D) / 2.0f);
    s.emb.assign(static_cast<size_t>(D * V), 0.0f);
    for (int v = 0; v < V; ++v) {
        s.emb[static_cast<size_t>(v * D + v)] = a;
        s.emb[static_cast<size_t>(v * D + v + D / 2)] = -a;
    }
    // Value half: identity; gate half: bias 1 (silu(1) everywhere).
    s.w1.assign(static_cast<size_t>(D * 2 * D), 0.0f);
    s.b1.assign(static_cast<size_t>(2 * D), 0.0f);
    for (int r = 0; r < D; ++r) {
        s.w1[static_cast<size_t>(r * D + r)] = 1.0f;
        s.b1[static_cast<size_t>(D + r)] = 1.0f;
    }
    // fc2 = (succ − I) / silu(1), succ moving dims t and t + D/2 to next(t)'s.
    const float silu1 = 1.0f / (1.0f + std::exp(-1.0f));
    s.w2.assign(static_cast<size_t>(D * D), 0.0f);
    for (int t = 0; t < D / 2 && t < V; ++t) {
        const int n = next(t);
        for (int half = 0; half < 2; ++half) {
            const int from = t + half * D / 2, to = n + half * D / 2;
            s.w2[static_cast<size_t>(to * D + from)] += 1.0f / silu1;
            s.w2[static_cast<size_t>(from * D + from)] -= 1.0f / silu1;
        }
    }
    s.ones.assign(static_cast<size_t>(D), 1.0f);
    s.zeros.assign(static_cast<size_t>(D), 0.0f);
    s.zero_mat.assign(static_cast<size_t>(D * D), 0.0f);
    return s;
}

}  // namespace vocrit::testing
