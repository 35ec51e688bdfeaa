#include "arch/silero_vad/decoder.h"

#include <cmath>
#include <cstring>

#include "arch/silero_vad/silero_vad.h"
#include "core/exec/vocrit_debug.h"
#include "ggml.h"

// The kernel is compiled twice on x86-64 (with FMA and AVX, and without) and picked at load
// time; elsewhere FMA is part of the base instruction set. Both copies compute the same bits:
// std::fma rounds once whether done by an instruction or by the library.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define VOCRIT_SILERO_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VOCRIT_SILERO_CLONES
#endif

namespace vocrit::silero_vad {
namespace {

constexpr int kTile = 32;  // gate rows per tile of the recurrent product

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Each operation is its own statement, and this file is compiled with -ffp-contract=off (see
// the folder's CMakeLists.txt): no product is fused into a following sum beyond the fma calls
// written here, in either copy of the kernel or at any optimisation level.
inline float exp_approx(float y) {
    y = std::fmax(y, -87.0f);  // NaN-ignoring: a NaN becomes -87
    y = std::fmin(y, 88.0f);
    const float scaled = y * 1.44269502f;
    const float n = std::nearbyint(scaled);  // ties to even in the default rounding mode
    float r = std::fma(n, -0.693359375f, y);
    r = std::fma(n, 2.12194440e-4f, r);
    float p = std::fma(r, 1.98756915e-4f, 1.39819994e-3f);
    p = std::fma(p, r, 8.33345205e-3f);
    p = std::fma(p, r, 4.16657962e-2f);
    p = std::fma(p, r, 0.166666657f);
    p = std::fma(p, r, 0.5f);
    const float q = r * p;
    const float e = std::fma(q, r, r) + 1.0f;
    // 2^n built in unsigned arithmetic: n lies in [-126, 127].
    const uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(static_cast<int32_t>(n)) << 23);
    return e * from_bits(bits);
}

inline float sigmoid_approx(float x) {
    const float e = exp_approx(-x);
    return 1.0f / (1.0f + e);
}

inline float tanh_approx(float x) {
    const float e = exp_approx(-2.0f * std::fabs(x));
    const float q = (1.0f - e) / (1.0f + e);
    return std::copysign(q, x);
}

VOCRIT_SILERO_CLONES
void decode_frames(const float * gates_in, int64_t count, float * probs, float * h, float * c, float * gates,
                   const float * w_hh_t, const float * head_w, float head_b, int H, DumpTrace * trace) {
    const int G = 4 * H;
    for (int64_t i = 0; i < count; ++i) {
        const float * in = gates_in + i * G;
        // Recurrent product, 32 gate rows at a time; units in increasing order, fused.
        for (int g0 = 0; g0 < G; g0 += kTile) {
            float acc[kTile];
            for (int r = 0; r < kTile; ++r) acc[r] = in[g0 + r];
            for (int k = 0; k < H; ++k) {
                const float hk = h[k];
                const float * w = w_hh_t + static_cast<int64_t>(k) * G + g0;
                for (int r = 0; r < kTile; ++r) acc[r] = std::fma(hk, w[r], acc[r]);
            }
            for (int r = 0; r < kTile; ++r) gates[g0 + r] = acc[r];
        }
        // Cell update, unit by unit (each reads only its own gates and cell).
        for (int u = 0; u < H; ++u) {
            const float ig = sigmoid_approx(gates[u]);
            const float fg = sigmoid_approx(gates[H + u]);
            const float gg = tanh_approx(gates[2 * H + u]);
            const float og = sigmoid_approx(gates[3 * H + u]);
            const float ixg = ig * gg;
            const float cu = std::fma(fg, c[u], ixg);
            c[u] = cu;
            h[u] = og * tanh_approx(cu);
        }
        // Head: products rounded one by one, summed in increasing unit order.
        float sum = 0.0f;
        for (int u = 0; u < H; ++u) {
            const float hu = h[u] > 0.0f ? h[u] : 0.0f;
            const float prod = head_w[u] * hu;
            sum = sum + prod;
        }
        probs[i] = sigmoid_approx(sum + head_b);
        if (trace != nullptr) {
            trace->lstm_h.insert(trace->lstm_h.end(), h, h + H);
            trace->lstm_c.insert(trace->lstm_c.end(), c, c + H);
            trace->probs.push_back(probs[i]);
        }
    }
}

}  // namespace

float fast_exp(float y) { return exp_approx(y); }
float fast_sigmoid(float x) { return sigmoid_approx(x); }
float fast_tanh(float x) { return tanh_approx(x); }

void decode_block(Session & s, const Model & m, const float * gates_in, int64_t count, float * probs) {
    const int H = m.hparams.lstm_hidden;
    const int G = 4 * H;
    GGML_ASSERT(G % kTile == 0);
    if (count <= 0) {
        return;
    }
    DumpTrace * trace = debug::enabled() ? &s.trace : nullptr;
    decode_frames(gates_in, count, probs, s.h.data(), s.c.data(), s.gates.data(), m.w_hh_t.data(), m.head_w.data(),
                  m.head_b, H, trace);
}

}  // namespace vocrit::silero_vad
