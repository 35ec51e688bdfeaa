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

// One utterance (used by the run hook; a multi-talker pass may be given).
vocrit_status run_one_shot_inner(ParakeetSession * session, ParakeetModel * model, const float * pcm, int n_samples,
                                 const vocrit_run_params * params, const MultitalkerPass * pass);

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
