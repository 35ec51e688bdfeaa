/*
 * Masks logits, picks tokens and scores them, then turns a finished window of token ids into text,
 * segments and the distance to move on. The timestamp rules end by comparing the logits that are
 * left, so the suppress lists have to be applied before them, and both before sampling. Masked
 * entries are -infinity, which the sums for log-probabilities leave out. Timestamps are the ids
 * from t0 up to the vocabulary size: one step is 20 ms, or two frames of the window. Nothing is
 * kept between calls; the random generator and the scratch buffer belong to the caller.
 */
#include "arch/whisper/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "arch/whisper/logit_sums.h"
#include "arch/whisper/whisper.h"
#include "core/base/log.h"
#include "platform/compress.h"
#include "text/prompting.h"
#include "text/spaces.h"

namespace vocrit::whisper {

namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// The largest id of the text vocabulary.
constexpr int k_last_text_id = 50256;

// The range [a, b) is cut to the logits that exist, so a negative start, an end past the
// vocabulary or an empty range does no harm. The bounds are 64-bit so that a sum of ids cannot
// wrap before it is cut.
void suppress(std::vector<float> & logits, long long a, long long b) {
    const long long n = static_cast<long long>(logits.size());
    if (a < 0) a = 0;
    if (b > n) b = n;
    for (long long i = a; i < b; ++i) {
        logits[static_cast<size_t>(i)] = k_neg_inf;
    }
}

bool is_timestamp(long long t, int t0, long long vocab) { return t >= t0 && t < vocab; }

// Ids above 50256 but below t0 are neither text nor timestamps. They fail both tests, so control
// tokens never reach the text of a segment.
bool is_text(int t, int t0, long long vocab) { return t >= 0 && t <= k_last_text_id && !is_timestamp(t, t0, vocab); }

// m + log(sum exp(v[i] - m)) over the finite values of v[0, n), m their largest (finite).
float log_sum_exp_below(const float * v, size_t n, float m) {
    const double s = sum_exp_shifted(v, n, 1.0f, m);
    return s > 0.0 ? m + static_cast<float>(std::log(s)) : k_neg_inf;
}

// The same over the finite values of [a, b); -infinity when none is finite.
float log_sum_exp(const std::vector<float> & v, size_t a, size_t b) {
    const float m = max_finite_scaled(v.data() + a, b - a, 1.0f);
    if (!std::isfinite(m)) return k_neg_inf;
    return log_sum_exp_below(v.data() + a, b - a, m);
}

std::string slice_text(const Tokenizer & tok, const std::vector<int> & tokens, size_t h, size_t l, int t0,
                       long long vocab) {
    std::vector<int> kept;
    for (size_t i = h; i < l && i < tokens.size(); ++i) {
        if (is_text(tokens[i], t0, vocab)) kept.push_back(tokens[i]);
    }
    if (kept.empty()) return std::string();
    return trimmed(tok.decode(kept.data(), static_cast<int>(kept.size())));
}

}  // namespace

void apply_suppress_lists(std::vector<float> & logits, const std::vector<int> & suppress_ids,
                          const std::vector<int> & begin_suppress, bool first) {
    const long long n = static_cast<long long>(logits.size());
    for (int id : suppress_ids) {
        if (id >= 0 && id < n) logits[static_cast<size_t>(id)] = k_neg_inf;
    }
    if (first) {
        for (int id : begin_suppress) {
            if (id >= 0 && id < n) logits[static_cast<size_t>(id)] = k_neg_inf;
        }
    }
}

// Reads the tokens chosen so far to decide what may follow. Timestamps come in pairs, one closing
// a segment and one opening the next, and must not run backwards. Each step only adds -infinity,
// and the last one weighs what the earlier steps left, so it has to stay last.
void apply_whisper_timestamp_rules(std::vector<float> & logits, const std::vector<int> & tokens, bool timestamps_on,
                                   int no_timestamps_id, int t0, long long vocab, int eot, int max_initial_index) {
    if (!timestamps_on) return;
    if (vocab > static_cast<long long>(logits.size())) vocab = static_cast<long long>(logits.size());
    if (no_timestamps_id >= 0 && no_timestamps_id < vocab) {
        logits[static_cast<size_t>(no_timestamps_id)] = k_neg_inf;
    }
    const size_t n = tokens.size();
    const bool last_ts = n > 0 && is_timestamp(tokens[n - 1], t0, vocab);
    const bool penult_ts = n < 2 || is_timestamp(tokens[n - 2], t0, vocab);
    if (last_ts) {
        // Two timestamps in a row, or a lone first one, must be followed by something else. After
        // text and one timestamp the text ids are shut instead, leaving a second timestamp or ids
        // from eot upward.
        if (penult_ts) {
            suppress(logits, t0, vocab);
        } else {
            suppress(logits, 0, std::min<long long>(eot, vocab));
        }
    }
    for (size_t i = n; i-- > 0;) {
        if (is_timestamp(tokens[i], t0, vocab)) {
            const long long x = tokens[i];
            // A timestamp that has just closed a segment may be repeated to open the next, so x
            // itself stays open; otherwise times must grow. After text and t0+50 the ban ends
            // before t0+50, while after t0+50 and text it includes t0+50.
            const long long end = (!last_ts || penult_ts) ? x + 1 : x;
            suppress(logits, t0, std::min(end, vocab));
            break;
        }
    }
    if (n == 0) {
        suppress(logits, 0, t0);
        // The window must open with a timestamp no later than this index: with 50, t0 to t0+50
        // remain, which is 0.00 to 1.00 s. A negative index sets no limit.
        if (max_initial_index >= 0) {
            suppress(logits, static_cast<long long>(t0) + max_initial_index + 1, vocab);
        }
    }
    float L = k_neg_inf;
    if (t0 >= 0 && t0 < vocab) {
        L = log_sum_exp(logits, static_cast<size_t>(t0), static_cast<size_t>(vocab));
    }
    if (t0 >= 1) {
        // Compares the joint weight of all timestamps with the best single id below t0. Both lack
        // the same softmax normaliser, so raw logits suffice. When no timestamp is finite, L is
        // -infinity and nothing is masked.
        const float M = max_value(logits.data(), std::min(static_cast<size_t>(t0), logits.size()));
        if (L > M) suppress(logits, 0, t0);
    }
}

int sample_argmax_and_logprob(const std::vector<float> & logits, float * logprob) {
    float lp = k_neg_inf;
    int best = 0;
    if (logits.size() == 1) {
        // A softmax over one value gives probability 1, hence log-probability 0. Empty logits keep
        // index 0 and -infinity.
        lp = std::isfinite(logits[0]) ? 0.0f : k_neg_inf;
    } else if (logits.size() > 1) {
        float top;
        best = static_cast<int>(first_max_index(logits.data(), logits.size(), &top));
        // A finite largest value is also the largest finite one: no second pass for it.
        const float lse = std::isfinite(top) ? log_sum_exp_below(logits.data(), logits.size(), top)
                                             : log_sum_exp(logits, 0, logits.size());
        if (std::isfinite(lse)) lp = logits[static_cast<size_t>(best)] - lse;
    }
    if (logprob != nullptr) *logprob = lp;
    return best;
}

int sample_from_logits(const std::vector<float> & logits, float temperature, std::mt19937 & rng,
                       std::vector<double> * scratch) {
    const size_t n = logits.size();
    auto first_max = [&]() { return static_cast<int>(first_max_index(logits.data(), n)); };
    // Greedy choice, empty input and logits without a finite value return before the generator is
    // touched, so such calls do not shift the draws that follow.
    if (temperature <= 0.0f) {
        return n < 2 ? 0 : first_max();
    }
    if (n == 0) return 0;
    const float m = max_finite_scaled(logits.data(), n, 1.0f);
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double> & w = scratch != nullptr ? *scratch : local;
    // The buffer only grows, so a reused one may hold stale weights past n; the loops below stop
    // at n for that reason.
    if (w.size() < n) w.resize(n);
    exp_weights(logits.data(), n, m, temperature, w.data());
    double S = 0.0;
    for (size_t i = 0; i < n; ++i) S += w[i];
    if (S <= 0.0) return first_max();
    // Two generator outputs, low half first, as one 64-bit value scaled to [0, 1): spelled
    // out because standard libraries differ in how they draw uniform doubles.
    const uint64_t lo = static_cast<uint32_t>(rng());
    // The low half must be drawn first: swapping the two calls would change the token picked for a
    // given seed.
    const uint64_t hi = static_cast<uint32_t>(rng());
    const double u01 = static_cast<double>(lo | (hi << 32)) * 0x1p-64;
    const double u = u01 * S;
    double run = 0.0;
    for (size_t i = 0; i < n; ++i) {
        run += w[i];
        // The strict test never picks a zero weight. With weights 1, 0, 3 and u = 1.0 the running
        // sums are 1, 1, 4, so index 2 is chosen. Should rounding leave u at or above the total,
        // the last index is returned.
        if (u < run) return static_cast<int>(i);
    }
    return static_cast<int>(n - 1);
}

float logprob_of_token_hf(const std::vector<float> & logits, int token, float temperature) {
    if (token < 0 || static_cast<size_t>(token) >= logits.size()) return k_neg_inf;
    // Scaled by the temperature (multiplied, as the models' reference decoding does).
    const float k = temperature > 0.0f ? temperature : 1.0f;
    // The maximum and the sum must use the same k as the token's own logit. With k = 0.5, logits 2
    // and 0 become 1 and 0, and the first token scores 1 - (1 + ln 1.368) = -0.313.
    const float m = max_finite_scaled(logits.data(), logits.size(), k);
    if (!std::isfinite(m)) return k_neg_inf;
    const double s = sum_exp_shifted(logits.data(), logits.size(), k, m);
    if (s <= 0.0) return k_neg_inf;
    return k * logits[static_cast<size_t>(token)] - (m + static_cast<float>(std::log(s)));
}

float compute_compression_ratio_hf(const std::vector<int> & tokens, long long vocab) {
    if (tokens.empty()) return 0.0f;
    // Bytes needed per id: for 51865 ids, log2 is about 15.66, an eighth of it is 1.96, and floor
    // plus one gives 2.
    const int b = vocab >= 2 ? static_cast<int>(std::floor(std::log2(static_cast<double>(vocab)) * 0.125)) + 1 : 1;
    std::vector<unsigned char> packed;
    packed.reserve(tokens.size() * static_cast<size_t>(b));
    for (int t : tokens) {
        const uint32_t v = static_cast<uint32_t>(t);
        for (int i = 0; i < b; ++i) {
            // Low byte first. Bytes past the fourth are written as 0 because shifting a 32-bit
            // value by 32 or more is undefined.
            packed.push_back(i < 4 ? static_cast<unsigned char>((v >> (8 * i)) & 0xff) : 0);
        }
    }
    // cap goes in as the room available and comes back as the compressed size. The ratio is 4 when
    // 200 packed bytes shrink to 50, so repetition raises it; a failed compression gives 0, like
    // an empty list.
    mz_ulong cap = mz_compressBound(static_cast<mz_ulong>(packed.size()));
    std::vector<unsigned char> out(cap);
    if (mz_compress(out.data(), &cap, packed.data(), static_cast<mz_ulong>(packed.size())) != MZ_OK || cap == 0) {
        return 0.0f;
    }
    return static_cast<float>(packed.size()) / static_cast<float>(cap);
}

// Cuts the window wherever two timestamps stand side by side. With times as T, the tokens T0 a T50
// T50 b yield one segment of 0 to 1000 ms and an advance of 100 frames, so b is left for the next
// window. If they end in T100 after b, both segments are kept and the whole window is consumed.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int> & tokens, const Tokenizer & tok,
                                              long long time_offset_ms, int window_frames, bool timestamps_on, int t0,
                                              long long vocab) {
    WhisperSegmentResult r;
    r.seek_advance = window_frames;
    const size_t n = tokens.size();
    if (n == 0) return r;
    auto ts = [&](size_t i) { return is_timestamp(tokens[i], t0, vocab); };

    std::vector<size_t> ends;
    bool single_ending = false;
    if (n >= 2) {
        for (size_t i = 0; i + 1 < n; ++i) {
            if (ts(i) && ts(i + 1)) ends.push_back(i + 1);
        }
        single_ending = !ts(n - 2) && ts(n - 1);
    }
    if (!ends.empty()) {
        if (single_ending) {
            ends.push_back(n);
        } else {
            // An open tail is dropped, so the last slice also takes in the second timestamp of its
            // pair. That is why its closing timestamp lies at l - 2 below, not at l - 1.
            ends.back() += 1;
        }
        size_t h = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            const size_t l = ends[k];
            if (l <= h) continue;
            const bool last = k + 1 == ends.size();
            const size_t end_i = (last && !single_ending) ? l - 2 : l - 1;
            if (ts(h) && end_i >= h && end_i < n && ts(end_i)) {
                if (timestamps_on) {
                    const long long first = tokens[h];
                    const long long stop = tokens[end_i];
                    vocrit_session::SegmentEntry seg;
                    seg.t0_ms = time_offset_ms + (first - t0) * 20;
                    // A closing time before the opening one gives a segment of zero length rather
                    // than a negative one.
                    seg.t1_ms = stop < first ? seg.t0_ms : time_offset_ms + (stop - t0) * 20;
                    seg.text = slice_text(tok, tokens, h, l, t0, vocab);
                    if (!seg.text.empty()) r.segments.push_back(std::move(seg));
                }
                // Kept even when timestamps are off or the text is empty, so token_lists and
                // segments can differ in length.
                r.token_lists.emplace_back(tokens.begin() + static_cast<long>(h),
                                           tokens.begin() + static_cast<long>(std::min(l, n)));
            }
            h = l;
        }
        if (!single_ending) {
            const size_t l = ends.back();
            if (l >= 2 && l - 2 < n && ts(l - 2)) {
                r.seek_advance = (tokens[l - 2] - t0) * 2;
            }
        }
        return r;
    }
    // Without a pair the whole window is one segment, ending at its last timestamp other than t0.
    // Failing that it ends with the window: 3000 frames give 1500 steps, or 30000 ms.
    long long k = window_frames / 2;
    for (size_t i = n; i-- > 0;) {
        if (ts(i) && tokens[i] != t0) {
            k = tokens[i] - t0;
            break;
        }
    }
    if (timestamps_on) {
        vocrit_session::SegmentEntry seg;
        seg.t0_ms = time_offset_ms;
        seg.t1_ms = time_offset_ms + k * 20;
        seg.text = slice_text(tok, tokens, 0, n, t0, vocab);
        if (!seg.text.empty()) r.segments.push_back(std::move(seg));
    }
    r.token_lists.push_back(tokens);
    return r;
}

// Ids below t0 are gathered and decoded as one run, since the bytes of a character may be spread
// over several tokens. Each timestamp ends the run and is written as a marker: t0+50 becomes
// <|1.00|>.
std::string whisper_decode_raw(const Tokenizer & tok, const std::vector<int> & ids, int t0) {
    std::string out;
    std::vector<int> run;
    auto flush = [&]() {
        if (!run.empty()) {
            out += tok.decode(run.data(), static_cast<int>(run.size()));
            run.clear();
        }
    };
    for (int id : ids) {
        if (id < t0) {
            run.push_back(id);
            continue;
        }
        flush();
        char marker[24];
        std::snprintf(marker, sizeof marker, "<|%.2f|>", static_cast<double>(id - t0) * 0.02);
        out += marker;
    }
    flush();
    return out;
}

// A null or blank prefix is valid and leaves `out` empty. An id at or above end-of-text is refused
// because it would act as a control token; `out` still holds the ids then, so the status must be
// checked first.
vocrit_status whisper_prefix_ids(const WhisperModel & m, const char * prefix, std::vector<int> & out) {
    out.clear();
    if (prefix == nullptr) return VOCRIT_OK;
    const std::string text = prompting::strip(prefix);
    if (text.empty()) return VOCRIT_OK;
    const int st = prompting::encode_plain(m.tok, " " + text, out, "prefix");
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    const int E = end_of_text_id(m);
    for (int id : out) {
        if (id >= E) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    return VOCRIT_OK;
}

vocrit_status whisper_generic_prompt_ids(const WhisperModel & m, const vocrit_run_params * params, int budget,
                                         int eot, std::vector<int> & out) {
    out.clear();
    std::string context;
    if (params != nullptr && params->prompt != nullptr) {
        context = prompting::strip(params->prompt);
        if (!context.empty()) context = " " + context;
    }
    const std::vector<std::string> terms = prompting::terms(params);
    prompting::TermsFormat format;
    format.header = " Glossary: ";
    format.separator = ", ";
    format.footer = "";
    prompting::FittedPrompt fitted;
    const int st = prompting::fit_terms_and_context(m.tok, terms, format, context, budget, "whisper run", fitted);
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    // Terms go in front of the context, which therefore stands nearest to whatever follows the
    // prompt.
    out.assign(fitted.term_ids.begin(), fitted.term_ids.end());
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    for (int id : out) {
        if (id >= eot) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::whisper
