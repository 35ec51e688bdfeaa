// Token-level pieces of whisper decoding shared by the single and batched runs: logit rules
// for timestamp tokens, greedy and temperature sampling with log-probabilities, the
// compression ratio behind the repetition gate, cutting a window's tokens into timed
// segments, raw text with timestamp markers, and the prompt ids of prefixes and vocabulary.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::whisper {

struct WhisperModel;

struct WhisperSegmentResult {
    std::vector<vocrit_session::SegmentEntry> segments;
    std::vector<std::vector<int>> token_lists;
    int32_t seek_advance = 0;
};

// Sets the model's suppress lists to -infinity ([0, vocab) only); `first` adds the
// begin-of-window list.
void apply_suppress_lists(std::vector<float> & logits, const std::vector<int> & suppress,
                          const std::vector<int> & begin_suppress, bool first);

void apply_whisper_timestamp_rules(std::vector<float> & logits, const std::vector<int> & tokens, bool timestamps_on,
                                   int no_timestamps_id, int t0, long long vocab, int eot, int max_initial_index);

int sample_argmax_and_logprob(const std::vector<float> & logits, float * logprob);

int sample_from_logits(const std::vector<float> & logits, float temperature, std::mt19937 & rng,
                       std::vector<double> * scratch);

float logprob_of_token_hf(const std::vector<float> & logits, int token, float temperature);

float compute_compression_ratio_hf(const std::vector<int> & tokens, long long vocab);

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int> & tokens, const Tokenizer & tok,
                                              long long time_offset_ms, int window_frames, bool timestamps_on, int t0,
                                              long long vocab);

std::string whisper_decode_raw(const Tokenizer & tok, const std::vector<int> & ids, int t0);

vocrit_status whisper_prefix_ids(const WhisperModel & m, const char * prefix, std::vector<int> & out);

vocrit_status whisper_generic_prompt_ids(const WhisperModel & m, const vocrit_run_params * params, int budget,
                                         int eot, std::vector<int> & out);

}  // namespace vocrit::whisper
