// Shared helpers of the voxtral_realtime tests: loading a tiny model through the public
// interface, test signals, and the transcript the steered decoder writes.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/fixture.h"
#include "support/files.h"
#include "vocrit.h"

namespace vxrt_test {

using vocrit::testing::TempDir;
using vocrit::testing::TinyVoxtralRealtime;

inline std::vector<float> tone(size_t n, float hz = 440.0f) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * (float) i / 16000.0f) +
               0.1f * std::sin(2.0f * 3.14159265f * 1700.0f * (float) (i * i % 977) / 16000.0f);
    }
    return s;
}

struct Loaded {
    Loaded(const TinyVoxtralRealtime & m, const TempDir & dir, int kv_precision = 1) {
        const std::string path = m.write(dir.file("vxrt.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 1;
        sp.kv_precision = kv_precision;
        status = vocrit_open(path.c_str(), &lp, &sp, &session);
    }
    ~Loaded() { vocrit_close(session); }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_session * session = nullptr;
};

// Audio tokens of an offline clip of n samples: whole 64-sample tokens plus 32 + 30 + 11.
inline int offline_audio_tokens(size_t n) { return (int) ((n + 63) / 64) + 73; }

// The published text of the steered decoder's tokens.
inline std::string text_of(const TinyVoxtralRealtime & m, const std::vector<int> & tokens) {
    std::string s;
    for (int t : tokens) {
        if (t == m.hi()) s += "hi";
        if (t == m.there()) s += " there";
        if (t == m.friend_()) s += " friend";
    }
    const size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b);
}

inline std::string expected_text(const TinyVoxtralRealtime & m, size_t n_samples) {
    return text_of(m, vocrit::testing::expected_tokens(m, offline_audio_tokens(n_samples)));
}

}  // namespace vxrt_test
