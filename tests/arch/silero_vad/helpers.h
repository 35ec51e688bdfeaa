// Loading Silero models through the engine and driving the voice-activity table of their
// record, as a caller of that table would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "vocrit.h"

namespace vocrit::testing {

struct ModelFree {
    void operator()(vocrit_model * m) const { vocrit_model_free(m); }
};
using ModelPtr = std::unique_ptr<vocrit_model, ModelFree>;

// The loaded model, or null (with the status in *st when given).
inline ModelPtr load_model(const std::string & path, vocrit_status * st = nullptr,
                           const vocrit_model_load_params * params = nullptr) {
    vocrit_model * m = nullptr;
    const vocrit_status s = vocrit_model_load_file(path.c_str(), params, &m);
    if (st != nullptr) *st = s;
    return ModelPtr(s == VOCRIT_OK ? m : nullptr);
}

inline const silero_vad::Model & silero(const ModelPtr & m) { return *static_cast<const silero_vad::Model *>(m.get()); }

// A session made through the model's record, bound to the model and reset.
class VadStream {
public:
    explicit VadStream(vocrit_model * model, bool reset = true) : ops_(model->arch->vad_ops) {
        session_.reset(ops_->new_session());
        session_->model = model;
        if (reset) ops_->reset(session_.get());
    }
    vocrit_status score(const float * pcm, int64_t n_frames, float * probs) {
        return ops_->score(session_.get(), pcm, n_frames, probs);
    }
    // Scores the frames of `pcm` and appends their probabilities to `out`.
    vocrit_status score_into(const std::vector<float> & pcm, size_t first_frame, size_t n_frames,
                             std::vector<float> & out) {
        const int F = ops_->frame_samples(session_->model);
        std::vector<float> p(n_frames);
        const vocrit_status st = score(pcm.data() + first_frame * F, static_cast<int64_t>(n_frames), p.data());
        out.insert(out.end(), p.begin(), p.end());
        return st;
    }
    void reset() { ops_->reset(session_.get()); }
    silero_vad::Session & session() { return *static_cast<silero_vad::Session *>(session_.get()); }
    const VadOps & ops() const { return *ops_; }

private:
    const VadOps * ops_;
    std::unique_ptr<vocrit_vad_session> session_;
};

// A voice-like test signal: a gliding tone with bursts of noise and pauses.
std::vector<float> test_audio(size_t n_samples, uint32_t seed = 3);

}  // namespace vocrit::testing
