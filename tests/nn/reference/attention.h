// Double-precision reference of plain multi-head self-attention with rotary position
// embedding (NeoX order), as the rotary conformer encoders use it.
#pragma once

#include "nn/reference/arr.h"

namespace vocrit::ref {

// x [D, T, B] split into H heads of d = D/H; within each head, dimension i < d/2 is rotated
// against i + d/2 by the angle t · base^(-2i/d) at position t.
Arr rope_neox(const Arr & x, int H, double base);

// softmax(scale · q·k + key_pad)·v per head; q, k, v [D, T, B]; key_pad [T, 1, 1, B] additive
// (may be null); scale 1/sqrt(D/H). Result [D, T, B], heads merged.
Arr self_attention(const Arr & q, const Arr & k, const Arr & v, int H, const Arr * key_pad);

}  // namespace vocrit::ref
