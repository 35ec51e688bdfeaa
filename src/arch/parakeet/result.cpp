/*
 * Walks the raw tokens once to filter out special pieces and time the rest, groups the survivors
 * into words, decodes the texts and wraps everything in one segment. The filtered id list runs in
 * step with the session's tokens, so a word's token range indexes both. Trimming to the timestamp
 * kind comes last, because it clears lists the earlier steps read, and it is the step that marks
 * the result as present. The prompt code stands apart: a language is resolved to an id, and ids
 * are then spread into one-hot rows for a batch.
 */
#include "arch/parakeet/result.h"

#include <cmath>
#include <cstring>

#include "arch/parakeet/parakeet.h"
#include "text/spaces.h"
#include "text/tokenizer.h"

namespace vocrit::parakeet {
namespace {

// The SentencePiece word-start mark U+2581.
constexpr const char k_word_mark[] = "\xE2\x96\x81";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// "<" + 2-3 lowercase letters + "-" + 2-4 letters + ">", e.g. "<en-US>".
bool is_language_tag(const std::string & p) {
    // The size test comes first, so front() and back() are not called on an empty piece.
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') {
        return false;
    }
    const size_t dash = p.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    // The piece starts with '<' and ends with '>', so the dash lies strictly between them and
    // neither subtraction can wrap. For "<en-US>" the dash is at 3: lang = 2 and region = 7 - 2 -
    // 3 = 2.
    const size_t lang = dash - 1;
    const size_t region = p.size() - 2 - dash;
    if (lang < 2 || lang > 3 || region < 2 || region > 4) {
        return false;
    }
    for (size_t i = 1; i < dash; ++i) {
        if (!is_lower(p[i])) return false;
    }
    // Only the first dash was located, so a second one fails here as a non-letter: "<en-U-S>"
    // passes the length test with region = 3 and is still rejected.
    for (size_t i = dash + 1; i + 1 < p.size(); ++i) {
        if (!is_letter(p[i])) return false;
    }
    return true;
}

int64_t round_ms(double v) { return static_cast<int64_t>(std::llround(v)); }

std::string decode_ids(const Tokenizer & tok, const std::vector<int> & ids, size_t first, size_t n) {
    return n == 0 ? std::string() : tok.decode(ids.data() + first, static_cast<int>(n));
}

}  // namespace

bool is_strippable_special(const Tokenizer & tok, int id) {
    return tok.is_strippable_special(id) || is_language_tag(tok.token(id));
}

void normalize_transcript_whitespace(std::string & text) { text = squeeze_spaces(text); }

int resolve_prompt_id(const ParakeetHParams & hp, const char * language) {
    if (!hp.has_prompt) {
        return -1;
    }
    if (language == nullptr || language[0] == '\0') {
        if (hp.prompt_auto_id >= 0) {
            return hp.prompt_auto_id;
        }
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices[0];
    }
    // The match is exact, including case. The two lists are read in parallel, and the shorter one
    // bounds the search.
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i) {
        if (hp.prompt_locales[i] == language) {
            return hp.prompt_indices[i];
        }
    }
    return -1;
}

bool fill_prompt_one_hot(std::vector<float> & out, int num_prompts, int T, int B, const std::vector<int> & ids) {
    if (ids.empty() || num_prompts < 1 || T < 0 || B < 0) {
        return false;
    }
    out.assign(static_cast<size_t>(B) * static_cast<size_t>(T) * static_cast<size_t>(num_prompts), 0.0f);
    for (int b = 0; b < B; ++b) {
        const int id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        // Ids are checked as their element is reached, so on false `out` is already sized and may
        // hold the rows of earlier elements. Ids beyond the first B are not looked at.
        if (id < 0 || id >= num_prompts) {
            return false;
        }
        for (int t = 0; t < T; ++t) {
            // Rows are laid out element by element, then frame by frame. With T = 3 and
            // num_prompts = 4, element 1, frame 2 and id 1 set index (1 * 3 + 2) * 4 + 1 = 21.
            out[(static_cast<size_t>(b) * T + t) * num_prompts + id] = 1.0f;
        }
    }
    return true;
}

vocrit_status build_result_from_raw_tokens(ParakeetSession * s, const ParakeetModel * m,
                                           const vocrit_run_params * params) {
    const Tokenizer & tok = m->tok;
    const ParakeetHParams & hp = m->hparams;
    const bool strip = !(params != nullptr && params->keep_special_tokens);
    // Milliseconds per encoder frame, in floating point so that odd rates lose nothing:
    // subsampling 8, hop 160 and 16000 Hz give 80 ms. A token at frame 10 with duration 2 then
    // spans 800 to 960 ms.
    const double ms_per_frame = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;

    std::vector<int> raw_ids;
    std::vector<int> kept_ids;
    s->tokens.clear();
    for (const TdtToken & t : s->raw_tokens) {
        raw_ids.push_back(t.id);
        if (strip && is_strippable_special(tok, t.id)) {
            continue;
        }
        // Pushed together with the token entry below, which keeps kept_ids[i] and tokens[i] the
        // same token; raw_ids also holds the stripped ones.
        kept_ids.push_back(t.id);
        vocrit_session::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.confidence;
        e.t0_ms = round_ms(ms_per_frame * t.frame);
        // The end is rounded from the frame sum, not added to the rounded start, so a token that
        // ends where the next begins gets exactly the same time.
        e.t1_ms = round_ms(ms_per_frame * (static_cast<double>(t.frame) + t.duration));
        e.segment = 0;
        e.word = -1;
        s->tokens.push_back(std::move(e));
    }
    // The segment code below calls front() and back() on the tokens, so it needs at least one.
    if (s->tokens.empty()) {
        return VOCRIT_OK;
    }

    // A piece that begins with the word mark starts a word; the first token always does.
    s->words.clear();
    for (size_t i = 0; i < s->tokens.size(); ++i) {
        const std::string & piece = tok.token(s->tokens[i].id);
        // The mark is three bytes in UTF-8, hence the length 3; a shorter piece simply compares
        // unequal. Starting a word at i == 0 guarantees that words.back() exists below.
        if (i == 0 || piece.compare(0, 3, k_word_mark) == 0) {
            vocrit_session::WordEntry w;
            w.first_token = static_cast<int32_t>(i);
            w.segment = 0;
            s->words.push_back(w);
        }
        vocrit_session::WordEntry & w = s->words.back();
        w.n_tokens += 1;
        s->tokens[i].word = static_cast<int32_t>(s->words.size() - 1);
    }
    for (vocrit_session::WordEntry & w : s->words) {
        w.start_ms = s->tokens[static_cast<size_t>(w.first_token)].t0_ms;
        w.end_ms = s->tokens[static_cast<size_t>(w.first_token + w.n_tokens - 1)].t1_ms;
        w.text = decode_ids(tok, kept_ids, static_cast<size_t>(w.first_token), static_cast<size_t>(w.n_tokens));
        if (!w.text.empty() && w.text[0] == ' ') {
            w.text.erase(0, 1);
        }
    }

    s->full_text = decode_ids(tok, kept_ids, 0, kept_ids.size());
    // Only the full text is squeezed, and before the segment copies it; the raw text keeps its
    // spacing and its special pieces.
    normalize_transcript_whitespace(s->full_text);
    s->raw_text = decode_ids(tok, raw_ids, 0, raw_ids.size());

    vocrit_session::SegmentEntry seg;
    seg.text = s->full_text;
    seg.t0_ms = s->tokens.front().t0_ms;
    seg.t1_ms = s->tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s->words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s->tokens.size());
    seg.speaker = 0;
    s->segments.assign(1, seg);

    trim_result_to_timestamps(s, resolve_timestamp_kind(m, params));
    return VOCRIT_OK;
}

int32_t resolve_timestamp_kind(const ParakeetModel * m, const vocrit_run_params * params) {
    const int32_t kind = params != nullptr ? params->timestamps : VOCRIT_TIMESTAMPS_AUTO;
    // An explicit kind is returned as given, without being limited to the model's finest.
    return kind == VOCRIT_TIMESTAMPS_AUTO ? m->caps.max_timestamps : kind;
}

void trim_result_to_timestamps(ParakeetSession * s, int32_t kind) {
    switch (kind) {
        case VOCRIT_TIMESTAMPS_NONE:
            s->tokens.clear();
            s->words.clear();
            // The segments keep their text here; only times and ranges are cleared, since a range
            // must not point into an emptied list.
            for (vocrit_session::SegmentEntry & sg : s->segments) {
                sg.t0_ms = sg.t1_ms = 0;
                sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
            }
            break;
        case VOCRIT_TIMESTAMPS_SEGMENT:
            s->tokens.clear();
            s->words.clear();
            for (vocrit_session::SegmentEntry & sg : s->segments) {
                sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
            }
            break;
        case VOCRIT_TIMESTAMPS_WORD:
            s->tokens.clear();
            for (vocrit_session::WordEntry & w : s->words) {
                w.first_token = 0;
                w.n_tokens = 0;
            }
            for (vocrit_session::SegmentEntry & sg : s->segments) {
                sg.first_token = sg.n_tokens = 0;
            }
            break;
        default:
            break;
    }
    s->timestamp_kind = kind;
    s->has_result = true;
}

}  // namespace vocrit::parakeet
