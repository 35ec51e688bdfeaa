/*
 * Turns a frame-by-class score matrix into the session's tokens, texts, language and one segment.
 * Class ids are first collapsed by greedy CTC, and the rest derives from that one id list, so the
 * token entries and the raw text keep control tokens that the main text may drop. Entries are
 * appended, so the session's token and segment lists must be empty on entry for first_token = 0 to
 * hold.
 */
#include "arch/sensevoice/decode.h"

#include <cmath>
#include <cstring>
#include <string>

#include "arch/sensevoice/sensevoice.h"
#include "core/exec/clock.h"

namespace vocrit::sensevoice {
namespace {

void strip_one_leading_space(std::string & s) {
    if (!s.empty() && s[0] == ' ') {
        s.erase(0, 1);
    }
}

bool detects_language(const char * language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

// "<|en|>" and the like: the code of a language the model reports, or "".
std::string language_of_tag(std::string tag) {
    strip_one_leading_space(tag);
    // Five characters is the shortest tag with something between the markers, which keeps the
    // markers from overlapping and the length below positive: "<|en|>" has 6, leaving 2 for "en".
    if (tag.size() < 5 || tag.compare(0, 2, "<|") != 0 || tag.compare(tag.size() - 2, 2, "|>") != 0) {
        return "";
    }
    const std::string inner = tag.substr(2, tag.size() - 4);
    for (const char * code : {"zh", "en", "yue", "ja", "ko"}) {
        if (inner == code) {
            return inner;
        }
    }
    return "";
}

}  // namespace

std::vector<int32_t> ctc_greedy_ids(const float * log_probs, int T, int V) {
    std::vector<int32_t> ids;
    if (log_probs == nullptr || T < 1 || V < 2) {
        return ids;
    }
    // No class has index -1, so a non-blank first frame is emitted.
    int32_t prev = -1;
    for (int t = 0; t < T; ++t) {
        const float * row = log_probs + static_cast<size_t>(t) * static_cast<size_t>(V);
        int32_t best = 0;
        for (int v = 1; v < V; ++v) {
            if (row[v] > row[best]) {
                best = v;
            }
        }
        if (best != 0 && best != prev) {
            ids.push_back(best);
        }
        // Blanks are remembered too, so a blank between equal classes lets the second one through:
        // best values 5 5 0 5 give 5, 5.
        prev = best;
    }
    return ids;
}

vocrit_status decode_and_populate(SenseVoiceSession * s, const SenseVoiceModel * m, const vocrit_run_params * params,
                                  const float * log_probs, int T, int V, const char * language, int n_samples) {
    if (s == nullptr || m == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t t0 = now_us();
    const Tokenizer & tok = m->tok;
    s->token_ids = ctc_greedy_ids(log_probs, T, V);
    const std::vector<int32_t> & ids = s->token_ids;

    if (detects_language(language) && !ids.empty() && tok.is_control(ids[0])) {
        const std::string code = language_of_tag(tok.decode(&ids[0], 1));
        if (!code.empty()) {
            s->detected_language = code;
        }
    }

    const bool keep_special = params != nullptr && params->keep_special_tokens;
    std::vector<int32_t> text_ids;
    for (int32_t id : ids) {
        vocrit_session::TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        s->tokens.push_back(std::move(e));
        if (keep_special || !tok.is_control(id)) {
            text_ids.push_back(id);
        }
    }
    std::string text = tok.decode(text_ids.data(), static_cast<int>(text_ids.size()));
    strip_one_leading_space(text);
    s->full_text = text;
    s->raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));

    vocrit_session::SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = 0;
    const int rate = m->hparams.sample_rate > 0 ? m->hparams.sample_rate : 16000;
    // The product is formed in double because n_samples * 1000 would overflow a 32-bit int above
    // 2,147,483 samples, about 134 s at 16000 Hz. At that rate 40000 samples give 2500 ms.
    seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / rate);
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(ids.size());
    s->segments.push_back(std::move(seg));
    s->timestamp_kind = 0;
    s->has_result = true;
    s->decode_us = now_us() - t0;
    return VOCRIT_OK;
}

}  // namespace vocrit::sensevoice
