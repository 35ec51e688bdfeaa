/*
 * Fills a session's current result from decoded token ids and the encoder frame each one came
 * from.
 */
#include "core/session/frame_token_result.h"

#include <utility>

namespace vocrit {

void set_frame_token_result(vocrit_session & s, const Tokenizer & tok, const std::vector<int32_t> & ids,
                            const std::vector<int32_t> & at, int64_t ms_per_frame) {
    s.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
    s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.has_result = true;
    s.timestamp_kind = 4;
    s.tokens.clear();
    // `at` must hold at least as many frames as `ids`, since it is indexed without a check. With
    // 80 ms frames, a token at frame 12 spans 960 to 1040 ms.
    for (size_t i = 0; i < ids.size(); ++i) {
        vocrit_session::TokenEntry e;
        e.id = ids[i];
        e.text = tok.token(ids[i]);
        e.t0_ms = static_cast<int64_t>(at[i]) * ms_per_frame;
        e.t1_ms = e.t0_ms + ms_per_frame;
        s.tokens.push_back(std::move(e));
    }
}

}  // namespace vocrit
