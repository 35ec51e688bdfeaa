// granite5_ctc decoding: greedy CTC collapse of the encoder's logits, the session's result
// (tokens, one untimed segment), the run and batch-run hooks.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {

// One greedy CTC emission.
struct CtcToken {
    int32_t id = 0;
    float p = 0.0f;       // softmax probability of the id at its frame
    int32_t frame = 0;    // encoder frame of the emission
};

// Per frame the first maximum of its V logits; repeats and the blank emit nothing (a blank
// between two equal ids lets the second through).
void ctc_greedy_collapse(const float * logits, int frames, int V, int blank_id, std::vector<CtcToken> & out);

// Fills the session's result: one token per emission, the decoded text with its whitespace
// runs folded, one segment spanning the audio. No timestamps, no words.
void build_result(vocrit_session * s, const Tokenizer & tok, const Granite5CtcHParams & hp,
                  const std::vector<CtcToken> & tokens, int64_t duration_ms);

// Decodes one utterance's logits into the session's result; batch_index >= 0 names the dump.
void decode_and_populate(vocrit_session * s, const Granite5CtcModel * m, const float * logits, int frames, int V,
                         int64_t duration_ms, int batch_index);

// Milliseconds one encoder output frame covers (each distinct subsampling block halves the
// rate), 0 when the sample rate is below 1.
double ms_per_encoder_frame(const Granite5CtcHParams & hp);

}  // namespace vocrit::granite5_ctc
