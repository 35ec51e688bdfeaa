// The medasr run hooks: features, the encoder graph with its CTC projection on the session's
// own backends, and greedy CTC decoding into the session's result.
#include <algorithm>
#include <string>

#include "arch/medasr/decode.h"
#include "arch/medasr/graphs.h"
#include "arch/medasr/medasr.h"
#include "audio/too_short.h"
#include "core/base/log.h"
#include "core/exec/batch_pack.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "core/session/frame_token_result.h"
#include "core/session/graph_scratch.h"

namespace vocrit::medasr {
namespace {

constexpr size_t k_compute_ctx_bytes = 4194304;
constexpr size_t k_graph_nodes = 8192;
// A fixed value, not computed from the hyperparameters; medasr_ms_per_encoder_frame yields the
// same 40 for hop 160, stride 2, two layers and 16000 Hz.
constexpr int64_t k_ms_per_token_frame = 40;

// Both hooks call this before touching the model: the front-end is engaged only at the end of
// loading, and the graphs need at least one backend in the plan.
bool usable_model(const MedAsrModel * m) {
    return m != nullptr && !m->plan.backends.empty() && m->frontend != nullptr;
}

// Features of one utterance, frame-major (T rows of M) into `out`.
vocrit_status features(const MedAsrModel & m, const float * samples, int n, int n_threads, std::vector<float> & out,
                       int & T) {
    std::vector<float> channel_major;
    int n_mels = 0;
    T = 0;
    const vocrit_status st = m.frontend->compute(samples, static_cast<size_t>(n), channel_major, n_mels, T, n_threads, 0);
    if (st != VOCRIT_OK) {
        return st;
    }
    out.assign(static_cast<size_t>(T) * static_cast<size_t>(n_mels), 0.0f);
    // Transposes the front-end's mel rows into frame rows. With T = 3 and 2 mels, mel 1 of frame 0
    // moves from index 1 * 3 + 0 = 3 to index 0 * 2 + 1 = 1.
    for (int c = 0; c < n_mels; ++c)
        for (int t = 0; t < T; ++t)
            out[static_cast<size_t>(t) * n_mels + c] = channel_major[static_cast<size_t>(c) * T + t];
    return VOCRIT_OK;
}

// A fresh graph context; the previous run's scratch context goes first.
vocrit_status fresh_compute_ctx(MedAsrSession * s) {
    // Cleared first because it points into the context that is about to be replaced.
    s->enc_out_tensor = nullptr;
    return fresh_graph_ctx(*s, k_compute_ctx_bytes, "medasr run");
}

vocrit_status alloc_graph(MedAsrSession * s, MedAsrModel * m, ggml_cgraph * graph) {
    return alloc_session_graph(*s, m->plan, k_graph_nodes, graph, "medasr run");
}

// Positions and each block's folded batch normalisation.
void upload_inputs(const MedAsrModel & m, const EncoderBuild & b) {
    // Must run after alloc_graph, since the input tensors have no memory to write to before that.
    // Positions are simply 0, 1, 2 and so on, one for each entry of the tensor.
    if (b.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(b.positions->ne[0]));
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(b.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    // Stops at the shorter of the two lists, so a graph built with fewer blocks than the model
    // holds gets just the values it has inputs for.
    for (size_t j = 0; j < b.bn_scale_in.size() && j < m.weights.bn_scale.size(); ++j) {
        ggml_backend_tensor_set(b.bn_scale_in[j], m.weights.bn_scale[j].data(), 0, ggml_nbytes(b.bn_scale_in[j]));
        ggml_backend_tensor_set(b.bn_shift_in[j], m.weights.bn_shift[j].data(), 0, ggml_nbytes(b.bn_shift_in[j]));
    }
}

// Warns without stopping the run. A negative utterance number means a single run and selects the
// message without an index. For example, 3000 frames of 40 ms are reported as 3000 * 40 / 1000 =
// 120.0 s.
void warn_rope_range(const MedAsrHParams & hp, int T_est, int utterance) {
    if (T_est <= hp.max_pos_emb) {
        return;
    }
    const double seconds = static_cast<double>(T_est) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
    if (utterance < 0) {
        log_msg(VOCRIT_LOG_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See vocrit_capabilities.max_audio_ms.",
                seconds, T_est, hp.max_pos_emb);
    } else {
        log_msg(VOCRIT_LOG_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                "model was trained on; transcription may be degraded past this point. See "
                "vocrit_capabilities.max_audio_ms.",
                utterance, seconds, T_est, hp.max_pos_emb);
    }
}

void dump_stages(const EncoderBuild & b) {
    if (!debug::enabled()) {
        return;
    }
    if (b.subsampling_out != nullptr) debug::dump_tensor("enc.subsampling.out", b.subsampling_out, "encoder.subsampling");
    const char * names[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                             "enc.block.0.post_ff2"};
    const ggml_tensor * stages[4] = {b.block0_post_ff1, b.block0_post_attn, b.block0_post_conv, b.block0_post_ff2};
    // The stages are optional: a null one was not kept by the graph builder and is skipped.
    for (int i = 0; i < 4; ++i) {
        if (stages[i] != nullptr) debug::dump_tensor(names[i], stages[i], "encoder.block.0");
    }
    for (const ggml_tensor * t : b.block_outs) debug::dump_tensor(ggml_get_name(t), t, "encoder.block");
    if (b.out_norm != nullptr) debug::dump_tensor("enc.out_norm.out", b.out_norm, "encoder.out_norm");
    if (b.logits_t != nullptr) debug::dump_tensor("enc.ctc_logits", b.logits_t, "encoder.ctc_logits");
}

// Greedy CTC over n_frames rows of logits into the session's result.
void build_result(MedAsrSession * s, const MedAsrModel & m, const float * logits, int n_frames, int64_t t_decode) {
    std::vector<int32_t> ids;
    std::vector<int32_t> at;
    decode_ctc_greedy(logits, m.hparams.vocab_size, n_frames, m.hparams.blank_id, ids, at);
    // Taken before the result is assembled, so decode_us covers the greedy search but not the
    // building of text and timestamps.
    s->decode_us = now_us() - t_decode;
    set_frame_token_result(*s, m.tok, ids, at, k_ms_per_token_frame);
}

// The decoder walks the logits as rows of vocab_size floats, so ne[0] must equal the vocabulary
// exactly; ne[1] is the number of encoder frames. A mismatch would make it read across row
// borders.
bool logits_ok(const EncoderBuild & b, const MedAsrHParams & hp) {
    return b.logits != nullptr && b.logits->ne[0] == hp.vocab_size && b.logits->ne[1] >= 1;
}

}  // namespace

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<MedAsrSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<MedAsrModel *>(s->model);
    if (!usable_model(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    const MedAsrHParams & hp = m->hparams;
    int T = 0;
    // The unpadded subsampling convolutions need (kernel - 1) * stride + kernel Mel frames for
    // one encoder frame; audio shorter than that is refused by the front-end or below.
    const size_t least = m->frontend->min_samples(std::max(1, (hp.sub_kernel - 1) * hp.sub_stride + hp.sub_kernel));
    const int64_t t_mel = now_us();
    vocrit_status st = features(*m, samples, n_samples, s->n_threads, s->mel, T);
    if (st != VOCRIT_OK) {
        // The length message is an addition for short input; the status returned stays the
        // front-end's own.
        if (static_cast<size_t>(n_samples) < least) {
            log_audio_too_short("medasr run", static_cast<size_t>(n_samples), least, m->frontend->config.sample_rate);
        }
        return st;
    }
    s->mel_us = now_us() - t_mel;
    if (T < 1) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Checked before any graph: the unpadded convolutions leave nothing of a short input.
    const int T_est = encoder_frames(T, hp.sub_kernel, hp.sub_stride);
    if (T_est < 1) {
        if (static_cast<size_t>(n_samples) < least) {
            log_audio_too_short("medasr run", static_cast<size_t>(n_samples), least, m->frontend->config.sample_rate);
        }
        log_msg(VOCRIT_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size, T_est);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    warn_rope_range(hp, T_est, -1);

    st = fresh_compute_ctx(s);
    if (st != VOCRIT_OK) return st;
    const EncoderBuild b = build_encoder_graph(s->ctx, m->weights, hp, T, m->backend_name.c_str(), 1, false);
    // Missing logits are let through as long as the subsampling output exists: the graph is then
    // still computed and its stages dumped, and the run fails further down where the logits are
    // checked.
    if (b.mel_in == nullptr || b.graph == nullptr || (b.logits == nullptr && b.subsampling_out == nullptr)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = alloc_graph(s, m, b.graph);
    if (st != VOCRIT_OK) return st;
    // Follows alloc_graph, which gives mel_in its memory. The features are already frame-major, so
    // they are copied in one piece.
    ggml_backend_tensor_set(b.mel_in, s->mel.data(), 0, ggml_nbytes(b.mel_in));
    debug::dump_tensor("mel.in", b.mel_in, "encoder.mel");
    upload_inputs(*m, b);

    const int64_t t_enc = now_us();
    if (compute_graph(s->sched, b.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "medasr: graph_compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = now_us() - t_enc;
    dump_stages(b);
    if (debug::enabled() && b.out_norm != nullptr) {
        s->dump_host.resize(static_cast<size_t>(ggml_nelements(b.out_norm)));
        ggml_backend_tensor_get(b.out_norm, s->dump_host.data(), 0, ggml_nbytes(b.out_norm));
        // ggml lists the fastest-running dimension first, so the two are swapped to give the dump
        // frames first and width second.
        const int64_t shape[2] = {b.out_norm->ne[1], b.out_norm->ne[0]};
        debug::dump_host_f32("dec.enc_out", s->dump_host.data(), static_cast<int64_t>(s->dump_host.size()), shape, 2,
                             "decoder.enc_out");
    }
    // Stays valid until the next run replaces the scratch context or the scratch is released; both
    // paths set it back to null.
    s->enc_out_tensor = b.logits;
    const int64_t t_decode = now_us();
    if (b.logits == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!logits_ok(b, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size,
                static_cast<int>(b.logits->ne[1]));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Taken from the computed tensor, not from the earlier estimate, so the decoder sees the
    // number of rows that really exist.
    const int T_enc = static_cast<int>(b.logits->ne[1]);
    s->enc_host.resize(static_cast<size_t>(ggml_nelements(b.logits)));
    ggml_backend_tensor_get(b.logits, s->enc_host.data(), 0, ggml_nbytes(b.logits));
    build_result(s, *m, s->enc_host.data(), T_enc, t_decode);
    return VOCRIT_OK;
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * lengths, int count,
                        const vocrit_run_params * params) {
    auto * s = static_cast<MedAsrSession *>(session);
    if (s == nullptr || samples == nullptr || lengths == nullptr || count < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<MedAsrModel *>(s->model);
    if (!usable_model(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    const MedAsrHParams & hp = m->hparams;
    const int M = hp.num_mels;
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int> frames(static_cast<size_t>(count), 0);
    const int64_t t_mel = now_us();
    // Each call writes only to its own index of feats and frames, so no lock is needed. The
    // front-end gets one thread here because the session's threads are already spread over the
    // utterances.
    const bool all_ok = parallel_for_all(count, s->n_threads, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[i] == nullptr || lengths[i] < 1) {
            return false;
        }
        // An utterance too short for the subsampling goes the serial way, where it gets the
        // single run's status.
        return features(*m, samples[i], lengths[i], 1, feats[k], frames[k]) == VOCRIT_OK &&
               encoder_frames(frames[k], hp.sub_kernel, hp.sub_stride) >= 1;
    });
    const int64_t mel_us = now_us() - t_mel;
    // One unusable utterance sends the whole batch the serial way, and the features computed so
    // far are dropped. The result is cleared before each run because run has no such call of its
    // own.
    if (!all_ok) {
        return run_batch_serial(s, samples, lengths, count, [&](const float * x, int len) {
            s->clear_result();
            return run(s, x, len, params);
        });
    }
    // The list is not empty, as count is at least 1, and by now every entry has passed the check
    // for at least one encoder frame.
    const int T_max = *std::max_element(frames.begin(), frames.end());
    // Equal lengths need no padding, so the graph is then built without mask inputs.
    const bool masked = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < T_max; });
    s->mel.assign(static_cast<size_t>(count) * static_cast<size_t>(T_max) * static_cast<size_t>(M), 0.0f);
    for (int i = 0; i < count; ++i) {
        const std::vector<float> & f = feats[static_cast<size_t>(i)];
        // Utterances are laid end to end, each taking T_max rows, and the zeros from the assign
        // above remain as padding. With T_max 300 and 128 mels, utterance 1 starts at 1 * 300 *
        // 128 = 38400; if it has 200 frames it fills 25600 floats and leaves 12800 zeros.
        std::copy(f.begin(), f.end(), s->mel.begin() + static_cast<ptrdiff_t>(i) * T_max * M);
    }

    vocrit_status st = fresh_compute_ctx(s);
    if (st != VOCRIT_OK) return st;
    const EncoderBuild b = build_encoder_graph(s->ctx, m->weights, hp, T_max, m->backend_name.c_str(), count, masked);
    if (b.mel_in == nullptr || b.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = alloc_graph(s, m, b.graph);
    if (st != VOCRIT_OK) return st;
    ggml_backend_tensor_set(b.mel_in, s->mel.data(), 0, ggml_nbytes(b.mel_in));
    upload_inputs(*m, b);

    std::vector<int> lens(static_cast<size_t>(count));
    int width = 0;
    for (int i = 0; i < count; ++i) {
        // Masks and decoding work on encoder frames, so the Mel lengths are converted first; width
        // ends as the longest of them.
        lens[static_cast<size_t>(i)] = encoder_frames(frames[static_cast<size_t>(i)], hp.sub_kernel, hp.sub_stride);
        warn_rope_range(hp, lens[static_cast<size_t>(i)], i);
        width = std::max(width, lens[static_cast<size_t>(i)]);
    }
    // The mask tensors belong to a graph built with masked set, so the condition has to be the
    // same one that was passed to the builder.
    if (masked) {
        fill_keypad_mask(b.attn_pad_mask, lens, width, count);
        fill_valid_frame_mask(b.conv_pad_mask, lens, width, count);
    }

    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t_enc = now_us();
    if (compute_graph(s->sched, b.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "medasr run_batch: graph_compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    const int64_t encode_us = now_us() - t_enc;
    s->encode_us = encode_us;
    if (debug::enabled() && b.out_norm != nullptr) {
        s->dump_host.resize(static_cast<size_t>(ggml_nelements(b.out_norm)));
        ggml_backend_tensor_get(b.out_norm, s->dump_host.data(), 0, ggml_nbytes(b.out_norm));
        const int64_t T = b.out_norm->ne[1], D = b.out_norm->ne[0];
        for (int i = 0; i < count; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            const int64_t shape[2] = {T, D};
            // Every item takes T * D floats, T being the padded length, so the dump of a shorter
            // utterance also holds its padding frames.
            debug::dump_host_f32(name.c_str(), s->dump_host.data() + static_cast<size_t>(i) * T * D, T * D, shape, 2,
                                 "decoder.enc_out");
        }
    }
    if (!logits_ok(b, hp)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    s->enc_out_tensor = b.logits;
    const int T_enc = static_cast<int>(b.logits->ne[1]);
    const int V = hp.vocab_size;
    s->enc_host.resize(static_cast<size_t>(ggml_nelements(b.logits)));
    ggml_backend_tensor_get(b.logits, s->enc_host.data(), 0, ggml_nbytes(b.logits));
    // The slices are spaced by the padded length T_enc times V, whatever an utterance's own length
    // is.
    return decode_batch_slices(s, count, s->enc_host.data(), static_cast<size_t>(T_enc) * static_cast<size_t>(V),
                               encode_us, mel_us, [&](int item, const float * data) {
                                   // Only the utterance's own frames are decoded, since the rows
                                   // after them come from padding. now_us() is evaluated for each
                                   // item, so decode_us is timed per utterance.
                                   build_result(s, *m, data, std::min(lens[static_cast<size_t>(item)], T_enc), now_us());
                                   return VOCRIT_OK;
                               });
}

}  // namespace vocrit::medasr
