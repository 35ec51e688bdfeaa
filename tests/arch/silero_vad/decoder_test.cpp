// The host decoder against a plain scalar statement of its formulas: bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "arch/silero_vad/decoder.h"
#include "arch/silero_vad/silero_vad.h"
#include "support/random_floats.h"

namespace vocrit::testing {
namespace {

using silero_vad::fast_exp;
using silero_vad::fast_sigmoid;
using silero_vad::fast_tanh;

// Checks the fast exponential, sigmoid, tanh and block decoder against slow scalar versions that
// must agree in every bit. The reference sigmoid and tanh are built on the reference exponential,
// and the frame loop uses both, so a difference in the exponential spreads to all of them.
// Rounding is part of the comparison: regrouping a sum or merging a product into a fused operation
// on one side can change the last bit. Comparing bit patterns also tells the two zeros apart,
// which == does not. Rig supplies the weights and the recurrent state that successive blocks
// share.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The formulas one operation per statement, 2^n by ldexp.
float ref_exp(float y) {
    // NaN is replaced first because both comparisons below are false for it and would let it
    // through.
    if (std::isnan(y)) y = -87.0f;
    if (y < -87.0f) y = -87.0f;
    if (y > 88.0f) y = 88.0f;
    const float scaled = y * 1.44269502f;
    // n is the nearest whole power of two: y = 1 gives scaled = 1.4427 and n = 1. The clamps keep
    // n between -126 and 127, so the final scaling neither overflows nor leaves the normal floats.
    const float n = std::nearbyint(scaled);
    // ln 2 is removed in two parts, 0.693359375 less 0.00021219444, which keeps more of its digits
    // than one float could. For y = 1 this leaves r = 0.3069.
    float r = std::fma(n, -0.693359375f, y);
    r = std::fma(n, 2.12194440e-4f, r);
    float p = std::fma(r, 1.98756915e-4f, 1.39819994e-3f);
    p = std::fma(p, r, 8.33345205e-3f);
    p = std::fma(p, r, 4.16657962e-2f);
    p = std::fma(p, r, 0.166666657f);
    p = std::fma(p, r, 0.5f);
    const float q = r * p;
    // The small terms are summed before the 1 is added, so they lose less to rounding. For r =
    // 0.3069, e is about 1.3591, and doubling it gives 2.7183.
    const float e0 = std::fma(q, r, r);
    const float e = e0 + 1.0f;
    return std::ldexp(e, static_cast<int>(n));
}
float ref_sigmoid(float x) {
    const float e = ref_exp(-x);
    const float d = 1.0f + e;
    return 1.0f / d;
}
float ref_tanh(float x) {
    const float a = std::fabs(x);
    // Working on the absolute value and restoring the sign at the end makes the result odd to the
    // last bit, including for -0.0.
    const float e = ref_exp(-2.0f * a);
    const float num = 1.0f - e;
    const float den = 1.0f + e;
    const float q = num / den;
    return std::signbit(x) ? -q : q;
}

TEST(SileroDecoder, ExponentialSigmoidAndTanhEdgeValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(fast_exp(0.0f), 1.0f);
    EXPECT_EQ(bits(fast_exp(-87.0f)), bits(fast_exp(-1000.0f)));
    EXPECT_EQ(bits(fast_exp(-87.0f)), bits(fast_exp(-inf)));
    EXPECT_EQ(bits(fast_exp(88.0f)), bits(fast_exp(1000.0f)));
    EXPECT_TRUE(std::isfinite(fast_exp(88.0f)));
    EXPECT_EQ(bits(fast_exp(nan)), bits(fast_exp(-87.0f)));
    // NaN becomes -87 inside the exponential, so the sigmoid divides 1 by 1 plus a vanishing term
    // and gives exactly 1.
    EXPECT_EQ(fast_sigmoid(nan), 1.0f);
    EXPECT_EQ(fast_sigmoid(0.0f), 0.5f);
    // The result takes its sign from the NaN's own sign bit, so only the magnitude is compared.
    EXPECT_EQ(std::fabs(fast_tanh(nan)), 1.0f);
    EXPECT_EQ(fast_tanh(0.0f), 0.0f);
    const float e87 = fast_exp(-87.0f);
    const float saturated = (1.0f - e87) / (1.0f + e87);
    // tanh doubles its argument, so 43.5 already reaches the exponential's limit of -87 and larger
    // values give the same bits.
    for (float x : {43.5f, 50.0f, 1e30f, inf}) {
        EXPECT_EQ(bits(fast_tanh(x)), bits(saturated)) << x;
        EXPECT_EQ(bits(fast_tanh(-x)), bits(-saturated)) << x;
    }
    // Every value of a sweep: the formulas bit for bit, odd tanh, and close to the true functions.
    for (float x = -100.0f; x <= 100.0f; x += 0.0371f) {
        ASSERT_EQ(bits(fast_exp(x)), bits(ref_exp(x))) << x;
        ASSERT_EQ(bits(fast_sigmoid(x)), bits(ref_sigmoid(x))) << x;
        ASSERT_EQ(bits(fast_tanh(x)), bits(ref_tanh(x))) << x;
        ASSERT_EQ(bits(fast_tanh(-x)), bits(-fast_tanh(x))) << x;
        // Close to -87 and 88 the clamps take over and the true exponential moves away, so
        // accuracy is checked only inside them. The exponential is judged by ratio because its
        // values span many magnitudes.
        if (x > -80.0f && x < 80.0f) {
            ASSERT_NEAR(fast_exp(x) / std::exp(double(x)), 1.0, 1e-6) << x;
            ASSERT_NEAR(fast_tanh(x), std::tanh(double(x)), 1e-6) << x;
        }
    }
}

// decode_block on a session and model built by hand.
struct Rig {
    silero_vad::Model model;
    silero_vad::Session session;
    explicit Rig(int H, uint32_t seed) {
        model.hparams.lstm_hidden = H;
        model.w_hh_t = random_floats(size_t(H) * 4 * H, seed, 0.6f);
        model.head_w = random_floats(size_t(H), seed + 1, 1.0f);
        model.head_b = 0.25f;
        session.h.assign(size_t(H), 0.0f);
        session.c.assign(size_t(H), 0.0f);
        session.gates.assign(size_t(4 * H), 0.0f);
    }
};

// The decoder's steps written plainly, frame by frame.
void ref_decode(const silero_vad::Model & m, std::vector<float> & h, std::vector<float> & c, const float * gates_in,
                int count, float * probs) {
    // The gates of a frame lie in four groups of H: input, forget, candidate and output. With H =
    // 8, unit 2 reads entries 2, 10, 18 and 26.
    const int H = m.hparams.lstm_hidden, G = 4 * H;
    std::vector<float> gates(static_cast<size_t>(G));
    for (int i = 0; i < count; ++i) {
        for (int g = 0; g < G; ++g) {
            float acc = gates_in[i * G + g];
            // All gates are finished before any h changes, since each one needs every h of the
            // previous frame. The order of k matters too, because each step rounds.
            for (int k = 0; k < H; ++k) acc = std::fma(h[k], m.w_hh_t[size_t(k) * G + g], acc);
            gates[g] = acc;
        }
        for (int u = 0; u < H; ++u) {
            const float ig = ref_sigmoid(gates[u]);
            const float fg = ref_sigmoid(gates[H + u]);
            const float gg = ref_tanh(gates[2 * H + u]);
            const float og = ref_sigmoid(gates[3 * H + u]);
            const float ixg = ig * gg;
            // The cell is updated first, and h is then taken from the new cell value.
            c[u] = std::fma(fg, c[u], ixg);
            const float tc = ref_tanh(c[u]);
            h[u] = og * tc;
        }
        float sum = 0.0f;
        for (int u = 0; u < H; ++u) {
            // The product is rounded on its own before it is added; a fused step here could differ
            // in the last bit.
            const float prod = m.head_w[u] * std::max(h[u], 0.0f);
            sum += prod;
        }
        const float z = sum + m.head_b;
        probs[i] = ref_sigmoid(z);
    }
}

TEST(SileroDecoder, BlockMatchesTheFormulasBitForBit) {
    for (int H : {8, 24, 128}) {
        SCOPED_TRACE(H);
        Rig rig(H, 5);
        const int count = 40;
        std::vector<float> gates_in = random_floats(size_t(count) * 4 * H, 9, 4.0f);
        // Non-finite gate values are clamped, never propagated.
        gates_in[3] = std::numeric_limits<float>::quiet_NaN();
        // The three values fall in frames 0, 1 and 2: a NaN and an infinity in input gates, and a
        // negative infinity in a candidate.
        gates_in[4 * H + 1] = std::numeric_limits<float>::infinity();
        gates_in[8 * H + 2 * H] = -std::numeric_limits<float>::infinity();
        std::vector<float> h(size_t(H), 0.0f), c(size_t(H), 0.0f), want(count), got(count);
        ref_decode(rig.model, h, c, gates_in.data(), count, want.data());
        // In two blocks: the state carries over.
        silero_vad::decode_block(rig.session, rig.model, gates_in.data(), 15, got.data());
        silero_vad::decode_block(rig.session, rig.model, gates_in.data() + 15 * 4 * H, count - 15, got.data() + 15);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(bits(got[i]), bits(want[i])) << i;
            ASSERT_TRUE(got[i] >= 0.0f && got[i] <= 1.0f);
        }
        // Negative h values are cut off before the head, so errors in them may not reach the
        // probabilities and the state is compared directly.
        for (int u = 0; u < H; ++u) {
            ASSERT_EQ(bits(rig.session.h[u]), bits(h[u]));
            ASSERT_EQ(bits(rig.session.c[u]), bits(c[u]));
        }
    }
}

TEST(SileroDecoder, ZeroStateAndInputGiveTheHeadBiasAlone) {
    Rig rig(8, 2);
    std::vector<float> gates_in(32 * 3, 0.0f);
    // A sigmoid cannot return -1, so a slot that was never written fails the check.
    float probs[3] = {-1.0f, -1.0f, -1.0f};
    silero_vad::decode_block(rig.session, rig.model, gates_in.data(), 3, probs);
    // Zero gates give a candidate of tanh(0) = 0, so c and h stay 0 and only the bias of 0.25
    // reaches the sigmoid.
    for (float p : probs) EXPECT_EQ(p, fast_sigmoid(0.25f));
    for (int u = 0; u < 8; ++u) {
        EXPECT_EQ(rig.session.h[u], 0.0f);
        EXPECT_EQ(rig.session.c[u], 0.0f);
    }
    // count 0 changes nothing; a negative hidden unit adds nothing to the head.
    silero_vad::decode_block(rig.session, rig.model, gates_in.data(), 0, probs);
    rig.session.c.assign(8, -1.0f);  // every unit ends the step with a negative h
    rig.model.w_hh_t.assign(8 * 32, 0.0f);
    // With zero gates the forget gate is 0.5, so c goes from -1 to -0.5 and h becomes 0.5 *
    // tanh(-0.5), about -0.23.
    silero_vad::decode_block(rig.session, rig.model, gates_in.data(), 1, probs);
    for (int u = 0; u < 8; ++u) EXPECT_LT(rig.session.h[u], 0.0f);
    EXPECT_EQ(probs[0], fast_sigmoid(0.25f));
}

}  // namespace
}  // namespace vocrit::testing
