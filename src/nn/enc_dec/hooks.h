// The bodies of the record's run hooks both encoder-decoder families share, once a family has
// checked its session and model and made its view: a family supplies only its prompt.
#pragma once

#include <functional>
#include <vector>

#include "nn/enc_dec/runner.h"
#include "vocrit.h"

namespace vocrit::enc_dec {

// The prompt of a request and, for the raw text, the transcript-prefix ids it ends with;
// `single` for a single run, which logs what fails (a batch fails silently).
using RequestPromptFn = std::function<vocrit_status(bool single, std::vector<int> & prompt, std::vector<int> & prefix)>;

// One utterance into the session's result (run_single).
vocrit_status run_hook(EncDecSession & s, const ModelView & m, const float * samples, int n_samples,
                       const vocrit_run_params * params, const RequestPromptFn & prompt);

// A batch: in lock step, or one utterance after another through run_hook when batch_goes_serial
// says so or the prompt fills the decoder context (each run then reports it). The prompt's
// status when it fails.
vocrit_status run_batch_hook(EncDecSession & s, const ModelView & m, const float * const * samples, const int * counts,
                             int n, const vocrit_run_params * params, const RequestPromptFn & prompt);

}  // namespace vocrit::enc_dec
