// The conformer toolkit in one include: weight views and parameters, the small pieces, the
// convolution helpers and switches, the convolution module, the attention, the block, the
// subsampling front and the granite block attention.
#pragma once

#include "nn/conformer/basic.h"
#include "nn/conformer/block.h"
#include "nn/conformer/conv.h"
#include "nn/conformer/conv_module.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/pre_encode.h"
#include "nn/conformer/rel_pos_mhsa.h"
#include "nn/conformer/shaw_block_attn.h"
#include "nn/conformer/types.h"
#include "nn/kv_type.h"
