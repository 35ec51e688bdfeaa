// One parakeet model serving several sessions on several threads at once: every run, single
// or batched, must give exactly what the same run gives when nothing else is running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "vocrit.h"

namespace {

using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;

constexpr int k_threads = 4;
constexpr int k_rounds = 8;  // per thread: a few dozen runs in all
// A request whose compute buffers, with the eighth kept in hand, need about 60% of the room
// a test says the host has.
constexpr int k_long_seconds = 120;
constexpr int64_t k_long_room = int64_t{130} << 20;

// A clip of `ms` milliseconds: a tone sweep with noise, different for every seed.
std::vector<float> clip(int ms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    const size_t n = static_cast<size_t>(ms) * 16;
    std::vector<float> s(n);
    const float f0 = 150.0f + 90.0f * static_cast<float>(seed);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * (f0 + 400.0f * t) * t) + u(rng);
    }
    return s;
}

struct Token {
    int32_t id;
    float p;
    int64_t t0, t1;
    std::string text;
    bool operator==(const Token & o) const {
        // Probabilities compared bit for bit: NaN equals NaN, nothing else is close enough.
        return id == o.id && std::memcmp(&p, &o.p, sizeof p) == 0 && t0 == o.t0 && t1 == o.t1 && text == o.text;
    }
};

struct Word {
    std::string text;
    int64_t start, end;
    bool operator==(const Word & o) const { return text == o.text && start == o.start && end == o.end; }
};

// One utterance's result as the getters report it.
struct Result {
    vocrit_status status = -1;
    std::string text;
    std::vector<Token> tokens;
    std::vector<Word> words;
    std::vector<int64_t> segment_times;
    bool operator==(const Result & o) const {
        return status == o.status && text == o.text && tokens == o.tokens && words == o.words &&
               segment_times == o.segment_times;
    }
};

// The first n results of the session's last call (a single run is result 0).
std::vector<Result> read_results(const vocrit_session * s, int n) {
    std::vector<Result> out;
    for (int i = 0; i < n; ++i) {
        Result r;
        r.status = vocrit_batch_status(s, i);
        r.text = vocrit_batch_full_text(s, i);
        for (int j = 0; j < vocrit_batch_n_tokens(s, i); ++j) {
            vocrit_token t;
            vocrit_token_init(&t);
            vocrit_batch_get_token(s, i, j, &t);
            r.tokens.push_back({t.id, t.p, t.t0_ms, t.t1_ms, t.text != nullptr ? t.text : ""});
        }
        for (int j = 0; j < vocrit_batch_n_words(s, i); ++j) {
            vocrit_word w;
            vocrit_word_init(&w);
            vocrit_batch_get_word(s, i, j, &w);
            r.words.push_back({w.text != nullptr ? w.text : "", w.start_ms, w.end_ms});
        }
        for (int j = 0; j < vocrit_batch_n_segments(s, i); ++j) {
            vocrit_segment g;
            vocrit_segment_init(&g);
            vocrit_batch_get_segment(s, i, j, &g);
            r.segment_times.push_back(g.t0_ms);
            r.segment_times.push_back(g.t1_ms);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The calls every thread makes: single runs of each clip and batches of unequal clips.
struct Call {
    std::vector<int> clips;
    bool batch;
};

std::vector<Call> calls() {
    return {{{0}, false}, {{1}, false}, {{2}, false}, {{3}, false},
            {{0, 2}, true}, {{3, 1, 2}, true}, {{1, 0}, true}, {{2, 3}, true}};
}

struct Outcome {
    vocrit_status status = -1;
    std::vector<Result> results;
};

Outcome perform(vocrit_session * s, const Call & c, const std::vector<std::vector<float>> & clips) {
    Outcome o;
    if (!c.batch) {
        const std::vector<float> & a = clips[static_cast<size_t>(c.clips[0])];
        o.status = vocrit_run(s, a.data(), static_cast<int>(a.size()), nullptr);
    } else {
        std::vector<const float *> ptrs;
        std::vector<int> counts;
        for (int k : c.clips) {
            ptrs.push_back(clips[static_cast<size_t>(k)].data());
            counts.push_back(static_cast<int>(clips[static_cast<size_t>(k)].size()));
        }
        o.status = vocrit_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), nullptr);
    }
    o.results = read_results(s, static_cast<int>(c.clips.size()));
    return o;
}

TEST(ParakeetConcurrency, SessionsOnThreadsMatchTheSerialRunsExactly) {
    for (const char * head : {"ctc", "tdt"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        TinyParakeet m;
        m.head = head;
        m.n_layers = 4;
        m.d_model = 64;
        m.n_heads = 4;
        m.d_ff = 128;
        m.subsampling_channels = 8;
        m.pred_hidden = 32;
        m.joint_hidden = 32;
        if (m.head == "ctc") {
            // The random head favours the pieces the result drops ("<unk>", "<en-US>"):
            // held back, so that every clip gives text.
            std::vector<float> bias = m.values("head.ctc.bias");
            bias[0] -= 4.0f;
            bias[7] -= 4.0f;
            m.set_values("head.ctc.bias", bias);
        }
        const std::string path = m.write(dir.file(std::string(head) + ".gguf"));

        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 1;  // sessions at once are the subject, not threads in one graph

        // The reference runs on a copy of the model loaded apart, so that the shared model's
        // first runs (and anything done on first use) happen on all threads at once.
        vocrit_session * alone = nullptr;
        ASSERT_EQ(vocrit_open(path.c_str(), &lp, &sp, &alone), VOCRIT_OK);
        vocrit_model * model = nullptr;
        ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
        std::vector<vocrit_session *> sessions(k_threads, nullptr);
        for (vocrit_session *& s : sessions) {
            ASSERT_EQ(vocrit_session_init(model, &sp, &s), VOCRIT_OK);
        }

        const std::vector<std::vector<float>> clips = {clip(700, 1), clip(1300, 2), clip(450, 3), clip(1900, 4)};
        const std::vector<Call> plan = calls();

        // The reference: every call once, alone.
        std::vector<Outcome> serial;
        for (const Call & c : plan) {
            serial.push_back(perform(alone, c, clips));
            ASSERT_EQ(serial.back().status, VOCRIT_OK);
            for (const Result & r : serial.back().results) {
                ASSERT_EQ(r.status, VOCRIT_OK);
                ASSERT_FALSE(r.tokens.empty());  // text to compare, with probabilities and times
            }
        }

        // The same calls on every thread at once, each thread in its own order.
        std::vector<std::vector<Outcome>> got(k_threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < k_threads; ++t) {
            workers.emplace_back([&, t] {
                for (int r = 0; r < k_rounds; ++r) {
                    const size_t k = static_cast<size_t>(r * (2 * t + 1) + t) % plan.size();
                    got[static_cast<size_t>(t)].push_back(perform(sessions[static_cast<size_t>(t)], plan[k], clips));
                }
            });
        }
        for (std::thread & w : workers) {
            w.join();
        }

        for (int t = 0; t < k_threads; ++t) {
            for (int r = 0; r < k_rounds; ++r) {
                const size_t k = static_cast<size_t>(r * (2 * t + 1) + t) % plan.size();
                const Outcome & o = got[static_cast<size_t>(t)][static_cast<size_t>(r)];
                EXPECT_EQ(o.status, VOCRIT_OK) << "thread " << t << " round " << r;
                const std::string text = o.results.empty() ? std::string("(none)") : o.results[0].text;
                EXPECT_TRUE(o.results == serial[k].results)
                    << "thread " << t << " round " << r << " call " << k << ": \"" << text
                    << "\" where the serial run gives \"" << serial[k].results[0].text << "\"";
            }
        }
        for (vocrit_session * s : sessions) {
            vocrit_session_free(s);
        }
        vocrit_model_free(model);
        vocrit_close(alone);
    }
}

// Long requests on several sessions of one model, started together, each of which fits in the
// room alone but not beside another: what one was granted counts against the others' checks,
// so one runs (and gives what it gives alone) and the others are refused with 7, never all of
// them granted at once. A run that reaches its decoder (its encoder's buffers granted and
// still held) waits there, in its log line, until each of the others has done the same or
// returned, so that the granted one still holds its buffers while the others are checked.
struct DecoderGate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int expected = 0;
    void arrive() {
        std::lock_guard<std::mutex> hold(mutex);
        ++arrived;
        changed.notify_all();
    }
    void wait_for_all() {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, std::chrono::seconds(60), [this] { return arrived >= expected; });
    }
};
thread_local bool t_at_gate = false;

void wait_at_decoder(vocrit_log_level, const char * text, void * user) {
    if (!t_at_gate && text != nullptr && std::strncmp(text, "decoder", 7) == 0) {
        t_at_gate = true;
        auto * gate = static_cast<DecoderGate *>(user);
        gate->arrive();
        gate->wait_for_all();
    }
}

TEST(ParakeetConcurrency, LongRequestsThatDoNotFitTogetherAreRefusedNotAllGranted) {
    constexpr int n = 3;
    constexpr int seconds = k_long_seconds;
    vocrit::testing::LoadedModel loaded;
    vocrit::testing::load_on_cpu(TinyParakeet{}, loaded);
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = 2;
    std::vector<vocrit_session *> sessions(n, nullptr);
    for (vocrit_session *& s : sessions) {
        ASSERT_EQ(vocrit_session_init(loaded.model, &sp, &s), VOCRIT_OK);
    }
    const std::vector<float> pcm = clip(seconds * 1000, 5);
    ASSERT_EQ(vocrit_run(sessions[0], pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    const std::vector<Result> alone = read_results(sessions[0], 1);

    DecoderGate gate;
    gate.expected = n;
    vocrit_log_set(&wait_at_decoder, &gate);
    struct SaidRoom {
        SaidRoom() { setenv("VOCRIT_TEST_MEMORY_AVAILABLE", std::to_string(k_long_room).c_str(), 1); }
        ~SaidRoom() { unsetenv("VOCRIT_TEST_MEMORY_AVAILABLE"); }
    } said;
    std::vector<vocrit_status> status(n, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            status[static_cast<size_t>(i)] =
                vocrit_run(sessions[static_cast<size_t>(i)], pcm.data(), static_cast<int>(pcm.size()), nullptr);
            if (!t_at_gate) gate.arrive();
        });
    }
    for (std::thread & t : threads) t.join();
    vocrit_log_set(nullptr, nullptr);
    int ran = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const vocrit_status st = status[static_cast<size_t>(i)];
        ASSERT_TRUE(st == VOCRIT_OK || st == VOCRIT_ERR_OUT_OF_MEMORY) << st;
        if (st == VOCRIT_OK) {
            ++ran;
            EXPECT_TRUE(read_results(sessions[static_cast<size_t>(i)], 1) == alone);
        }
    }
    EXPECT_EQ(ran, 1);
    for (vocrit_session * s : sessions) {
        vocrit_session_free(s);
    }
}

}  // namespace
