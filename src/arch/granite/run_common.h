// Pieces the offline run and the batch run share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite/granite.h"
#include "core/exec/clock.h"
#include "ggml.h"
#include "nn/local_ctx.h"
#include "vocrit.h"

// Tail of the out-of-memory messages.
#define GR_OOM " \xE2\x80\x94 out of memory."

namespace vocrit::granite::detail {

constexpr int k_prompt_reserve = 320;
constexpr int k_output_floor = 256;

using nn::LocalCtx;

// Writes a named graph tensor when tensor dumps are on.
void dump(const ggml_tensor * t, const char * stage);
int context_size(const GraniteSession * s, const GraniteModel * m);
ggml_type kv_type(const GraniteSession * s);
vocrit_status ensure_sched(GraniteSession * s, const GraniteModel * m);
// Encoder and projector of one utterance into the session's audio embeddings; `who` prefixes
// the messages. Adds the compute time to enc_us.
vocrit_status encode_one(GraniteSession * s, const GraniteModel * m, const std::vector<float> & feats, int T,
                         const char * who, int64_t & enc_us);
std::vector<int32_t> iota(int n);
int64_t duration_ms(const GraniteModel * m, int n);
int audio_tokens_for(const GraniteHParams & hp, int T);

}  // namespace vocrit::granite::detail
