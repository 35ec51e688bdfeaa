// The decoder-only language-model toolkit in one include: the KV cache, the layer builders,
// the gate/up packing and the batched greedy step loop.
#pragma once

#include "nn/causal_lm/block.h"
#include "nn/causal_lm/gate_up.h"
#include "nn/causal_lm/kv_cache.h"
#include "nn/causal_lm/step_loop.h"
