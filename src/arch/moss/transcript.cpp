/*
 * Turns tagged model text into timed speaker turns in one left-to-right scan, then fills in the
 * times the text left out. The two tag readers write their outputs only on success, so the scan
 * can try one reading after another at the same position. Brackets that fit no tag pattern stay in
 * the text as ordinary characters. Missing starts are resolved before missing ends, because an end
 * may be copied from the next turn's start. The request's settings are applied separately, by
 * blanking speakers or times in the finished lists.
 */
#include "arch/moss/transcript.h"

#include <cmath>
#include <limits>

#include "text/spaces.h"

namespace vocrit::moss {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A speaker tag "[S<digits>]" at i with a value from 1 to 2147483647.
bool try_speaker(const std::string & s, size_t i, int32_t & speaker, size_t & end) {
    const size_t n = s.size();
    if (i + 1 >= n || s[i] != '[' || s[i + 1] != 'S') return false;
    size_t j = i + 2;
    if (j >= n || !is_digit(s[j])) return false;
    int64_t v = 0;
    while (j < n && is_digit(s[j])) {
        v = v * 10 + (s[j] - '0');
        // Testing after each digit keeps v small enough that the next multiplication cannot
        // overflow, however long the digit run is.
        if (v > std::numeric_limits<int32_t>::max()) return false;
        ++j;
    }
    if (j >= n || s[j] != ']' || v < 1) return false;
    speaker = (int32_t) v;
    end = j + 1;
    return true;
}

}  // namespace

// Whole seconds and up to three decimals are gathered as integers, and the fourth decimal rounds.
// "[2.5]" gives 2 and 500, so 2500; "[1.2345]" gives 1, 234 and a round of 1, so 1235. A point
// without a digit after it is rejected.
bool try_time(const std::string & s, size_t i, int64_t & ms, size_t & end) {
    const size_t n = s.size();
    if (i >= n || s[i] != '[') return false;
    size_t j = i + 1;
    if (j >= n || !is_digit(s[j])) return false;
    int64_t sec = 0;
    while (j < n && is_digit(s[j])) {
        // At this bound the next step yields at most 9223372036854775799, which still fits in
        // int64_t.
        if (sec > 922337203685477579LL) return false;
        sec = sec * 10 + (s[j] - '0');
        ++j;
    }
    int64_t frac = 0;
    int64_t round = 0;
    if (j < n && s[j] == '.') {
        ++j;
        if (j >= n || !is_digit(s[j])) return false;
        int k = 0;
        while (j < n && is_digit(s[j])) {
            if (k < 3) {
                frac = frac * 10 + (s[j] - '0');
            } else if (k == 3) {
                round = s[j] >= '5' ? 1 : 0;
            }
            ++k;
            ++j;
        }
        // Short fractions are padded to milliseconds: ".5" has k = 1 and grows from 5 to 500.
        for (; k < 3; ++k) frac *= 10;
    }
    if (j >= n || s[j] != ']') return false;
    // Leaves room for the fraction and the rounding unit, so the sum below cannot overflow.
    if (sec > (std::numeric_limits<int64_t>::max() - 2 - frac) / 1000) return false;
    ms = sec * 1000 + frac + round;
    end = j + 1;
    return true;
}

bool parse_diarized_transcript(const std::string & s, int64_t audio_ms,
                               std::vector<vocrit_session::SegmentEntry> & segments,
                               std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text) {
    std::vector<Turn> turns;
    Turn cur;
    bool open = false;
    std::string leading;
    const size_t N = s.size();
    // Text goes to the open turn, or to the leading text while no turn is open.
    auto text_of = [&]() -> std::string & { return open ? cur.text : leading; };
    auto close = [&](int64_t e) {
        cur.end = e;
        turns.push_back(cur);
        cur = Turn{};
        open = false;
    };
    auto open_turn = [&](int64_t start, int32_t speaker) {
        cur = Turn{};
        cur.start = start;
        cur.speaker = speaker;
        open = true;
    };
    size_t i = 0;
    while (i < N) {
        if (s[i] != '[') {
            text_of() += s[i];
            ++i;
            continue;
        }
        int64_t t0 = 0, t1 = 0;
        size_t j = 0, k = 0, m = 0;
        int32_t spk = 0;
        // "[0.5][S1] hi [2.0][2.5][S2] yo [4.0]" yields speaker 1 from 500 to 2000 and speaker 2
        // from 2500 to 4000. A single time before a speaker tag both ends the open turn and starts
        // the next.
        if (try_time(s, i, t0, j)) {
            if (try_speaker(s, j, spk, k)) {
                if (open) close(t0);
                open_turn(t0, spk);
                i = k;
            } else if (try_time(s, j, t1, k) && try_speaker(s, k, spk, m)) {
                if (open) {
                    close(t0);
                    open_turn(t1, spk);
                    i = m;
                } else {
                    // With no turn to end, the first time is kept as text, and the next pass reads
                    // the second time together with its speaker tag.
                    leading += s.substr(i, j - i);
                    i = j;
                }
            } else if (j == N && open) {
                // A time closes the turn without opening another only when it is the very end of
                // the text; with anything after it, even a space, it is kept as text.
                close(t0);
                i = N;
            } else {
                text_of() += s.substr(i, j - i);
                i = j;
            }
            continue;
        }
        if (try_speaker(s, i, spk, j)) {
            // No time is known at this boundary, so both sides get -1 and are resolved after the
            // scan.
            if (open) close(-1);
            open_turn(-1, spk);
            i = j;
            continue;
        }
        text_of() += '[';
        ++i;
    }
    if (open) close(-1);
    // Returning before the outputs are cleared leaves the caller's lists and text untouched.
    if (turns.empty()) return false;

    if (turns[0].start < 0) turns[0].start = 0;
    for (size_t t = 1; t < turns.size(); ++t) {
        // This pass tells a stated end from a missing one by -1, so it must run before ends are
        // filled. With no previous end either, the previous start is reused.
        if (turns[t].start == -1) {
            const Turn & p = turns[t - 1];
            turns[t].start = p.end != -1 ? p.end : p.start;
            if (turns[t].start < 0) turns[t].start = 0;
        }
    }
    for (size_t t = turns.size(); t-- > 0;) {
        if (turns[t].end == -1) turns[t].end = t + 1 < turns.size() ? turns[t + 1].start : audio_ms;
        // Times that run backwards collapse to zero length: a start of 5000 with an end of 4000
        // becomes 5000 to 5000.
        if (turns[t].end < turns[t].start) turns[t].end = turns[t].start;
    }

    segments.clear();
    speakers.clear();
    full_text.clear();
    const std::string lead = trimmed(leading);
    // Text before the first turn becomes a segment of its own but gets no entry in the speaker
    // list.
    if (!lead.empty()) {
        vocrit_session::SegmentEntry e;
        e.text = lead;
        e.t0_ms = 0;
        e.t1_ms = turns[0].start;
        segments.push_back(e);
        full_text += lead;
    }
    for (const Turn & t : turns) {
        vocrit_session::SegmentEntry e;
        e.text = trimmed(t.text);
        e.t0_ms = t.start;
        e.t1_ms = t.end;
        e.speaker = t.speaker;
        segments.push_back(e);
        SpeakerSegmentEntry sp;
        sp.t0_ms = t.start;
        sp.t1_ms = t.end;
        sp.speaker = t.speaker;
        // NaN marks the confidence as not available, since the text carries none.
        sp.confidence = std::numeric_limits<float>::quiet_NaN();
        speakers.push_back(sp);
        // A turn without text keeps its segment and speaker entry but adds no extra space to the
        // full text.
        if (!e.text.empty()) {
            if (!full_text.empty()) full_text += ' ';
            full_text += e.text;
        }
    }
    return true;
}

bool diarize_resolves_on(const vocrit_run_params * p) { return p != nullptr && p->diarize == 2; }

// Every non-zero request maps to the same kind, 2.
int returned_timestamp_kind(const vocrit_run_params * p) { return p != nullptr && p->timestamps != 0 ? 2 : 0; }

void apply_result_policy(const vocrit_run_params * p, std::vector<vocrit_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers) {
    const bool diarize = diarize_resolves_on(p);
    const bool times = p != nullptr && p->timestamps != 0;
    if (!diarize) {
        speakers.clear();
        for (auto & e : segments) e.speaker = 0;
    }
    if (!times) {
        for (auto & e : segments) e.t0_ms = e.t1_ms = 0;
        for (auto & e : speakers) e.t0_ms = e.t1_ms = 0;
    }
}

}  // namespace vocrit::moss
