// A result of tokens timed by the encoder frame they were emitted at.
#pragma once

#include <cstdint>
#include <vector>

#include "core/session/session.h"
#include "text/tokenizer.h"

namespace vocrit {

// Sets the session's raw text to the tokens decoded, its full text to that without one leading
// space, token timestamps, and one token entry per id spanning frame at[i] (ms_per_frame long).
void set_frame_token_result(vocrit_session & s, const Tokenizer & tok, const std::vector<int32_t> & ids,
                            const std::vector<int32_t> & at, int64_t ms_per_frame);

}  // namespace vocrit
