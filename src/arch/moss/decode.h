// Moss prompting and decoding: audio encoding chunk by chunk, the prompt with its audio span
// and second markers, the hotword suffix, the injection of audio vectors, chunked prefill and
// the transcript installation shared by single and batch runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "core/session/session.h"
#include "vocrit.h"

struct ggml_tensor;

namespace vocrit::moss {

constexpr int k_generation_reserve = 256;

// Whether the stored suffix is exactly head + encoded instruction + tail (hotwords can then be
// rendered into it).
bool moss_supports_hotwords(const MossModel & m);

// The session's scheduler on its own CPU backend; 8 when it cannot be made.
vocrit_status ensure_sched(MossSession & s);

// Encodes one utterance chunk by chunk into T_enc rows of hidden values.
vocrit_status encode_one(MossSession & s, const MossModel & m, const float * samples, int n, bool dump,
                         std::vector<float> & embeddings, int & T_enc, int64_t & mel_us, int64_t & enc_us);

// T_enc audio tokens with second markers between them; positions index the span.
void build_audio_span(const MossHParams & hp, int T_enc, std::vector<int> & span, std::vector<int64_t> & positions);

// prefix + span + suffix (the stored one when null); positions index the prompt.
void build_prompt_tokens(const MossHParams & hp, int T_enc, std::vector<int> & tokens,
                         std::vector<int64_t> & positions, const std::vector<int> * suffix);

// The hotword suffix of a run within `budget` tokens; `used` gets the terms' token count.
vocrit_status moss_prompt_suffix(const MossModel & m, const vocrit_run_params * p, int budget,
                                 std::vector<int> & suffix, int & used);

// Dense audio rows at the audio positions and the keep mask (0 there, 1 elsewhere).
void build_injection(int hidden, int n, const std::vector<float> & embeddings, const std::vector<int64_t> & positions,
                     std::vector<float> & dense, std::vector<float> & keep);

// Prefills the prompt in chunks of `chunk` tokens; logits of the last position.
vocrit_status prefill_chunked(MossSession & s, const MossModel & m, const std::vector<int> & tokens,
                              const std::vector<float> & dense, const std::vector<float> & keep, int chunk,
                              std::vector<float> & logits);

// Per-operation wall times of a profiled run.
struct OpProf {
    int64_t us[101] = {};
    int64_t count[101] = {};
    int64_t start = 0;
};
bool op_prof_eval_cb(ggml_tensor * t, bool ask, void * user);
void op_prof_report(const char * label, const OpProf & prof);

// The session's result from decoded text: diarized turns when the text has speaker tags,
// otherwise one segment over the whole audio.
void install_transcript(vocrit_session::ResultSet & r, const vocrit_run_params * p, const std::string & text,
                        int64_t audio_ms);

using audio_lm::usable_ctx;

// One utterance's result from its generated tokens (a trailing end token dropped).
vocrit_session::ResultSet finalize_utterance(const MossModel & m, const vocrit_run_params * p, std::vector<int> tokens,
                                             int n_samples);

}  // namespace vocrit::moss
