// Operation tables that an architecture record points to for the roles beyond speech
// recognition: diarization, language identification and voice activity. The engine core
// reaches them through slots 12 to 14 of vocrit::Arch; each table's slots belong to the
// entry points of its role. Slots an architecture leaves out are null.
#pragma once

#include <cstdint>
#include <vector>

#include "vocrit.h"

struct vocrit_vad_session;

namespace vocrit {

struct DiarizeProbs;
struct LangidLabels;

struct DiarizeOps {
    int (*max_speakers)(const vocrit_model * model);
    // A new, zero-initialised session of the architecture's own class; the core sets its
    // model pointer and thread count.
    vocrit_diarize_session * (*new_session)();
    // Optional; called only when the parameters carry an extension block.
    vocrit_status (*run_validate)(const vocrit_diarize_params * params);
    // `params` is never null here: the core hands its complete private copy.
    vocrit_status (*run)(vocrit_diarize_session * session, const float * samples, int n_samples,
                         const vocrit_diarize_params * params, DiarizeProbs & out);
};

struct LangidOps {
    // Never null.
    const LangidLabels * (*labels)(const vocrit_model * model);
    vocrit_langid_session * (*new_session)();
    // On 0, `logits` holds exactly one finite raw logit per label, in label order.
    vocrit_status (*run)(vocrit_langid_session * session, const float * samples, int n_samples,
                         std::vector<float> & logits);
};

// No exported function drives voice activity; the core only needs the table to exist for
// a model with that role.
struct VadOps {
    int (*frame_samples)(const vocrit_model * model);
    vocrit_vad_session * (*new_session)();
    void (*reset)(vocrit_vad_session * session);
    // One speech probability per frame of frame_samples samples; 0 at once for n_frames <= 0.
    vocrit_status (*score)(vocrit_vad_session * session, const float * samples, int64_t n_frames, float * probs);
};

}  // namespace vocrit
