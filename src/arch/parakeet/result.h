// From emitted tokens to the session's result: tokens with times and confidences, words,
// one segment, full and raw text, at the timestamp granularity the caller asked for; and
// the language prompt of models that carry a prompt MLP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit {
class Tokenizer;
}

namespace vocrit::parakeet {

struct ParakeetHParams;
struct ParakeetModel;
struct ParakeetSession;

// Fills the session's result from its raw token list; leaves it empty (and not marked as
// present) when no token survives. Always 0.
vocrit_status build_result_from_raw_tokens(ParakeetSession * session, const ParakeetModel * model,
                                           const vocrit_run_params * params);

// The timestamp granularity a run asks for; auto (or no parameters) is the model's finest.
int32_t resolve_timestamp_kind(const ParakeetModel * model, const vocrit_run_params * params);

// Trims the session's result to a granularity (none, segment, word, token: what is coarser
// than asked goes, ranges into removed lists are zeroed, none zeroes the segments' times)
// and marks it present with that kind.
void trim_result_to_timestamps(ParakeetSession * session, int32_t kind);

// Special pieces that transcripts leave out: the tokenizer's own, and language-tag pieces
// such as "<en-US>".
bool is_strippable_special(const Tokenizer & tok, int id);

// Runs of ASCII spaces become one; leading and trailing spaces go.
void normalize_transcript_whitespace(std::string & text);

// The prompt for a language: -1 without a prompt MLP or for an unknown language; no
// language takes the model's automatic prompt, else the dictionary's first.
int resolve_prompt_id(const ParakeetHParams & hp, const char * language);

// B x T x num_prompts one-hot rows (element b uses ids[b], or ids[0] when the list is
// shorter). False for an empty list or an id outside [0, num_prompts).
bool fill_prompt_one_hot(std::vector<float> & out, int num_prompts, int T, int B, const std::vector<int> & ids);

}  // namespace vocrit::parakeet
