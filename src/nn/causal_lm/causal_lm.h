// The decoder-only language-model toolkit in one include: the KV cache, the layer builders,
// the gate/up packing and the single-sequence and batched greedy step loops.
#pragma once

#include "nn/causal_lm/block.h"
#include "nn/causal_lm/gate_up.h"
#include "nn/causal_lm/kv_cache.h"
#include "nn/causal_lm/greedy_loop.h"
#include "nn/causal_lm/step_loop.h"
