// The checks a run, batch run or stream start makes on the caller's run parameters before
// any architecture code sees them.
#pragma once

#include "vocrit.h"

namespace vocrit {

// A private copy of the caller's run parameters over the defaults (null keeps them);
// 14 below the minimum size.
vocrit_status copy_run_params(const vocrit_run_params * caller, vocrit_run_params & out);

// An extension block for `slot` against the record's accepts_ext_kind hook: nothing to check
// without a block; 14 for a block shorter than its header, 1 for a kind the architecture
// does not take there.
vocrit_status check_ext_block(const vocrit_model * model, vocrit_ext_slot slot, const void * ext);

// The run extension block against the record's accepts_ext_kind hook: 14 for a block
// shorter than its header, 1 for a kind the architecture does not take. Nothing to check
// without a block or a record.
vocrit_status check_run_ext(const vocrit_model * model, const void * ext);

// Task, timestamp, language and prompting checks against the model.
vocrit_status validate_run_params_common(const vocrit_model & model, const vocrit_run_params & p);

// The vocabulary, transcript prefix and instruction rules (each failure logged).
vocrit_status validate_prompting(const vocrit_model & model, const vocrit_run_params & p);

// Warns about pnc / itn / diarize requests the model cannot honour; the run goes on.
void warn_unsupported_advisory(const vocrit_model & model, const vocrit_run_params & p);

// Drops prompt material the model cannot take (with warnings), empties become null, then
// checks the remaining texts for control tokens with the model's tokenizer.
vocrit_status prepare_prompting(const vocrit_model & model, vocrit_run_params & p);

// The vocabulary terms, prompt and prefix contain no control token of the tokenizer.
vocrit_status check_prompt_texts(const vocrit_model & model, const vocrit_run_params & p);

// validate_run_params_common, warn_unsupported_advisory, the translation check,
// prepare_prompting and the record's run_validate hook, in that order.
vocrit_status check_run_against_model(const vocrit_session & session, vocrit_run_params & p);

}  // namespace vocrit
