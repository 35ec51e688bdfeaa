// The host half of the Silero network: one LSTM step per frame and the head's speech
// probability. Exponentials use a fixed single-precision approximation (below) rather than
// the math library, so results do not depend on the platform's libm.
#pragma once

#include <cstdint>

namespace vocrit::silero_vad {

struct Model;
struct Session;

// exp(y) for y clamped to [-87, 88] (NaN counts as -87): a range reduction by ln 2 and a
// degree-5 polynomial, every step in single precision with fused multiply-adds.
float fast_exp(float y);
// 1 / (1 + fast_exp(-x)).
float fast_sigmoid(float x);
// (1 - e) / (1 + e) with e = fast_exp(-2|x|), carrying the sign bit of x.
float fast_tanh(float x);

// For each of `count` frames in order: the recurrent step on the frame's input projection
// (gates_in row i, 4H values) from the session's h and c, then probs[i] from the head. The
// state is updated in place; with tensor dumping on, h, c and the probability are traced.
void decode_block(Session & s, const Model & m, const float * gates_in, int64_t count, float * probs);

}  // namespace vocrit::silero_vad
