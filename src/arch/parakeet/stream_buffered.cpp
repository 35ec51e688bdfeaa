// Buffered streaming: every chunk runs the whole-utterance encoder over a window of left
// context, chunk and look-ahead, masked so every frame sees exactly that context, and only the
// chunk's frames are decoded.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/parakeet/decode.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "nn/fastconformer/graphs.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/recognize.h"
#include "arch/parakeet/stream.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/kv_type.h"

namespace vocrit::parakeet {
namespace {

// Room for tensor and graph metadata only: the context is opened with no_alloc, so tensor data
// lives in the scheduler's buffers and not in these 4 MiB.
constexpr size_t k_buffered_ctx_bytes = size_t{4} << 20;

// An empty menu gives 0, which the resolver below later refuses as a chunk length but would accept
// as a left or right context.
int32_t largest(const std::vector<int32_t> & menu) {
    return menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
}

bool in_menu(const std::vector<int32_t> & menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// Copies the shorter of the two lengths: a longer vector is cut, and a shorter one leaves the
// tensor's tail unwritten. Callers that need an exact fit must compare sizes themselves.
void upload(ggml_tensor * t, const std::vector<float> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

// Pops the dump-name prefix however the chunk ends.
struct PrefixGuard {
    ~PrefixGuard() { debug::pop_name_prefix(); }
};

// The encoder stages a buffered chunk dumps: the features, the pre-encoder, block 0 stage by
// stage and the middle and last blocks. Fewer than a whole-utterance run writes: no position
// table, no attention mask and no per-block bisection, which would repeat at every chunk.
void dump_chunk_stages(const EncoderBuild & b) {
    debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");
    dump_encoder_block_stages(b);
}

}  // namespace

// Starts from the largest entry of each menu and lets the extension replace any of the three.
// Lengths arrive in milliseconds and leave in encoder frames. The out pointers may be null and are
// written only on success, so a failed call leaves the caller's values alone.
vocrit_status resolve_buffered_stream_geom(const ParakeetModel * m, const vocrit_stream_params * stream,
                                           int32_t * out_left, int32_t * out_chunk, int32_t * out_right) {
    const ParakeetHParams & hp = m->hparams;
    int32_t L = largest(hp.att_chunk_left_choices);
    int32_t C = largest(hp.att_chunk_chunk_choices);
    int32_t R = largest(hp.att_chunk_right_choices);
    const void * ext = stream != nullptr ? stream->ext : nullptr;
    if (ext != nullptr) {
        const vocrit_status st =
            vocrit_ext_check(static_cast<const vocrit_ext_header *>(ext), VOCRIT_EXT_KIND('P', 'K', 'B', 'S'), 32);
        // The header has to pass before the cast below, since the fields are read straight from
        // the caller's memory.
        if (st != VOCRIT_OK) return st;
        const auto * e = static_cast<const vocrit_parakeet_buffered_stream_ext *>(ext);
        // Milliseconds per encoder frame: subsampling 8, hop 160 and 16000 Hz give 8 * 160 * 1000
        // / 16000 = 80. The inner max prevents a division by zero, the outer one a modulo by zero
        // in the loop.
        const int32_t fm =
            std::max<int32_t>(hp.subsampling_factor * hp.hop_length * 1000 / std::max(hp.sample_rate, 1), 1);
        const int32_t ms[3] = {e->left_ms, e->chunk_ms, e->right_ms};
        int32_t * frames[3] = {&L, &C, &R};
        for (int i = 0; i < 3; ++i) {
            if (ms[i] == -1) continue;
            // With 80 ms frames, 2000 becomes 25 frames, while 100 is refused because 20 ms are
            // left over. Nothing is rounded.
            if (ms[i] < 0 || ms[i] % fm != 0) {
                log_msg(VOCRIT_LOG_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of "
                        "the %d ms encoder frame.",
                        e->left_ms, e->chunk_ms, e->right_ms, fm);
                return VOCRIT_ERR_INVALID_ARG;
            }
            *frames[i] = ms[i] / fm;
        }
        // Each length is looked up in its own menu, so any mix of listed values passes. A default
        // kept by -1 is the menu's largest entry and passes too, unless that menu is empty.
        if (!in_menu(hp.att_chunk_left_choices, L) || !in_menu(hp.att_chunk_chunk_choices, C) ||
            !in_menu(hp.att_chunk_right_choices, R)) {
            std::string allowed = "L=";
            for (int32_t v : hp.att_chunk_left_choices) allowed += std::to_string(v) + ",";
            allowed += " C=";
            for (int32_t v : hp.att_chunk_chunk_choices) allowed += std::to_string(v) + ",";
            allowed += " R=";
            for (int32_t v : hp.att_chunk_right_choices) allowed += std::to_string(v) + ",";
            log_msg(VOCRIT_LOG_ERROR,
                    "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. "
                    "Allowed %s",
                    L, C, R, allowed.c_str());
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    // Also guards the path without an extension, where an empty chunk menu has left C at 0. A
    // stream must advance by at least one frame per chunk, while either context may be 0.
    if (C < 1 || L < 0 || R < 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (out_left != nullptr) *out_left = L;
    if (out_chunk != nullptr) *out_chunk = C;
    if (out_right != nullptr) *out_right = R;
    return VOCRIT_OK;
}

// Encodes one window and decodes its centre. n is the count of samples new since the last call,
// final makes the remaining look-ahead part of the centre, and extra lengthens the window past the
// new audio. The window fields of buffered_state are written only after decoding has succeeded, so
// an earlier return leaves them unchanged.
vocrit_status emit_buffered_chunk(ParakeetSession * s, ParakeetModel * m, int64_t n, bool final, int64_t extra) {
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    if (m->frontend == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const ParakeetHParams & hp = m->hparams;
    const int64_t spf = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    // spf is the number of samples behind one encoder frame and divides several values below, so
    // it may not be 0.
    if (spf < 1) return VOCRIT_ERR_INVALID_ARG;
    BufferedStreamState & bs = s->buffered_state;

    // Window arithmetic: in steady state L, C and R of audio; shorter left at the start.
    const int64_t t = bs.lookahead + n;
    // The centre begins where the previous one ended, because the old look-ahead is counted in t.
    // With a 2 s chunk and 2 s look-ahead, the first call brings 4 s and later ones 2 s. A final
    // call with 1 s new has a centre of 3 s and no look-ahead.
    const int64_t centre = final ? t : bs.chunk_samples;
    const int64_t lookahead = final ? 0 : t - centre;
    const int64_t excess = std::max<int64_t>(0, bs.left_len + bs.center_len - bs.chunk_samples + centre + lookahead -
                                                    static_cast<int64_t>(bs.left_samples) - bs.right_samples);
    // Left context grows by the previous centre until the window reaches L + C + R, then excess
    // trims its oldest samples. With 10, 2 and 2 s, the left part runs 0, 2, 4 up to 10 s and
    // stays there. A short final chunk gets more left context instead.
    const int64_t left_len = bs.left_len + bs.center_len - excess;
    const int64_t window = left_len + centre + extra + lookahead;
    if (window < 1) return VOCRIT_ERR_INVALID_ARG;

    std::vector<float> audio(static_cast<size_t>(window), 0.0f);
    // The window ends at consumed + n + extra. Subtracting dropped, the samples already erased
    // from the front of pending_pcm, turns a stream position into a buffer index. Positions
    // outside the buffer keep the zero they were filled with.
    const int64_t start = bs.consumed + n + extra - window;  // on the stream's time line
    for (int64_t i = 0; i < window; ++i) {
        const int64_t at = start + i - bs.dropped;
        if (at >= 0 && at < static_cast<int64_t>(s->pending_pcm.size())) {
            audio[static_cast<size_t>(i)] = s->pending_pcm[static_cast<size_t>(at)];
        }
    }

    const std::string prefix = "stream.chunk." + std::to_string(bs.chunk_index) + ".";
    debug::push_name_prefix(prefix.c_str());
    PrefixGuard pop;
    const bool dumping = debug::enabled();
    if (dumping) {
        const int64_t shape[1] = {window};
        debug::dump_host_f32("audio_in", audio.data(), window, shape, 1, "buffered_streaming.audio_in");
    }

    int n_mels = 0;
    int T_mel = 0;
    const int64_t t_mel = now_us();
    vocrit_status st = m->frontend->compute(audio.data(), audio.size(), s->mel, n_mels, T_mel, s->n_threads, 0, &s->stop);
    // A stop request is passed on without an error message, since it is not a failure of the front
    // end.
    if (st == VOCRIT_ERR_ABORTED) {
        return st;
    }
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", vocrit_status_string(st));
        return st;
    }
    s->mel_us += now_us() - t_mel;

    // The remembered graph and enc_out point into s->ctx, so both must be dropped along with the
    // context freed here.
    s->stream_graph.forget();
    if (s->ctx != nullptr) {
        ggml_free(s->ctx);
        s->ctx = nullptr;
    }
    s->enc_out = nullptr;
    ggml_init_params ip = {};
    ip.mem_size = k_buffered_ctx_bytes;
    ip.no_alloc = true;
    s->ctx = ggml_init(ip);
    if (s->ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Whole encoder frames in the window: 14 s at 16 kHz is 224000 / 1280 = 175. The attention
    // mask and the padding mask both use this count, so they agree on where real frames end.
    const int valid = static_cast<int>(window / spf);
    const BufferedStreamMaskOverride ov{bs.left_frames, bs.chunk_frames, bs.right_frames, valid};
    const ggml_type kv = s->kv_precision == 2   ? GGML_TYPE_F16
                         : s->kv_precision == 1 ? GGML_TYPE_F32
                                                : static_cast<ggml_type>(nn::kKvTypeAuto);
    const EncoderBuild b =
        build_encoder_graph(s->ctx, m->weights, hp, T_mel, kv, m->backend_name.c_str(), &ov, 1, false, false, 0);
    if (!b.ok()) return VOCRIT_ERR_GGUF_LOAD;
    st = ensure_session_sched(s, m, false);
    if (st != VOCRIT_OK) return st;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, b.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    // upload would silently cut or underfill on a mismatch, so the feature count must match the
    // graph's input exactly.
    if (static_cast<int64_t>(s->mel.size()) != ggml_nelements(b.mel_in)) return VOCRIT_ERR_GGUF_LOAD;
    upload(b.mel_in, s->mel);

    if (b.pos_in != nullptr) {
        const int64_t P = b.pos_in->ne[1];
        // The centre row stands for distance 0: with P = 349, row 0 is distance 174 and the last
        // row -174.
        fill_position_table(s->pos_table, s->inv_freq, hp.d_model, P, (P - 1) / 2);
        upload(b.pos_in, s->pos_table);
    }
    if (b.conv_pad_mask != nullptr) {
        const int64_t M = ggml_nelements(b.conv_pad_mask);
        std::vector<float> pad(static_cast<size_t>(M), 0.0f);
        // Marks the first valid frames with 1 and leaves padding at 0. The clamp keeps the fill
        // inside the vector for any count.
        std::fill(pad.begin(), pad.begin() + std::min<int64_t>(std::max(valid, 0), M), 1.0f);
        upload(b.conv_pad_mask, pad);
        debug::dump_tensor("enc.conv.pad_mask", b.conv_pad_mask, "encoder.conv.pad_mask");
    }
    std::vector<float> mask;
    if (chunked_mask_values(b, hp, &ov, mask)) {
        upload(b.att_mask_in, mask);
    }
    // A prompted model takes the stream's language, as cache-aware chunks do.
    if (b.prompt_in != nullptr) {
        st = fill_stream_prompt(s, m, b.prompt_in, "parakeet buffered");
        if (st != VOCRIT_OK) return st;
    }

    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t_enc = now_us();
    const ggml_status gs = compute_graph(s->sched, b.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us += now_us() - t_enc;
    s->enc_out = b.output;
    if (dumping) dump_chunk_stages(b);

    const int D = static_cast<int>(b.output->ne[0]);
    const int T_out = static_cast<int>(b.output->ne[1]);
    // The read-back below copies sizeof(float) bytes per value, so any type other than F32 is
    // refused first.
    if (T_out < 1 || b.output->type != GGML_TYPE_F32) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T_out);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    s->enc_host.resize(static_cast<size_t>(T_out) * D);
    ggml_backend_tensor_get(b.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    if (dumping) {
        const int64_t shape[2] = {T_out, D};
        debug::dump_host_f32("enc.final", s->enc_host.data(), static_cast<int64_t>(T_out) * D, shape, 2,
                             "encoder.final");
    }

    // Frames of the left context were decoded by earlier chunks and are passed over: 160000
    // samples / 1280 = 125 frames.
    const int64_t skip = left_len / spf;
    if (skip <= T_out && T_out - skip > 0) {
        // Look-ahead frames are held back, because the next chunk encodes them again with more
        // context on their right. With 175 frames, 125 skipped and a 2 s centre, 25 of the
        // remaining 50 are decoded. A final chunk decodes them all.
        const int64_t emit = final ? T_out - skip : std::min<int64_t>((centre + extra) / spf, T_out - skip);
        if (emit > 0) {
            const float * frames = s->enc_host.data() + static_cast<size_t>(skip) * D;
            if (dumping) {
                const int64_t shape[2] = {T_out - skip, D};
                debug::dump_host_f32("enc_out", frames, (T_out - skip) * D, shape, 2, "buffered_streaming.enc_out");
            }
            const int64_t t_dec = now_us();
            st = decode_rnnt_greedy_streaming(*m->host, frames, static_cast<int>(emit), D, s->decoder.state,
                                              s->decoder.last_token, s->decoder.predicted,
                                              static_cast<int>(s->decoder.frame_offset),
                                              s->n_threads, s->stream_tokens);
            if (st != VOCRIT_OK) return st;
            s->decode_us += now_us() - t_dec;
            // Counts the frames decoded so far, so the next chunk's tokens continue on the same
            // time line.
            s->decoder.frame_offset += emit;
        }
    }

    bs.left_len = left_len;
    // extra counts as part of the centre here but does not advance consumed, which follows
    // received audio alone.
    bs.center_len = centre + extra;
    bs.lookahead = lookahead;
    bs.consumed += n;
    bs.chunk_index += 1;
    bs.first_done = true;

    // No later window starts before the end of its new audio less the look-ahead and a left
    // context of at most this window's left and centre: audio before that is never read again.
    const int64_t keep_from = bs.consumed - bs.lookahead - bs.left_len - bs.center_len;
    // With 10, 2 and 2 s, the window ending at 16 s began at 2 s, so the first 2 s can go. The
    // result is 0 or less while nothing is old enough, and is capped so the erase stays within the
    // buffer.
    const int64_t q = std::min<int64_t>(keep_from - bs.dropped, static_cast<int64_t>(s->pending_pcm.size()));
    if (q > 0) {
        s->pending_pcm.erase(s->pending_pcm.begin(), s->pending_pcm.begin() + q);
        // Must move together with the erase, or the next window would read from the wrong index.
        bs.dropped += q;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::parakeet
