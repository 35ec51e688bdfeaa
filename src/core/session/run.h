// The single-utterance road from the caller's audio to the architecture's run hook.
#pragma once

#include <functional>

#include "vocrit.h"

namespace vocrit {

// Checks the call and its parameters in the fixed order, then clears the previous result
// and calls the record's run hook. `passed_checks`, when given, is set once the checks
// have passed (from then on the caller releases the compute scratch).
vocrit_status run_one_inner(vocrit_session * session, const float * samples, int n, const vocrit_run_params * params,
                            bool * passed_checks);

// Clears the previous result, the stop flags, the stream state and the timings before a
// run, batch run or stream start; the batch results stay.
void reset_run_state(vocrit_session & s);

// Any NaN or infinite sample among the first n.
bool has_non_finite(const float * samples, int n);

// Runs `body`, which sets its flag once the call's checks have passed; from then on the
// session's compute scratch is released on every way out. On the way out of an exception
// the exception in flight matters more than one thrown by an architecture's release handler.
vocrit_status run_releasing_scratch(vocrit_session * session, const std::function<vocrit_status(bool & passed)> & body);

}  // namespace vocrit
