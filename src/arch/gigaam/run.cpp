// The gigaam run hooks: features, the encoder graph on the session's own backends, and the
// host decoders into the session's result.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/gigaam/gigaam.h"
#include "arch/gigaam/graphs.h"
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

namespace vocrit::gigaam {
namespace {

// 4 MiB for tensor descriptors and the graph object, not for tensor data. build_encoder_graph
// measures the room left before each block, so a model with many blocks is refused with a log line
// when this is too small.
constexpr size_t k_compute_ctx_bytes = 4194304;
// Has to be at least the node capacity that graphs.cpp gives its graph; raise both together.
constexpr size_t k_graph_nodes = 8192;
// Passed to the RNN-T decoder only; CTC decoding takes no such limit.
constexpr int k_max_symbols = 10;
// The warning below prints this limit as the literal 25, so a change here has to be made there
// too.
constexpr int64_t k_trained_window_ms = 25000;
// The time step of one encoder frame: four mel frames of 10 ms each. It is a constant and does not
// follow hop_length, so encoder frame 25 stands for 1000 ms in every model.
constexpr int64_t k_ms_per_encoder_frame = 40;

void warn_if_long(const GigaamHParams & hp, int n_samples) {
    // A rate that is not positive would divide by zero below, and without one no duration can be
    // given.
    if (hp.sample_rate <= 0) {
        return;
    }
    // The product is formed in 64 bits, as at 16 kHz it would pass the 32-bit signed range after
    // about 134 seconds of audio. 480000 samples give 30000 ms and a warning; 400000 give exactly
    // 25000 and none.
    const uint64_t ms = static_cast<uint64_t>(n_samples) * 1000u / static_cast<uint64_t>(hp.sample_rate);
    if (ms > static_cast<uint64_t>(k_trained_window_ms)) {
        log_msg(VOCRIT_LOG_WARN,
                "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
                "degraded. Split long audio into <=%d s segments. See vocrit_capabilities.max_audio_ms.",
                static_cast<double>(ms) / 1000.0, 25, 25);
    }
}

// A fresh graph context; the previous run's scratch context goes first.
vocrit_status fresh_compute_ctx(GigaamSession * s) {
    // The tensor lies inside the context that is about to be replaced, so the pointer is dropped
    // first and cannot outlive it, even if making the new context fails.
    s->enc_out_tensor = nullptr;
    return fresh_graph_ctx(*s, k_compute_ctx_bytes, "gigaam run");
}

// Has to come before any upload: until the graph is allocated its input tensors have no memory to
// write to.
vocrit_status alloc_graph(GigaamSession * s, GigaamModel * m, ggml_cgraph * graph) {
    return alloc_session_graph(*s, m->plan, k_graph_nodes, graph, "gigaam run");
}

// Writes 0, 1, 2 up to T_enc - 1 into the position input. One row serves the whole batch, since
// padding is at the end and each utterance starts at position 0. An encoder without blocks has no
// such input.
void upload_positions(const EncoderBuild & b) {
    if (b.positions == nullptr) {
        return;
    }
    std::vector<int32_t> pos(static_cast<size_t>(b.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(b.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

// `threads`: the batch run sets the session's CPU thread count; a single run keeps the
// backend's own.
vocrit_status compute(GigaamSession * s, const EncoderBuild & b, const char * failure, bool threads) {
    if (threads) {
        configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    }
    // The clock starts after the thread setup, so encode_us covers the graph alone. It is stored
    // only on success; after a failure the earlier value stays.
    const int64_t t0 = now_us();
    if (compute_graph(s->sched, b.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s", failure);
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = now_us() - t0;
    return VOCRIT_OK;
}

// Has to run after the graph has been computed and before the scratch is released. Stages that the
// builder did not make are null and are passed over, such as the middle block of a one-layer
// encoder.
void dump_stages(const EncoderBuild & b) {
    if (!debug::enabled()) {
        return;
    }
    if (b.subsample_out != nullptr) debug::dump_tensor("enc.subsample.out", b.subsample_out, "encoder.subsample");
    if (b.block0_after_attn != nullptr) debug::dump_tensor("enc.block.0.after_attn", b.block0_after_attn, "encoder.block.0");
    if (b.block0_after_conv != nullptr) debug::dump_tensor("enc.block.0.after_conv", b.block0_after_conv, "encoder.block.0");
    if (b.block0_out != nullptr) debug::dump_tensor("enc.block.0.out", b.block0_out, "encoder.block.0");
    char name[32];
    if (b.mid_block_out != nullptr && b.mid_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.mid_index);
        debug::dump_tensor(name, b.mid_block_out, "encoder.block.mid");
    }
    if (b.last_block_out != nullptr && b.last_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.last_index);
        debug::dump_tensor(name, b.last_block_out, "encoder.block.last");
    }
    if (b.enc_out != nullptr) debug::dump_tensor("enc.out", b.enc_out, "encoder.out");
}

// Runs the head's decoder on n_frames rows of `width` floats and fills the session's result.
vocrit_status decode_and_populate(GigaamSession * s, GigaamModel * m, const float * frames, int n_frames, int width,
                                  int batch_index) {
    // A single run passes -1 and gets the plain name; item 2 of a batch is dumped as
    // "dec.enc_out.b2", so that items do not share a name.
    if (debug::enabled()) {
        const std::string name = batch_index >= 0 ? "dec.enc_out.b" + std::to_string(batch_index) : "dec.enc_out";
        const int64_t shape[2] = {n_frames, width};
        debug::dump_host_f32(name.c_str(), frames, static_cast<int64_t>(n_frames) * width, shape, 2, "decoder.enc_out");
    }
    const int64_t t0 = now_us();
    std::vector<int32_t> ids;
    std::vector<int32_t> at;
    // Both decoders fill the same pair of lists, token ids and the encoder frames they belong to,
    // so everything after this point is independent of the head.
    const vocrit_status st = m->hparams.is_ctc
                                 ? decode_ctc_greedy(m->host_decoder, m->hparams, frames, n_frames, ids, at)
                                 : decode_rnnt_greedy(m->host_decoder, m->hparams, frames, n_frames, k_max_symbols, ids,
                                                      at);
    // A failed decoder leaves before the result is set, so partial tokens never reach the session.
    if (st != VOCRIT_OK) {
        return st;
    }
    s->decode_us = now_us() - t0;
    set_frame_token_result(*s, m->tok, ids, at, k_ms_per_encoder_frame);
    return VOCRIT_OK;
}

// A model without a backend has nothing to run the graph on, so it is treated like a null one.
bool usable_model(const GigaamModel * m) { return m != nullptr && !m->plan.backends.empty(); }

}  // namespace

// Runs one utterance through features, graph and decoder. Each step depends on the one before: the
// mel frame count fixes the graph's shape, the graph must be allocated before its inputs are
// written, and the output is copied to host memory before decoding.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<GigaamSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<GigaamModel *>(s->model);
    if (!usable_model(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    const GigaamHParams & hp = m->hparams;
    warn_if_long(hp, n_samples);

    int T_mel = 0;
    // Frames are not padded: audio shorter than one window has none, and the front-end refuses it.
    if (n_samples < m->frontend.win_length) {
        log_audio_too_short("gigaam run", static_cast<size_t>(n_samples), static_cast<size_t>(m->frontend.win_length),
                            m->caps.sample_rate);
    }
    const int64_t t_mel = now_us();
    vocrit_status st = m->frontend.compute(samples, static_cast<uint64_t>(n_samples), s->mel, T_mel, s->n_threads);
    if (st != VOCRIT_OK) {
        return st;
    }
    s->mel_us = now_us() - t_mel;
    if (debug::enabled()) {
        // Dump shapes are written slowest dimension first, the reverse of ggml's order.
        const int64_t shape[2] = {hp.num_mels, T_mel};
        debug::dump_host_f32("frontend.mel.out", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2,
                             "frontend.mel");
    }
    // No frames means no graph can be built, so the run ends before the old scratch is thrown
    // away.
    if (T_mel < 1) {
        return VOCRIT_ERR_GGUF_LOAD;
    }

    st = fresh_compute_ctx(s);
    if (st != VOCRIT_OK) return st;
    const EncoderBuild b = build_encoder_graph(s->ctx, m->weights, hp, T_mel, GGML_TYPE_F32, m->backend_name.c_str(),
                                               1, false);
    // All three are tested because the builder can return a record with tensors but no graph.
    if (b.mel_in == nullptr || b.enc_out == nullptr || b.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = alloc_graph(s, m, b.graph);
    if (st != VOCRIT_OK) return st;
    // The features hold all frames of one mel band side by side, which is the tensor's own layout
    // with time fastest, so they are copied without reordering. The byte count comes from the
    // tensor: 100 frames of 64 bands take 25600 bytes.
    ggml_backend_tensor_set(b.mel_in, s->mel.data(), 0, ggml_nbytes(b.mel_in));
    debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");
    upload_positions(b);

    st = compute(s, b, "gigaam: graph_compute failed", false);
    if (st != VOCRIT_OK) return st;
    dump_stages(b);
    // Set only after a successful run, and valid until the next run replaces the scratch.
    s->enc_out_tensor = b.enc_out;

    // This is where an encoder without blocks ends, as the builder sets `encoded` only after the
    // last block.
    if (b.encoded == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int D = static_cast<int>(b.encoded->ne[0]);
    const int T_enc = static_cast<int>(b.encoded->ne[1]);
    // `encoded` has D fastest, so each frame is one row of D consecutive floats, as the decoders
    // read it. enc_out holds the same values transposed and would not do.
    s->enc_host.resize(static_cast<size_t>(D) * static_cast<size_t>(T_enc));
    ggml_backend_tensor_get(b.encoded, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    if (!hp.is_ctc && debug::enabled()) {
        const int64_t shape[2] = {T_enc, D};
        debug::dump_host_f32("rnnt.encoded", s->enc_host.data(), static_cast<int64_t>(s->enc_host.size()), shape, 2,
                             "decoder.rnnt.encoded");
    }
    return decode_and_populate(s, m, s->enc_host.data(), T_enc, D, -1);
}

// Packs all utterances into one padded graph and decodes each from its own slice. If the features
// of even one fail, the whole batch is run one by one through run() instead.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * lengths, int count,
                        const vocrit_run_params * params) {
    auto * s = static_cast<GigaamSession *>(session);
    if (s == nullptr || samples == nullptr || lengths == nullptr || count < 1) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<GigaamModel *>(s->model);
    if (!usable_model(m)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    const GigaamHParams & hp = m->hparams;

    // Features in parallel: the thread budget is split between utterances and frames.
    const int n = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // At most one worker per utterance, and the rest of the budget goes to threads inside each. 8
    // threads and 3 utterances give 3 workers of 2 threads; 4 threads and 10 utterances give 4
    // workers of 1.
    const int outer = std::max(1, std::min(n, count));
    const int inner = std::max(1, n / outer);
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int> frames(static_cast<size_t>(count), 0);
    const int64_t t_mel = now_us();
    // Each call writes only to its own entries of `feats` and `frames`, both sized beforehand, so
    // the workers need no lock.
    const bool all_ok = parallel_for_all(count, outer, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[i] == nullptr || lengths[i] < 1) {
            return false;
        }
        const vocrit_status st =
            m->frontend.compute(samples[i], static_cast<uint64_t>(lengths[i]), feats[k], frames[k], inner);
        return st == VOCRIT_OK && frames[k] >= 1;
    });
    const int64_t mel_us = now_us() - t_mel;
    if (!all_ok) {
        // One utterance cannot be featurised: recognise them one by one, so the others still
        // get their results and the unusable one its own status.
        return run_batch_serial(s, samples, lengths, count, [&](const float * x, int len) {
            // Cleared before each item, so that an utterance that fails does not show the text of
            // the one before it.
            s->clear_result();
            return run(s, x, len, params);
        });
    }
    // Placed after the serial path because run() gives the same warning itself; earlier, it would
    // appear twice.
    for (int i = 0; i < count; ++i) {
        warn_if_long(hp, lengths[i]);
    }
    const int T_max = *std::max_element(frames.begin(), frames.end());
    // Masks are needed only when at least one utterance is shorter than the longest. With equal
    // lengths there is no padding and the graph is built without them.
    const bool masked = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < T_max; });
    pack_pad_channel_major(s->mel, feats, frames, hp.num_mels, T_max);

    vocrit_status st = fresh_compute_ctx(s);
    if (st != VOCRIT_OK) return st;
    const EncoderBuild b = build_encoder_graph(s->ctx, m->weights, hp, T_max, GGML_TYPE_F32, m->backend_name.c_str(),
                                               count, masked);
    if (b.mel_in == nullptr || b.enc_out == nullptr || b.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = alloc_graph(s, m, b.graph);
    if (st != VOCRIT_OK) return st;
    ggml_backend_tensor_set(b.mel_in, s->mel.data(), 0, ggml_nbytes(b.mel_in));
    // Tested before the graph is computed, since the mask sizes and the read-back all depend on
    // these two dimensions.
    if (b.encoded == nullptr || b.encoded->ne[0] < 1 || b.encoded->ne[1] < 1) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int D = static_cast<int>(b.encoded->ne[0]);
    const int T_enc = static_cast<int>(b.encoded->ne[1]);

    std::vector<int> enc_len(static_cast<size_t>(count), T_enc);
    if (masked) {
        for (int i = 0; i < count; ++i) {
            // The same rule that gives T_enc, applied to each utterance's own frames. With 100 and
            // 61 mel frames T_enc is 25, and the lengths are 25 and 16.
            enc_len[static_cast<size_t>(i)] = std::min(T_enc, (frames[static_cast<size_t>(i)] - 1) / 4 + 1);
        }
    }
    // Both masks are filled from the same encoder lengths; attention uses one to ignore padded
    // frames, the convolution modules use the other.
    fill_keypad_mask(b.attn_pad_mask, enc_len, T_enc, count);
    fill_valid_frame_mask(b.conv_pad_mask, enc_len, T_enc, count);
    for (ggml_tensor * mask : {b.sub_mask_1, b.sub_mask_2}) {
        if (mask == nullptr) continue;
        // The first mask follows one halving of the frame rate, the second two. An utterance of 61
        // mel frames in a batch of 100 has 31 valid frames out of 50, then 16 out of 25.
        const int div = mask == b.sub_mask_1 ? 2 : 4;
        const int width = static_cast<int>(mask->ne[0]);
        std::vector<float> v(static_cast<size_t>(count) * static_cast<size_t>(width), 0.0f);
        for (int i = 0; i < count; ++i) {
            const int valid = std::min(width, (frames[static_cast<size_t>(i)] - 1) / div + 1);
            // Row i begins at i * width, matching the mask's [width, 1, B] layout. Valid frames
            // get 1 and the padding keeps 0, which is what the multiplication in the subsampling
            // needs.
            std::fill_n(v.begin() + static_cast<ptrdiff_t>(i) * width, valid, 1.0f);
        }
        ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    }
    upload_positions(b);

    st = compute(s, b, "gigaam run_batch: graph_compute failed", true);
    if (st != VOCRIT_OK) return st;
    // The graph ran once for all utterances, so this is the time of the whole batch, like mel_us.
    const int64_t encode_us = s->encode_us;
    s->enc_out_tensor = b.enc_out;
    s->enc_host.resize(static_cast<size_t>(count) * static_cast<size_t>(T_enc) * static_cast<size_t>(D));
    ggml_backend_tensor_get(b.encoded, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    // Slices are T_enc * D floats apart, padding included, but each is decoded only up to its own
    // enc_len. The 61-frame utterance above occupies 25 rows and is decoded over 16, so no tokens
    // come from its padding.
    return decode_batch_slices(s, count, s->enc_host.data(), static_cast<size_t>(T_enc) * static_cast<size_t>(D),
                               encode_us, mel_us, [&](int item, const float * data) {
                                   return decode_and_populate(s, m, data, enc_len[static_cast<size_t>(item)], D, item);
                               });
}

}  // namespace vocrit::gigaam
