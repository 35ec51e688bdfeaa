// Shared helpers of the voxtral_realtime tests: loading a tiny model through the public
// interface, test signals, and the transcript the steered decoder writes.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/fixture.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vxrt_test {

using vocrit::testing::TempDir;
using vocrit::testing::tone;
using vocrit::testing::TinyVoxtralRealtime;

struct Loaded : vocrit::testing::TinySession {
    Loaded(const TinyVoxtralRealtime & m, const TempDir & dir, int kv_precision = 1) : TinySession(m.write(dir.file("vxrt.gguf")), 0, kv_precision) {}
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
