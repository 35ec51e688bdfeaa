// The generic batch drivers: they turn a batch into one result set per utterance in the
// session's batch_results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "vocrit.h"

namespace vocrit {

// Recognises one utterance into the session's current result.
using UtteranceFn = std::function<vocrit_status(const float * samples, int n)>;

// Recognises item `item` from its slice of a batched output into the current result.
using SliceFn = std::function<vocrit_status(int item, const float * item_data)>;

// One utterance after another; an utterance that fails keeps its status in its own result
// set and the loop goes on. Returns 13 when the abort callback stops the batch (the
// remaining utterances get no result set), else 0.
vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const UtteranceFn & fn);

// The same with an architecture's single run and the batch's run parameters for every
// utterance.
using RunFn = vocrit_status (*)(vocrit_session * session, const float * samples, int n,
                                const vocrit_run_params * params);
vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params, RunFn run);

// Decodes `count` items of one batched output (item i's slice starts at data + i * stride
// floats); the batch's encode and Mel time is shared evenly between the items.
vocrit_status decode_batch_slices(vocrit_session * session, int count, const float * data, size_t stride,
                                  int64_t encode_us_total, int64_t mel_us_total, const SliceFn & fn);

}  // namespace vocrit
