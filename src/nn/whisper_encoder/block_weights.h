// The tensor catalogue of one Whisper-style pre-norm encoder block, shared by the models whose
// encoder or adaptor blocks carry these tensors under their own prefix.
#pragma once

#include <cstdint>

#include "core/model/weight_catalog.h"
#include "nn/whisper_encoder/encoder.h"

namespace vocrit::whisper_encoder {

// Looks up "<prefix>.<i>.norm_attn.{weight,bias}", "attn.{q,k,v,out}.{weight,bias}",
// "norm_ffn.{weight,bias}" and "ffn.fc{1,2}.{weight,bias}" of width d and feed-forward width f,
// in that order; the key's bias only with key_bias. False when one is missing or misshapen
// (the catalogue logs the first).
bool find_block(weights::Catalog & cat, const char * prefix, int i, int64_t d, int64_t f, bool key_bias,
                BlockView & b);

}  // namespace vocrit::whisper_encoder
