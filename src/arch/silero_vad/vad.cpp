// The voice-activity operations: one session per audio stream, frames scored in blocks of up
// to 256 through one encoder graph computation per block and the host decoder.
#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "arch/silero_vad/decoder.h"
#include "arch/silero_vad/silero_vad.h"
#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"

namespace vocrit::silero_vad {
namespace {

// A call with 600 frames runs as blocks of 256, 256 and 88.
constexpr int64_t k_block_frames = 256;
// Smaller blocks are padded up to this size, so a caller that scores one frame at a time and one
// that passes four share the same cached graph size.
constexpr int k_min_graph_frames = 4;

// Makes the session's stream state, graph and backends belong to `m`: a session handed
// another model drops what it made for the previous one.
void bind(Session & s, const Model & m) {
    if (s.bound_model == &m) {
        return;
    }
    // The scratch holds the scheduler and the graph that compute on these backends, so it has to
    // go before they are freed.
    s.release_scratch();
    for (auto it = s.backends.rbegin(); it != s.backends.rend(); ++it) {
        safe_backend_free(*it);
    }
    s.backends.clear();
    s.trace.clear();
    s.bound_model = &m;
}

// A fresh stream: zero state, zero context.
void start_stream(Session & s, const HParams & hp) {
    const size_t H = static_cast<size_t>(hp.lstm_hidden);
    s.h.assign(H, 0.0f);
    s.c.assign(H, 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.block_context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.window.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gates.assign(4 * H, 0.0f);
}

// Tests the buffers by their sizes alone. An h left empty by a reset that ran out of memory fails
// the first comparison, so the next score starts the stream.
bool stream_started(const Session & s, const HParams & hp) {
    const size_t H = static_cast<size_t>(hp.lstm_hidden);
    return s.h.size() == H && s.c.size() == H && s.gates.size() == 4 * H &&
           s.context.size() == static_cast<size_t>(hp.context_samples) &&
           s.block_context.size() == s.context.size() && s.window.size() == static_cast<size_t>(hp.padded_samples);
}

// The trace spans every frame scored since it was last cleared, so n is the length of the stream
// so far and not that of one vad_score call. It is the slowest dimension of each array.
void write_dumps(const Session & s, const HParams & hp) {
    const DumpTrace & t = s.trace;
    const int64_t n = t.n_frames;
    const int64_t H = hp.lstm_hidden;
    const int64_t mag_shape[3] = {n, hp.n_steps[0], hp.n_freq};
    debug::dump_host_f32("fe.stft_mag", t.stft_mag.data(), static_cast<int64_t>(t.stft_mag.size()), mag_shape, 3,
                         "encoder");
    for (int k = 0; k < 4; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "enc.%d.out", k);
        const int64_t shape[3] = {n, hp.n_steps[k + 1], hp.encoder_channels[k + 1]};
        debug::dump_host_f32(name, t.enc_out[k].data(), static_cast<int64_t>(t.enc_out[k].size()), shape, 3,
                             "encoder");
    }
    const int64_t state_shape[2] = {n, H};
    debug::dump_host_f32("dec.lstm_h", t.lstm_h.data(), static_cast<int64_t>(t.lstm_h.size()), state_shape, 2,
                         "decoder");
    debug::dump_host_f32("dec.lstm_c", t.lstm_c.data(), static_cast<int64_t>(t.lstm_c.size()), state_shape, 2,
                         "decoder");
    const int64_t probs_shape[1] = {n};
    debug::dump_host_f32("vad.probs", t.probs.data(), static_cast<int64_t>(t.probs.size()), probs_shape, 1, "decoder");
}

}  // namespace

// Each window is the carried context, one new frame and a mirrored tail. The layout relies on
// window_samples being context_samples + frame_samples, and s.window must already have its padded
// size, which start_stream gives it.
void build_windows(Session & s, const HParams & hp, const float * pcm, int64_t count, float * rows) {
    const int64_t C = hp.context_samples;
    const int64_t F = hp.frame_samples;
    const int64_t W = hp.window_samples;
    const int64_t R = hp.reflect_pad;
    const int64_t T0 = hp.n_steps[0];
    const int64_t n_fft = hp.n_fft;
    float * win = s.window.data();
    for (int64_t i = 0; i < count; ++i) {
        std::copy_n(s.context.data(), C, win);
        std::copy_n(pcm + i * F, F, win + C);
        // With W = 6 and R = 2, win[6] takes win[4] and win[7] takes win[3], mirrored around
        // win[5].
        for (int64_t k = 0; k < R; ++k) {
            win[W + k] = win[W - 2 - k];  // the last sample itself is not repeated
        }
        // Rows overlap when the hop is shorter than n_fft. Row t of frame i lands at i * T0 + t,
        // so with T0 = 4 the second frame fills rows 4 to 7.
        for (int64_t t = 0; t < T0; ++t) {
            std::copy_n(win + t * hp.hop_length, n_fft, rows + (i * T0 + t) * n_fft);
        }
        // Taken from before W, so that the mirrored samples never enter the next frame's context.
        // The copy also links the last frame of this call to the first of the next.
        std::copy_n(win + W - C, C, s.context.data());
    }
}

int vad_frame_samples(const vocrit_model * model) {
    if (model == nullptr || model->arch != &arch) {
        return 0;
    }
    return static_cast<const Model *>(model)->hparams.frame_samples;
}

// Gives null instead of throwing when memory runs out.
vocrit_vad_session * vad_new_session() { return new (std::nothrow) Session(); }

void vad_reset(vocrit_vad_session * session) {
    auto * s = dynamic_cast<Session *>(session);
    if (s == nullptr) {
        return;
    }
    debug::init();
    const Model * m = model_of(s);
    // Written before the clear below and before bind, which also empties the trace. The shapes
    // come from the model's hyperparameters, so the trace must have been collected under that same
    // model.
    if (debug::enabled() && s->trace.n_frames > 0 && m != nullptr && s->bound_model == m) {
        write_dumps(*s, m->hparams);
    }
    s->trace.clear();
    if (m == nullptr) {
        return;
    }
    bind(*s, *m);
    try {
        start_stream(*s, m->hparams);
    } catch (const std::bad_alloc &) {
        // Left unstarted: the next score starts the stream (or answers 7).
        s->h.clear();
    }
}

vocrit_status vad_score(vocrit_vad_session * session, const float * pcm, int64_t n_frames, float * probs) {
    // A null session or one of another type becomes null here. model_of accepts null, so the check
    // below covers both.
    auto * s = dynamic_cast<Session *>(session);
    const Model * m = model_of(s);
    if (s == nullptr || m == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    if (s->n_threads < 1) {
        s->n_threads = default_n_threads(8);
    }
    // An empty call succeeds before the buffers are looked at, so pcm and probs may be null with
    // it, and the stream does not move.
    if (n_frames <= 0) {
        return VOCRIT_OK;
    }
    if (pcm == nullptr || probs == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const HParams & hp = m->hparams;
    const int64_t T0 = hp.n_steps[0];
    const int64_t G4 = 4 * static_cast<int64_t>(hp.lstm_hidden);
    // True while the context may be ahead of h and c; the handler below uses it to decide whether
    // to roll the context back.
    bool in_block = false;
    try {
        // A session scored without a reset (or handed another model) starts its stream here.
        bind(*s, *m);
        if (!stream_started(*s, hp)) {
            start_stream(*s, hp);
        }
        for (int64_t offset = 0; offset < n_frames; offset += k_block_frames) {
            // Checked only between blocks, where context, h and c agree. Probabilities of the
            // finished blocks are already in probs when the call stops here.
            if (s->abort_requested()) {
                return VOCRIT_ERR_ABORTED;
            }
            const int count = static_cast<int>(std::min(n_frames - offset, k_block_frames));
            // A single frame gives count = 1 and G = 4: the graph then runs on three more frames
            // whose rows stay zero from the assign below, and only the first frame's projections
            // are read.
            const int G = std::max(count, k_min_graph_frames);
            const int64_t t0 = ggml_time_us();
            s->windows.assign(static_cast<size_t>(G * T0 * hp.n_fft), 0.0f);
            s->gates_in.resize(static_cast<size_t>(G * G4));
            // Must come before build_windows, which moves the context on with every frame.
            s->block_context = s->context;
            in_block = true;
            build_windows(*s, hp, pcm + offset * hp.frame_samples, count, s->windows.data());
            const vocrit_status st = encode_block(*s, *m, s->windows, G, count, s->gates_in);
            if (st != VOCRIT_OK) {
                // h and c have not moved: neither does the context, so the stream stays at
                // the block boundary.
                s->context = s->block_context;
                return st;
            }
            in_block = false;
            const int64_t t1 = ggml_time_us();
            decode_block(*s, *m, s->gates_in.data(), count, probs + offset);
            const int64_t t2 = ggml_time_us();
            s->encode_us += t1 - t0;
            s->decode_us += t2 - t1;
            // vad_reset looks at this count to tell whether there is a trace to write.
            if (debug::enabled()) {
                s->trace.n_frames += count;
            }
        }
    } catch (const std::bad_alloc &) {
        // Both vectors have the same size, so this copy needs no new memory even though memory has
        // just run out.
        if (in_block && s->block_context.size() == s->context.size()) {
            s->context = s->block_context;
        }
        log_msg(VOCRIT_LOG_ERROR, "%s: out of memory", k_tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::silero_vad
