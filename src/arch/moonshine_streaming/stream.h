// The moonshine_streaming window operations and decoding loop (shared by the stream hooks and
// the offline runs), and the stream hooks of the record.
#pragma once

#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "vocrit.h"

namespace vocrit::moonshine_streaming {

// The session's backend instances and scheduler, made on first use (8 when they fail).
vocrit_status ensure_sched(MoonshineStreamingSession & s, const MoonshineStreamingModel & m);

// The n samples followed by zeros up to the next multiple of frame_len (a plain copy when
// frame_len <= 0 or n already is one).
std::vector<float> right_pad_pcm(const float * pcm, int n, int frame_len);

// The encoder frames of n samples once right-padded as right_pad_pcm pads them, without the
// copy: a request refused for its length is refused before its samples are touched.
int padded_t_enc(const MoonshineStreamingHParams & hp, int n);

// Encodes n samples (a positive multiple of frame_len) in one window: T frames of d floats.
vocrit_status encode_window_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                    const float * pcm, int n, bool dump, std::vector<float> & frames, int & T);
// Adds the positions first_position.. to n encoder frames (and projects them when the model
// has the projection): n × D floats.
vocrit_status apply_adapter_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                   const float * frames, int n, int first_position, bool dump,
                                   std::vector<float> & out);
// Appends every decoder layer's cross keys and values of n adapted frames to the host buffers.
vocrit_status project_cross_kv_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                      const float * adapted, int n, std::vector<std::vector<float>> & keys,
                                      std::vector<std::vector<float>> & values);
// Commits frames [first_new, end_new): encodes the window from window_start (less the warm-up
// margin) to window_end, adapts and projects the new frames; committed frames become end_new.
vocrit_status flush_stable_frames(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int window_start,
                                  int window_end, int first_new, int end_new);
// Uploads every committed key and value and decodes the committed prefix from scratch.
vocrit_status decode_partial(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, bool dump,
                             bool streaming);
// The greedy loop over T cached encoder frames; leaves the result in the session.
vocrit_status decode_from_kv_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int T, bool dump,
                                   bool streaming);
// Tokens a decode over T frames may produce: 6.5 per second of their audio plus 24, at most
// max_position_embeddings.
int decode_budget(const MoonshineStreamingHParams & hp, int T);

std::vector<int> token_ids_from_rows(const std::vector<vocrit_session::TokenEntry> & rows);
// The token count the last K hypotheses (K the stream's agreement depth, 0 meaning 3) agree on.
int stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int> & ids);

// The "See vocrit_capabilities.max_audio_ms." refusal of audio past the adapter's positions.
vocrit_status refuse_too_long(const char * who, int frames, int positions);

// Record hooks.
vocrit_status stream_validate(const vocrit_session * session, const vocrit_run_params * run,
                              const vocrit_stream_params * params);
vocrit_status stream_begin(vocrit_session * session, const vocrit_run_params * run,
                           const vocrit_stream_params * params);
vocrit_status stream_feed(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update);
vocrit_status stream_finalize(vocrit_session * session, vocrit_stream_update * update);
void stream_reset(vocrit_session * session);
bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);

vocrit_status run(vocrit_session * session, const float * samples, int n, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params);
// One run per utterance.
vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params);
// The lock-step batched decode whatever the backend (run_batch takes it on GPU backends only;
// tests call it directly).
vocrit_status run_batch_batched(MoonshineStreamingSession * session, const float * const * samples,
                                const int * counts, int n);

}  // namespace vocrit::moonshine_streaming
