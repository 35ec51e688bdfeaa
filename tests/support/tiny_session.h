// A session on a tiny model file written at test time, opened through the public interface on
// the CPU with one thread (or as many as asked); and the test signals the recognisers' run tests feed it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "vocrit.h"

namespace vocrit::testing {

class TinySession {
public:
    TinySession() = default;
    explicit TinySession(const std::string & path, int n_ctx = 0, int kv_precision = 1, int n_threads = 1) {
        open(path, n_ctx, kv_precision, n_threads);
    }
    TinySession(const TinySession &) = delete;
    TinySession & operator=(const TinySession &) = delete;
    ~TinySession() { close(); }

    // n_ctx 0 takes the model's own context; kv_precision as in vocrit_session_params.
    void open(const std::string & path, int n_ctx = 0, int kv_precision = 1, int n_threads = 1) {
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = n_threads;
        sp.n_ctx = n_ctx;
        sp.kv_precision = kv_precision;
        status = vocrit_open(path.c_str(), &lp, &sp, &session);
    }
    void close() {
        vocrit_close(session);
        session = nullptr;
    }

    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_session * session = nullptr;
};

// A TinySession on the file the fixture `m` writes into `dir`, with the architecture's model
// and session classes at hand.
template <class Model, class Session>
struct ArchSession : TinySession {
    template <class Fixture>
    ArchSession(const Fixture & m, const TempDir & dir, int n_ctx = 0) : TinySession(m.write(dir.file("m.gguf")), n_ctx) {}
    const Model & model() const { return *static_cast<const Model *>(vocrit_get_model(session)); }
    Session & s() const { return *static_cast<Session *>(session); }
};

// One model file loaded on the CPU and two one-thread sessions on it, for tests of sessions that
// share a model; `ok` when all three opened. Freed with the object.
class SharedModelSessions {
public:
    explicit SharedModelSessions(const std::string & path, int kv_precision = 0) {
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        if (vocrit_model_load_file(path.c_str(), &lp, &model) != VOCRIT_OK) return;
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 1;
        sp.kv_precision = kv_precision;
        ok = vocrit_session_init(model, &sp, &s[0]) == VOCRIT_OK && vocrit_session_init(model, &sp, &s[1]) == VOCRIT_OK;
    }
    SharedModelSessions(const SharedModelSessions &) = delete;
    SharedModelSessions & operator=(const SharedModelSessions &) = delete;
    ~SharedModelSessions() {
        vocrit_session_free(s[0]);
        vocrit_session_free(s[1]);
        vocrit_model_free(model);
    }

    bool ok = false;
    vocrit_model * model = nullptr;
    vocrit_session * s[2] = {nullptr, nullptr};
};

// A tone at `hz` with a scrambled 1.7 kHz component, at 16 kHz: n samples.
inline std::vector<float> tone(size_t n, float hz = 440.0f) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * (float) i / 16000.0f) +
               0.1f * std::sin(2.0f * 3.14159265f * 1700.0f * (float) (i * i % 977) / 16000.0f);
    }
    return s;
}

// Two tones (220 Hz and 1.25 kHz) over a little seeded noise, at 16 kHz: n samples.
inline std::vector<float> two_tones(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.02f, 0.02f);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + 0.2f * std::sin(2.0f * 3.14159265f * 1250.0f * t) +
               u(rng);
    }
    return s;
}

// A 0.3-amplitude sine advancing `step` radians a sample (times 1 + seed % 3) over seeded
// uniform noise in [-0.3, 0.3): n samples.
inline std::vector<float> noisy_sine(size_t n, uint32_t seed, float step) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(step * static_cast<float>(i) * (1 + seed % 3)) + u(rng);
    return s;
}

// A 0.4-amplitude tone whose pitch the seed picks (200 Hz + 90 Hz x (seed % 7)) over seeded
// uniform noise in [-noise, noise), at 16 kHz: n samples.
inline std::vector<float> seeded_tone(size_t n, uint32_t seed, float noise) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-noise, noise);
    const float f = 200.0f + 90.0f * static_cast<float>(seed % 7);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.4f * std::sin(2.0f * 3.14159265f * f * static_cast<float>(i) / 16000.0f) + u(rng);
    }
    return s;
}

}  // namespace vocrit::testing
