// Shared pieces of the ECAPA-TDNN tests: test audio, a loaded model that frees itself, the
// model's own features and the raw logits of one run.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "vocrit.h"

namespace vocrit::testing {

// Two tones over seeded noise, different for each seed.
inline std::vector<float> test_audio(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    const float f1 = 180.0f + 40.0f * static_cast<float>(seed % 5);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float env = 0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 3.0f * t);
        s[i] = env * (0.3f * std::sin(2.0f * 3.14159265f * f1 * t) + 0.1f * std::sin(2.0f * 3.14159265f * 2300.0f * t)) +
               d(rng);
    }
    return s;
}

struct LoadedModel {
    explicit LoadedModel(const std::string & path) { status = vocrit_model_load_file(path.c_str(), nullptr, &model); }
    ~LoadedModel() { vocrit_model_free(model); }
    LoadedModel(const LoadedModel &) = delete;
    LoadedModel & operator=(const LoadedModel &) = delete;
    const ecapa_tdnn::Model & ecapa() const { return *static_cast<const ecapa_tdnn::Model *>(model); }

    vocrit_status status = VOCRIT_OK;
    vocrit_model * model = nullptr;
};

// The model's features of the samples, frame-major; T through `T`.
inline std::vector<float> frame_features(const LoadedModel & m, const std::vector<float> & pcm, int & T) {
    std::vector<float> raw;
    int mels = 0;
    T = 0;
    if (m.ecapa().frontend->compute(pcm.data(), pcm.size(), raw, mels, T, 1, 0) != VOCRIT_OK) return {};
    std::vector<float> frames(raw.size());
    for (int b = 0; b < mels; ++b)
        for (int t = 0; t < T; ++t) frames[static_cast<size_t>(t) * mels + b] = raw[static_cast<size_t>(b) * T + t];
    return frames;
}

// One run through the language-identification table on a session of its own.
inline vocrit_status run_logits(vocrit_model * model, const std::vector<float> & pcm, std::vector<float> & logits,
                                vocrit_langid_session * session = nullptr) {
    vocrit_langid_session * s = session;
    if (s == nullptr && vocrit_langid_session_init(model, nullptr, &s) != VOCRIT_OK) return VOCRIT_ERR_INVALID_ARG;
    const vocrit_status st = ecapa_tdnn::k_langid_ops.run(s, pcm.data(), static_cast<int>(pcm.size()), logits);
    s->release_scratch();
    if (session == nullptr) vocrit_langid_session_free(s);
    return st;
}

}  // namespace vocrit::testing
