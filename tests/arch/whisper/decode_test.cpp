// Token rules, sampling, compression ratio, segment cutting and raw text of whisper decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/decode.h"
#include "arch/whisper/whisper.h"
#include "text/tokenizer.h"

namespace {

using vocrit::whisper::apply_whisper_timestamp_rules;
using vocrit::whisper::compute_compression_ratio_hf;
using vocrit::whisper::logprob_of_token_hf;
using vocrit::whisper::sample_argmax_and_logprob;
using vocrit::whisper::sample_from_logits;
using vocrit::whisper::whisper_decode_raw;
using vocrit::whisper::whisper_retrieve_segment;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The real vocabulary's geometry: E = 50257, T0 = 50364, V = 51865.
constexpr int kE = 50257;
constexpr int kNoTs = 50363;
constexpr int kT0 = 50364;
constexpr int kV = 51865;

int ts(double seconds) { return kT0 + static_cast<int>(std::lround(seconds / 0.02)); }

// Which ids stay allowed after the rules, as ranges [a, b).
bool all_inf(const std::vector<float> & l, int a, int b) {
    for (int i = a; i < b; ++i)
        if (l[static_cast<size_t>(i)] != -kInf) return false;
    return true;
}
bool none_inf(const std::vector<float> & l, int a, int b) {
    for (int i = a; i < b; ++i)
        if (l[static_cast<size_t>(i)] == -kInf) return false;
    return true;
}

TEST(WhisperTimestampRules, PairingMonotonicityAndWindowStart) {
    const int a = 100;  // a text token
    struct Case {
        const char * name;
        std::vector<int> tokens;
        int max_initial;
        std::vector<std::pair<int, int>> forbidden;
        std::vector<std::pair<int, int>> allowed;
    } cases[] = {
        {"a single timestamp closes nothing: no timestamp may follow", {ts(0)}, -1, {{kT0, kV}}, {{0, kE}}},
        {"a timestamp after text: only end of text, specials and later timestamps",
         {ts(0), a, ts(1.5)},
         -1,
         {{0, kE}, {kT0, ts(1.5)}},
         {{kE, kNoTs}, {ts(1.5), kV}}},
        {"a closed pair: no timestamp", {ts(0), a, ts(1.5), ts(1.5)}, -1, {{kT0, kV}}, {{0, kE}}},
        {"text after a timestamp: later timestamps only", {ts(0), a}, -1, {{kT0, ts(0) + 1}}, {{ts(0) + 1, kV}}},
        {"window start, at most 1.00 s", {}, 50, {{0, kT0}, {ts(1.0) + 1, kV}}, {{kT0, ts(1.0) + 1}}},
        {"window start without a limit", {}, -1, {{0, kT0}}, {{kT0, kV}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Text far likelier than any timestamp, so the mass rule leaves the text alone.
        std::vector<float> logits(kV, 0.0f);
        for (int i = kT0; i < kV; ++i) logits[static_cast<size_t>(i)] = -20.0f;
        apply_whisper_timestamp_rules(logits, c.tokens, true, kNoTs, kT0, kV, kE, c.max_initial);
        EXPECT_EQ(logits[kNoTs], -kInf);
        for (auto [x, y] : c.forbidden) EXPECT_TRUE(all_inf(logits, x, y)) << x << ".." << y;
        for (auto [x, y] : c.allowed) EXPECT_TRUE(none_inf(logits, x, y)) << x << ".." << y;
    }
}

TEST(WhisperTimestampRules, OffChangesNothingAndTimestampMassBeatsText) {
    std::vector<float> logits(kV, 0.0f);
    apply_whisper_timestamp_rules(logits, {ts(0)}, false, kNoTs, kT0, kV, kE, 0);
    EXPECT_TRUE(none_inf(logits, 0, kV));

    // Every timestamp slightly below the best text token, but their total mass is larger.
    std::vector<float> l2(kV, -50.0f);
    l2[100] = 1.0f;
    for (int i = kT0; i < kV; ++i) l2[static_cast<size_t>(i)] = 0.5f;
    apply_whisper_timestamp_rules(l2, {ts(0), 100}, true, kNoTs, kT0, kV, kE, -1);
    EXPECT_TRUE(all_inf(l2, 0, kT0));
    // Text stays when the timestamps' mass is smaller.
    std::vector<float> l3(kV, -50.0f);
    l3[100] = 10.0f;
    apply_whisper_timestamp_rules(l3, {ts(0), 100}, true, kNoTs, kT0, kV, kE, -1);
    EXPECT_EQ(l3[100], 10.0f);
}

TEST(WhisperSampling, GreedyChoiceAndLogProbability) {
    float lp = 0.0f;
    EXPECT_EQ(sample_argmax_and_logprob({}, &lp), 0);
    EXPECT_EQ(lp, -kInf);
    EXPECT_EQ(sample_argmax_and_logprob({3.0f}, &lp), 0);
    EXPECT_EQ(lp, 0.0f);
    EXPECT_EQ(sample_argmax_and_logprob({-kInf}, &lp), 0);
    EXPECT_EQ(lp, -kInf);
    // Ties keep the lowest id; the log-probability is that of the softmax.
    EXPECT_EQ(sample_argmax_and_logprob({1.0f, 2.0f, 2.0f, -kInf}, &lp), 1);
    EXPECT_NEAR(lp, 2.0f - std::log(std::exp(1.0f) + 2 * std::exp(2.0f)), 1e-6);
    EXPECT_EQ(sample_argmax_and_logprob({-kInf, -kInf}, &lp), 0);
    EXPECT_EQ(lp, -kInf);

    // The sampled token's log-probability at temperature 0 is the greedy one.
    const std::vector<float> l = {0.5f, 2.0f, -1.0f, -kInf};
    sample_argmax_and_logprob(l, &lp);
    EXPECT_FLOAT_EQ(logprob_of_token_hf(l, 1, 0.0f), lp);
    // The logits are multiplied by the temperature.
    const float k = 0.5f;
    const double z = std::exp(k * 0.5) + std::exp(k * 2.0) + std::exp(k * -1.0);
    EXPECT_NEAR(logprob_of_token_hf(l, 0, k), k * 0.5 - std::log(z), 1e-6);
    EXPECT_EQ(logprob_of_token_hf(l, 4, k), -kInf);
    EXPECT_EQ(logprob_of_token_hf(l, -1, k), -kInf);
}

// Whole-vocabulary rows against the formulas evaluated one value at a time with the library's
// exp: the row passes run over vector lanes, and a log-probability must come out the same in
// single precision, a sampling weight within a few units in the last place of a double.
TEST(WhisperSampling, VocabularyRowsMatchThePerValueFormulas) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    auto reference_lp = [](const std::vector<float> & l, int token, float k) {
        float m = -kInf;
        for (float x : l) {
            if (std::isfinite(k * x) && k * x > m) m = k * x;
        }
        if (!std::isfinite(m)) return -kInf;
        double s = 0.0;
        for (float x : l) {
            if (std::isfinite(k * x)) s += std::exp(static_cast<double>(k * x) - m);
        }
        return k * l[static_cast<size_t>(token)] - (m + static_cast<float>(std::log(s)));
    };
    struct Case {
        size_t n;      // row length: lane multiples, tails and the real vocabulary
        float scale;   // spread of the values
        int specials;  // -inf, NaN and +inf sprinkled in
    };
    const Case cases[] = {{2, 4.0f, 0}, {17, 4.0f, 0}, {31, 30.0f, 3}, {1000, 8.0f, 0}, {kV, 12.0f, 0},
                          {kV, 40.0f, 200}, {kV, 0.001f, 5}};
    uint32_t seed = 11;
    for (const Case & c : cases) {
        for (int rep = 0; rep < 4; ++rep, ++seed) {
            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> dist(-c.scale, c.scale);
            std::vector<float> l(c.n);
            for (float & x : l) x = dist(rng);
            for (int i = 0; i < c.specials; ++i) {
                const size_t at = rng() % c.n;
                l[at] = i % 3 == 0 ? -kInf : (i % 3 == 1 ? kNaN : -kInf);
            }
            l[rng() % c.n] = l[rng() % c.n];  // a tie somewhere
            if (rep % 2 == 1) {
                // the largest value twice, apart or in one block of the search
                const size_t a = rng() % c.n;
                const size_t b = rep == 1 ? rng() % c.n : std::min(c.n - 1, a + 1 + rng() % 7);
                l[a] = l[b] = 2.0f * c.scale;
            }
            SCOPED_TRACE(testing::Message() << "n " << c.n << " seed " << seed);

            size_t first = 0;
            for (size_t i = 1; i < l.size(); ++i) {
                if (l[i] > l[first]) first = i;
            }
            float lp = 0.0f;
            ASSERT_EQ(sample_argmax_and_logprob(l, &lp), static_cast<int>(first));
            EXPECT_EQ(lp, reference_lp(l, static_cast<int>(first), 1.0f));
            for (float k : {0.2f, 1.0f}) {
                const int token = static_cast<int>(rng() % c.n);
                const float want = reference_lp(l, token, k);
                const float got = logprob_of_token_hf(l, token, k);
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(got));
                } else {
                    EXPECT_EQ(got, want) << "token " << token << " k " << k;
                }
            }

            // Sampling weights: the draws of one seed walk the same weights.
            float m = -kInf;
            for (float x : l) {
                if (std::isfinite(x) && x > m) m = x;
            }
            std::mt19937 draws(seed);
            std::vector<double> w;
            sample_from_logits(l, 0.7f, draws, &w);
            for (size_t i = 0; i < l.size(); ++i) {
                const double want = std::isfinite(l[i]) ? std::exp((static_cast<double>(l[i]) - m) / 0.7f) : 0.0;
                ASSERT_NEAR(w[i], want, 1e-15 * want + 1e-300) << "weight " << i;
            }
        }
    }
    // A NaN first value stays the greedy answer; later NaNs are passed over.
    float lp = 0.0f;
    EXPECT_EQ(sample_argmax_and_logprob({kNaN, 1.0f, 2.0f}, &lp), 0);
    EXPECT_EQ(sample_argmax_and_logprob({0.0f, kNaN, 2.0f, kNaN, 2.0f}, &lp), 2);
    EXPECT_EQ(sample_argmax_and_logprob({-1.0f, -0.0f, 0.0f}, &lp), 1);
    EXPECT_EQ(sample_argmax_and_logprob({-kInf, kInf, 1.0f}, &lp), 1);
    EXPECT_EQ(lp, kInf);
}

TEST(WhisperSampling, SeededDrawsFollowTheSpelledOutUniform) {
    const std::vector<float> l = {0.0f, 1.0f, 2.0f, -kInf, 0.5f};
    const float temp = 0.7f;
    std::vector<double> w(l.size());
    double S = 0.0;
    for (size_t i = 0; i < l.size(); ++i) {
        w[i] = std::isfinite(l[i]) ? std::exp((l[i] - 2.0) / temp) : 0.0;
        S += w[i];
    }
    std::mt19937 rng(1234);
    std::mt19937 mirror(1234);
    std::vector<double> scratch;
    int seen[5] = {0, 0, 0, 0, 0};
    for (int n = 0; n < 200; ++n) {
        const uint64_t lo = mirror();
        const uint64_t hi = mirror();
        const double u = static_cast<double>(lo | (hi << 32)) * 0x1p-64 * S;
        int expect = static_cast<int>(l.size()) - 1;
        double run = 0.0;
        for (size_t i = 0; i < w.size(); ++i) {
            run += w[i];
            if (u < run) {
                expect = static_cast<int>(i);
                break;
            }
        }
        const int got = sample_from_logits(l, temp, rng, &scratch);
        ASSERT_EQ(got, expect) << "draw " << n;
        ++seen[got];
    }
    EXPECT_EQ(seen[3], 0);  // -inf is never drawn
    EXPECT_GT(seen[2], seen[0]);
    EXPECT_GE(scratch.size(), l.size());

    std::mt19937 untouched(9);
    const std::mt19937 before = untouched;
    EXPECT_EQ(sample_from_logits({1.0f, 3.0f, 3.0f}, 0.0f, untouched, nullptr), 1);
    EXPECT_TRUE(untouched == before);
    EXPECT_EQ(sample_from_logits({-kInf, -kInf}, 1.0f, untouched, nullptr), 0);
    EXPECT_EQ(sample_from_logits({}, 1.0f, untouched, nullptr), 0);
}

TEST(WhisperCompression, RatioOfPackedTokens) {
    EXPECT_EQ(compute_compression_ratio_hf({}, kV), 0.0f);
    const float r = compute_compression_ratio_hf(std::vector<int>(100, 1234), kV);
    EXPECT_GT(r, 5.0f);  // 200 packed bytes compress to a few
    // Distinct tokens compress worse than a repeated one.
    std::vector<int> varied;
    for (int i = 0; i < 100; ++i) varied.push_back((i * 7919) % kV);
    EXPECT_LT(compute_compression_ratio_hf(varied, kV), r);
    // One byte per token below 256 entries, so the packed length is the token count.
    const float tiny = compute_compression_ratio_hf(std::vector<int>(1, 7), 2);
    EXPECT_GT(tiny, 0.0f);
    EXPECT_LT(tiny, 1.0f);
}

// A tokenizer whose text ids decode to "w<id>" pieces with a leading space.
vocrit::Tokenizer word_tokenizer() {
    std::vector<std::string> pieces;
    for (int i = 0; i < kE; ++i) pieces.push_back(" w" + std::to_string(i));
    vocrit::Tokenizer tok;
    vocrit::Tokenizer::DecodeOnlySpecials sp;
    sp.eos = kE;
    tok.load_decode_only_raw_bytes(pieces, sp);
    return tok;
}

TEST(WhisperSegments, WindowsCutAtTimestampPairs) {
    const vocrit::Tokenizer tok = word_tokenizer();
    const int a = 11, b = 22;
    struct Case {
        const char * name;
        std::vector<int> tokens;
        long long offset;
        std::vector<std::tuple<long long, long long, std::string>> segments;
        size_t lists;
        int seek;
    } cases[] = {
        {"single ending", {ts(0), a, ts(5), ts(5), b, ts(9)}, 60000, {{60000, 65000, "w11"}, {65000, 69000, "w22"}}, 2,
         3000},
        {"open tail is dropped and sought to", {ts(0), a, ts(5), ts(5), b}, 0, {{0, 5000, "w11"}}, 1, 500},
        {"text only", {a, b}, 1000, {{1000, 31000, "w11 w22"}}, 1, 3000},
        {"no consecutive pair, the ends are all the first timestamp", {ts(0), a, ts(0)}, 0, {{0, 30000, "w11"}}, 1,
         3000},
        {"last timestamp gives the end", {ts(0), a, ts(2)}, 0, {{0, 2000, "w11"}}, 1, 3000},
        {"nothing", {}, 0, {}, 0, 3000},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = whisper_retrieve_segment(c.tokens, tok, c.offset, 3000, true, kT0, kV);
        ASSERT_EQ(r.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].t0_ms, std::get<0>(c.segments[i]));
            EXPECT_EQ(r.segments[i].t1_ms, std::get<1>(c.segments[i]));
            EXPECT_EQ(r.segments[i].text, std::get<2>(c.segments[i]));
        }
        EXPECT_EQ(r.token_lists.size(), c.lists);
        EXPECT_EQ(r.seek_advance, c.seek);
    }
    // Without timestamps the token lists still come, the segments do not.
    const auto off = whisper_retrieve_segment({ts(0), a, ts(5), ts(5), b, ts(9)}, tok, 0, 3000, false, kT0, kV);
    EXPECT_TRUE(off.segments.empty());
    EXPECT_EQ(off.token_lists.size(), 2u);
}

TEST(WhisperRawText, TimestampMarkersBetweenDecodedRuns) {
    const vocrit::Tokenizer tok = word_tokenizer();
    EXPECT_EQ(whisper_decode_raw(tok, {5, 6, kT0 + 150}, kT0), " w5 w6<|3.00|>");
    EXPECT_EQ(whisper_decode_raw(tok, {kT0, 7, kT0 + 1}, kT0), "<|0.00|> w7<|0.02|>");
}

}  // namespace
