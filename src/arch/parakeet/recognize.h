// Offline recognition: one whole utterance, or a padded batch of utterances, through the
// encoder graph on the session's scheduler and the host decoders into the session's result.
#pragma once

#include <cstdint>
#include <vector>

#include "vocrit.h"

namespace vocrit::parakeet {

struct ParakeetModel;
struct ParakeetSession;
struct MultitalkerPass;
struct EncoderBuild;

// Dumps the encoder stages every dumping run writes, whole utterance or buffered chunk: the
// pre-encoder output, block 0 stage by stage and the middle and last blocks' outputs. The
// caller checks that the dumps are on.
void dump_encoder_block_stages(const EncoderBuild & b);

// The session's scheduler, over the session's own instances of the model's backends, made
// once and reused. `log` writes the failure line.
vocrit_status ensure_session_sched(ParakeetSession * session, ParakeetModel * model, bool log);

// One utterance (used by the run hook; a multi-talker pass may be given).
vocrit_status run_one_shot_inner(ParakeetSession * session, ParakeetModel * model, const float * pcm, int n_samples,
                                 const vocrit_run_params * params, const MultitalkerPass * pass);

// An utterance longer than one segment: scanned with the voice-activity head, cut at pauses,
// each segment recognised alone and the results merged onto the utterance's time line.
vocrit_status run_longform(ParakeetSession * session, ParakeetModel * model, const float * samples,
                           int64_t n_samples, const vocrit_run_params * params);

// A batch whose features are already computed (channel-major, one buffer per utterance);
// fills one result set per utterance.
vocrit_status run_batch_encode(ParakeetSession * session, ParakeetModel * model,
                               const std::vector<std::vector<float>> & mels, const std::vector<int> & frames,
                               const std::vector<int> & samples, int max_mels, int max_frames, int64_t mel_us,
                               const vocrit_run_params * params);

// Decodes T frames of D floats (frame-major) with the model's head and builds the result.
// `batch_index` >= 0 names the batch element in dump names; `dump_name` null means
// "dec.enc_out".
vocrit_status decode_and_populate(ParakeetSession * session, ParakeetModel * model, const vocrit_run_params * params,
                                  const float * enc, int T, int D, int batch_index, const char * dump_name);

}  // namespace vocrit::parakeet
