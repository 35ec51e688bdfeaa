/*
 * Turns a decoded answer into word, segment and speaker records. The two scanners share one
 * pattern: walk the text by character, try a tag reader at each "[", jump behind the tag on a
 * match and keep the character as text otherwise, so a malformed tag stays in the output. The
 * timestamp scanner appends to its lists; the speaker scanner collects turns first and replaces
 * its lists once a tag was found. finalize_granite_result tries timestamps first and reaches the
 * speaker scanner when they were not requested or gave no words.
 */
#include "arch/granite/output.h"
#include "text/spaces.h"

#include <algorithm>

namespace vocrit::granite {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[T:", optional whitespace, digits, optional whitespace, "]" at i. On a match, the value and
// the index after the "]". Values beyond 31 bits do not match.
bool read_time_tag(const std::string & s, size_t i, int64_t & value, size_t & next) {
    if (s.compare(i, 3, "[T:") != 0) return false;
    size_t j = i + 3;
    while (j < s.size() && is_ws(s[j])) ++j;
    if (j >= s.size() || !is_digit(s[j])) return false;
    int64_t v = 0;
    while (j < s.size() && is_digit(s[j])) {
        v = v * 10 + (s[j] - '0');
        // Checked after each digit, so v is at most 2147483647 before the next multiplication and
        // cannot overflow 64 bits.
        if (v > 2147483647) return false;
        ++j;
    }
    while (j < s.size() && is_ws(s[j])) ++j;
    if (j >= s.size() || s[j] != ']') return false;
    // The outputs are written once the closing bracket is confirmed; a failed match leaves value
    // and next alone.
    value = v;
    next = j + 1;
    return true;
}

// "[Speaker n]" with n in 1..2^31-1 at i, then an optional ":" and after it an optional blank.
bool read_speaker_tag(const std::string & s, size_t i, int32_t & speaker, size_t & next) {
    static const std::string head = "[Speaker ";
    if (s.compare(i, head.size(), head) != 0) return false;
    size_t j = i + head.size();
    if (j >= s.size() || !is_digit(s[j])) return false;
    int64_t v = 0;
    while (j < s.size() && is_digit(s[j])) {
        v = v * 10 + (s[j] - '0');
        if (v > 2147483647) return false;
        ++j;
    }
    // Speaker 0 is refused because split_speaker_turns uses 0 for text before the first tag.
    if (v == 0 || j >= s.size() || s[j] != ']') return false;
    ++j;
    if (j < s.size() && s[j] == ':') {
        ++j;
        if (j < s.size() && s[j] == ' ') ++j;
    }
    speaker = static_cast<int32_t>(v);
    next = j;
    return true;
}

}  // namespace

std::string parse_granite_word_timestamps(const std::string & text, int64_t audio_ms, WordList & words,
                                          SegmentList & segments) {
    const size_t first_word = words.size();
    std::string pending;
    bool have_prev = false;
    int64_t prev_value = 0;
    int64_t wraps = 0;
    int64_t prev_ms = 0;
    // Closes the text collected since the last tag as one word from prev_ms to end_ms. Blank text
    // or a lone "_" adds no word, but the loop still moves prev_ms on, so the next word starts
    // after that gap.
    auto emit = [&](int64_t end_ms) {
        const std::string w = trimmed(pending);
        if (!w.empty() && w != "_") {
            vocrit_session::WordEntry e;
            e.text = w;
            e.start_ms = prev_ms;
            e.end_ms = end_ms;
            words.push_back(e);
        }
        pending.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        int64_t v = 0;
        size_t next = 0;
        if (text[i] == '[' && read_time_tag(text, i, v, next)) {
            // A value below the last one means the counter wrapped: 990 gives 9900 ms, then 12
            // gives 120 + 10000 = 10120 ms. An equal value is no wrap.
            if (have_prev && v < prev_value) ++wraps;
            // Values past 999 do not follow the wrap rule; word times still never go back.
            const int64_t t = std::max(v * 10 + wraps * 10000, prev_ms);
            emit(t);
            have_prev = true;
            prev_value = v;
            prev_ms = t;
            i = next;
            continue;
        }
        pending += text[i];
        ++i;
    }
    // Text after the last tag has no end time of its own, so it runs to the end of the audio; an
    // answer without tags becomes one word starting at 0.
    emit(std::max(prev_ms, audio_ms));
    std::string joined;
    // Starts at first_word because the list may hold words from before this call.
    for (size_t k = first_word; k < words.size(); ++k) {
        if (!joined.empty()) joined += ' ';
        joined += words[k].text;
    }
    if (words.size() > first_word) {
        vocrit_session::SegmentEntry seg;
        seg.text = joined;
        seg.t0_ms = words[first_word].start_ms;
        seg.t1_ms = words.back().end_ms;
        seg.first_word = static_cast<int32_t>(first_word);
        seg.n_words = static_cast<int32_t>(words.size() - first_word);
        segments.push_back(seg);
    }
    return joined;
}

bool split_speaker_turns(const std::string & text, SegmentList & segments, SpeakerList & speakers,
                         std::string & full_text) {
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    // The first turn, speaker 0, catches text ahead of the first tag.
    std::vector<Turn> turns{{0, std::string()}};
    bool found = false;
    size_t i = 0;
    while (i < text.size()) {
        int32_t spk = 0;
        size_t next = 0;
        if (text[i] == '[' && read_speaker_tag(text, i, spk, next)) {
            turns.push_back({spk, std::string()});
            found = true;
            i = next;
            continue;
        }
        turns.back().text += text[i];
        ++i;
    }
    if (!found) return false;
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const Turn & t : turns) {
        const std::string body = trimmed(t.text);
        // An empty lead is dropped, while a tagged turn without text keeps its records. "Hi
        // [Speaker 1]: yes" gives segments for 0 and 1, one speaker record and the full text "Hi
        // yes".
        if (t.speaker == 0 && body.empty()) continue;
        vocrit_session::SegmentEntry seg;
        seg.text = body;
        seg.speaker = t.speaker;
        segments.push_back(seg);
        if (!full_text.empty() && !body.empty()) full_text += ' ';
        full_text += body;
        if (t.speaker > 0) {
            SpeakerSegmentEntry s;
            s.t0_ms = 0;
            s.t1_ms = 0;
            s.speaker = t.speaker;
            speakers.push_back(s);
        }
    }
    return true;
}

}  // namespace vocrit::granite
