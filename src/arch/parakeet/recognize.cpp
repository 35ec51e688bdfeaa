/*
 * Turns PCM, or a batch of ready Mel features, into recognised text: an encoder graph runs on the
 * session's backend scheduler, its output is copied to the host, and a greedy decoder chosen by
 * the head kind turns it into tokens and then a result. The one-shot and the batch path share the
 * same order: build the graph in a fresh context, reset the scheduler, allocate, fill the inputs,
 * compute, read back, decode. Inputs can be written only after allocation, since the context
 * itself holds no tensor data. Both paths leave their working state in the session (Mel buffer,
 * scratch context, scheduler, host copy, raw tokens, timings), so one session can serve only one
 * run at a time. Both finish in decode_and_populate, the batch path calling it per item.
 */
#include "arch/parakeet/recognize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "arch/parakeet/decode.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "nn/fastconformer/graphs.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/result.h"
#include "core/exec/clock.h"
#include "core/session/batch.h"
#include "core/exec/batch_pack.h"
#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/kv_type.h"

namespace vocrit::parakeet {
namespace {

// 4 MiB for tensor and graph descriptions only; with no_alloc set, the tensor data lives in the
// scheduler's buffers and does not count against this.
constexpr size_t k_compute_ctx_bytes = size_t{4} << 20;
// Size given to the scheduler when it is created; a graph with more nodes than the scheduler was
// sized for cannot be allocated on it.
constexpr size_t k_graph_nodes = 8192;

// Maps the session's precision setting to a tensor type: 1 gives F32, 2 gives F16. Any other value
// becomes the auto marker, cast to ggml_type so that it can travel through the same argument of
// build_encoder_graph; it is not a type to create a tensor with.
ggml_type kv_type_for(int32_t kv_precision) {
    if (kv_precision == 2) return GGML_TYPE_F16;
    if (kv_precision == 1) return GGML_TYPE_F32;
    return static_cast<ggml_type>(nn::kKvTypeAuto);
}

// A fresh graph context for this run; the previous run's scratch (if the core has not
// released it) goes first, with everything that pointed into it.
vocrit_status fresh_compute_ctx(ParakeetSession * s) {
    // The release hook runs while the old context still exists, so whatever points into it can be
    // let go before ggml_free makes those pointers dangle.
    if (s->ctx != nullptr) {
        s->on_scratch_released();
        ggml_free(s->ctx);
        s->ctx = nullptr;
    }
    // Cleared even when there was no old context, so a run that fails before its encoder finishes
    // leaves no stale output pointer behind.
    s->enc_out = nullptr;
    ggml_init_params ip = {};
    ip.mem_size = k_compute_ctx_bytes;
    // Tensors made in this context get no data pointer; alloc_graph gives them memory later, which
    // is why each upload comes after it.
    ip.no_alloc = true;
    s->ctx = ggml_init(ip);
    return s->ctx != nullptr ? VOCRIT_OK : VOCRIT_ERR_OUT_OF_MEMORY;
}

// Copies host floats to the start of a graph input that already has a buffer. The byte count is
// the smaller of the two sizes: a longer vector is cut off, and a shorter one leaves the tensor's
// tail unwritten, so callers for whom the exact size matters must check it first.
void upload(ggml_tensor * t, const std::vector<float> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

// Position table and chunked attention mask, built in the session's buffers.
void fill_position_and_mask(ParakeetSession * s, const ParakeetHParams & hp, const EncoderBuild & b) {
    // A false return means there is nothing to upload, and the input is left alone. The table and
    // its frequencies stay in the session between runs, while the mask below is built anew each
    // time.
    if (position_table_values(b, hp, s->pos_table, s->inv_freq, &s->stop)) {
        upload(b.pos_in, s->pos_table);
        debug::dump_tensor("enc.pos_emb", b.pos_in, "encoder.pos_emb");
    }
    std::vector<float> mask;
    if (chunked_mask_values(b, hp, nullptr, mask)) {
        upload(b.att_mask_in, mask);
        debug::dump_tensor("attn.chunked_mask.in", b.att_mask_in, "encoder.attn.chunked_mask");
    }
}

// The language prompt as a one-hot row per frame of every batch item, when the graph takes
// one. `stage` prefixes the log lines ("parakeet run", "parakeet run_batch").
vocrit_status upload_prompt(const EncoderBuild & b, const ParakeetHParams & hp, const vocrit_run_params * params,
                            int T, int B, const char * stage) {
    if (b.prompt_in == nullptr) {
        return VOCRIT_OK;
    }
    // Null run parameters and a null language are treated alike: resolve_prompt_id decides what a
    // missing language means, and a negative id is the refusal.
    const char * lang = params != nullptr ? params->language : nullptr;
    const int id = resolve_prompt_id(hp, lang);
    if (id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", stage, lang ? "\"" : "",
                lang ? lang : "<null>", lang ? "\"" : "");
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    // One id is repeated B times, so the whole batch shares a single language. Failure here is
    // reported as a model load error rather than a bad argument, because the id came from the
    // model's own dictionary and does not fit its own num_prompts.
    if (!fill_prompt_one_hot(one_hot, hp.num_prompts, T, B, std::vector<int>(static_cast<size_t>(B), id))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", stage, id, hp.num_prompts);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    upload(b.prompt_in, one_hot);
    return VOCRIT_OK;
}

// Runs the encoder graph on the session's scheduler and records its time in encode_us.
// `failure` is the log line's text ahead of " failed (<ggml status>)".
vocrit_status compute_encoder(ParakeetSession * s, const EncoderBuild & b, const char * failure) {
    // The thread count is applied before the clock starts, so encode_us covers the graph
    // computation alone. On failure encode_us keeps its earlier value.
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t_enc = now_us();
    const ggml_status gs = compute_graph(s->sched, b.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s failed (%d)", failure, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = now_us() - t_enc;
    return VOCRIT_OK;
}

// Speaker and background weights for a multi-talker pass: right-aligned into a buffer as
// long as the pre-encoder output, then taken at the kept frames in gather mode.
std::vector<float> speaker_weights(const std::vector<float> & w, float def, int n_frames,
                                   const std::vector<int> * keep) {
    // Starts with every frame at the default, so frames without a given weight keep it. With
    // n_frames 5 and three weights a, b, c the buffer becomes def, def, a, b, c; with seven
    // weights only the last five are used.
    std::vector<float> buf(static_cast<size_t>(std::max(n_frames, 0)), def);
    const size_t n = buf.size();
    if (w.size() <= n) {
        std::copy(w.begin(), w.end(), buf.end() - static_cast<std::ptrdiff_t>(w.size()));
    } else {
        std::copy(w.end() - static_cast<std::ptrdiff_t>(n), w.end(), buf.begin());
    }
    if (keep == nullptr) {
        return buf;
    }
    std::vector<float> out;
    out.reserve(keep->size());
    for (int k : *keep) {
        // An index outside the buffer yields the default instead of being skipped, so the output
        // keeps one entry per kept frame and stays in step with the keep list.
        out.push_back(k >= 0 && static_cast<size_t>(k) < n ? buf[static_cast<size_t>(k)] : def);
    }
    return out;
}

// Masked multi-talker pass: silence the features outside the speaker's frames.
void mask_features(std::vector<float> & mel, int n_mels, int T_mel, const ParakeetHParams & hp,
                   const MultitalkerPass & pass) {
    // Mel frames per encoder frame, with 8 standing in when the model gives no usable factor. At
    // 8, Mel frame 17 belongs to encoder frame 2.
    const int f = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
    for (int c = 0; c < n_mels; ++c) {
        for (int t = 0; t < T_mel; ++t) {
            float & v = mel[static_cast<size_t>(c) * T_mel + t];
            const size_t k = static_cast<size_t>(t / f);
            if (k < pass.spk_mask.size()) {
                // The zero test comes first: a feature that is already exactly 0 takes fill_value
                // even in a frame the speaker owns. Other values become 0 where the speaker's
                // weight is at or below the threshold and are kept where it is above.
                if (v == 0.0f) {
                    v = pass.fill_value;
                } else if (pass.spk_mask[k] <= pass.threshold) {
                    v = 0.0f;
                }
            } else {
                // Frames past the end of the mask count as not the speaker's, so every non-zero
                // feature there is silenced.
                v = v == 0.0f ? pass.fill_value : 0.0f;
            }
        }
    }
}

// Writes the intermediate tensors of a one-shot run when debugging is on. It must run after the
// graph has been computed and before the next run frees the context that holds these tensors.
void dump_encoder_stages(const EncoderBuild & b, bool valid_frames_set) {
    if (!debug::enabled()) {
        return;
    }
    dump_encoder_block_stages(b);
    char name[64];
    if (debug::dump_all_blocks_requested()) {
        for (size_t i = 0; i < b.block_outputs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, b.block_outputs[i], "encoder.block.bisect");
        }
    }
    for (const auto & [n, t] : b.sub_block_captures) {
        debug::dump_tensor(n.c_str(), t, "encoder.block.subblock");
    }
    // With length masking the caller writes "enc.final" itself from the host copy, cut to the
    // valid frames; dumping the full tensor here as well would use the same name twice.
    if (!valid_frames_set) {
        debug::dump_tensor("enc.final", b.pre_prompt, "encoder.final");
    }
    if (b.prompted != nullptr) {
        debug::dump_tensor("enc.prompted", b.prompted, "encoder.prompted");
    }
}

// Reads a graph tensor back as floats; false unless it is a contiguous F32 tensor.
bool read_f32(const ggml_tensor * t, std::vector<float> & out) {
    // The data is copied out as one block of bytes, which equals the element order only for an F32
    // tensor without gaps or permuted strides. Anything else is refused before `out` is touched.
    if (t == nullptr || t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) {
        return false;
    }
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return true;
}

}  // namespace

// Dumps the pre-encoder output and the captured stages of the first, a middle and the last block.
// A capture the graph did not make is null and is skipped; the middle and last names carry the
// real block index, so index 12 gives "enc.block.12.out".
void dump_encoder_block_stages(const EncoderBuild & b) {
    debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
    static const char * const k_names[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv",
                                           "enc.block.0.ff2", "enc.block.0.out"};
    static const char * const k_labels[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                            "encoder.block0.ff2", "encoder.block0.out"};
    const ggml_tensor * stages[5] = {b.block0_after_ff1, b.block0_after_attn, b.block0_after_conv,
                                     b.block0_after_ff2, b.block0_out};
    for (int i = 0; i < 5; ++i) {
        if (stages[i] != nullptr) debug::dump_tensor(k_names[i], stages[i], k_labels[i]);
    }
    char name[64];
    if (b.block_mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.block_mid_index);
        debug::dump_tensor(name, b.block_mid_out, "encoder.block.mid.out");
    }
    if (b.block_last_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.block_last_index);
        debug::dump_tensor(name, b.block_last_out, "encoder.block.last.out");
    }
}

// The session's scheduler, over the session's own instances of the model's backends (other
// sessions of the model compute at the same time), made once and reused.
vocrit_status ensure_session_sched(ParakeetSession * s, ParakeetModel * m, bool log) {
    // The pointer is stored only once creation succeeds, so after a failure the next run tries
    // again. `log` silences only the scheduler's own message; the status is returned either way.
    if (s->sched == nullptr) {
        const vocrit_status st = s->ensure_backends(m->plan, "parakeet run");
        if (st != VOCRIT_OK) return st;
        // The null argument leaves each backend on its default buffer type. The two flags turn
        // parallel pipeline copies off and operation offloading on.
        s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                          k_graph_nodes, false, true);
        if (s->sched == nullptr) {
            if (log) log_msg(VOCRIT_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
            return VOCRIT_ERR_BACKEND;
        }
    }
    return VOCRIT_OK;
}

// Recognises one recording, optionally as one speaker's pass. A masked pass edits the features
// before the encoder sees them; a gathered pass leaves the features whole and selects encoder
// frames inside the graph. The abort flag is checked at the start and handed to the feature,
// position and transducer decoding steps.
vocrit_status run_one_shot_inner(ParakeetSession * s, ParakeetModel * m, const float * pcm, int n_samples,
                                 const vocrit_run_params * params, const MultitalkerPass * pass) {
    if (s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    debug::init();
    if (m->frontend == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const ParakeetHParams & hp = m->hparams;

    int n_mels = 0;
    int T_mel = 0;
    m->frontend->too_short("parakeet run", static_cast<size_t>(n_samples));  // the front-end refuses it below
    const int64_t t_mel = now_us();
    vocrit_status st = m->frontend->compute(pcm, static_cast<size_t>(n_samples), s->mel, n_mels, T_mel, 0, 0, &s->stop);
    // An abort is the caller's own doing, so it is returned without an error line.
    if (st == VOCRIT_ERR_ABORTED) {
        return st;
    }
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", vocrit_status_string(st));
        return st;
    }
    s->mel_us = now_us() - t_mel;

    const bool gather = pass != nullptr && pass->gather;
    if (pass != nullptr && !gather) {
        mask_features(s->mel, n_mels, T_mel, hp, *pass);
    }

    if (fresh_compute_ctx(s) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const ggml_type kv = kv_type_for(s->kv_precision);

    std::vector<int> keep;
    // The list must be final before the graph is built, since its length sets the size of graph
    // inputs. Out-of-range indices are dropped; order and duplicates are kept.
    if (gather) {
        // The pre-encoder's own output length: every kept index must select one of its rows.
        int64_t T_enc = T_mel;
        for (int i = 0; i < 3; ++i) {
            T_enc = pre_encode_stage_size(hp, T_enc);
        }
        for (int k : pass->keep) {
            if (k >= 0 && k < T_enc) keep.push_back(k);
        }
    }

    EncoderBuild b = build_encoder_graph(s->ctx, m->weights, hp, T_mel, kv, m->backend_name.c_str(), nullptr, 1,
                                         hp.quorvel_masking, gather, static_cast<int>(keep.size()));
    if (!b.ok()) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The graph offers the speaker inputs only when the model has the weights for them. A gathered
    // pass cannot do without them, whereas a masked pass goes on with its silenced features alone.
    if (gather && (b.spk_mask_in == nullptr || b.bg_mask_in == nullptr)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return VOCRIT_ERR_INVALID_ARG;
    }

    st = ensure_session_sched(s, m, true);
    if (st != VOCRIT_OK) return st;
    // The scheduler is reused between runs and still holds the previous graph's assignments; they
    // must be dropped before a new graph is allocated.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, b.graph)) {
        // A grant the caller stopped while its buffers were touched is no failure to report.
        if (!s->stop.stopped()) log_msg(VOCRIT_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    // Checked for exact equality because upload would quietly truncate or leave part of the input
    // unset.
    if (static_cast<int64_t>(s->mel.size()) != ggml_nelements(b.mel_in)) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: %zu feature values for an input of %lld", s->mel.size(),
                static_cast<long long>(ggml_nelements(b.mel_in)));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    upload(b.mel_in, s->mel);
    debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");

    // The output holds D features per frame in ne[0] and the frames in ne[1], so its host copy is
    // frame after frame.
    const int T = static_cast<int>(b.output->ne[1]);
    // -1 means that no length masks are in use and all T frames are decoded. With masking, the
    // true length is derived from the sample count and replaces it.
    int valid_frames = -1;
    if (hp.quorvel_masking) {
        const auto lens = pre_encode_stage_lengths(hp, n_samples, T_mel);
        std::vector<int> valid;
        fill_length_masks(b, {lens}, {T_mel}, T, valid);
        valid_frames = valid.empty() ? T : valid[0];
    }

    if (pass != nullptr && b.spk_mask_in != nullptr) {
        // Weights are aligned to the pre-encoder's length, not to T, because in gather mode the
        // final output has only the kept frames while the keep indices refer to the ungathered
        // ones.
        const int n_pre = b.pre_encode_out != nullptr ? static_cast<int>(b.pre_encode_out->ne[1]) : T;
        // Frames without a given weight count as fully the speaker's (1) and free of background
        // (0), so missing leading weights do not suppress speech.
        upload(b.spk_mask_in, speaker_weights(pass->spk_mask, 1.0f, n_pre, gather ? &keep : nullptr));
        if (b.bg_mask_in != nullptr) {
            upload(b.bg_mask_in, speaker_weights(pass->bg_mask, 0.0f, n_pre, gather ? &keep : nullptr));
        }
        if (b.keep_in != nullptr && !keep.empty()) {
            ggml_backend_tensor_set(b.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
        }
    }

    st = upload_prompt(b, hp, params, T, 1, "parakeet run");
    if (st != VOCRIT_OK) return st;

    fill_position_and_mask(s, hp, b);

    st = compute_encoder(s, b, "parakeet run: ggml_backend_sched_graph_compute");
    if (st != VOCRIT_OK) return st;
    // Reset here so that a failure before or during decoding does not leave the previous run's
    // decode time next to this run's encode time.
    s->decode_us = 0;
    dump_encoder_stages(b, valid_frames >= 0);

    s->enc_out = b.output;
    const int D = static_cast<int>(b.output->ne[0]);
    if (D < 1 || T < 1) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", D, T);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!read_f32(b.output, s->enc_host) || s->enc_host.size() < static_cast<size_t>(D) * T) {
        log_msg(VOCRIT_LOG_ERROR, "parakeet run: encoder output is not a contiguous f32 tensor");
        return VOCRIT_ERR_GGUF_LOAD;
    }

    // The decoder sees only the valid frames; padding behind them would otherwise be able to emit
    // tokens.
    const int T_dec = valid_frames >= 0 ? valid_frames : T;
    if (debug::enabled()) {
        // For a prompted model the decoder's input is dumped later under "dec.enc_out_prompted",
        // so the encoder output ahead of the prompt is written here as "dec.enc_out". The shape is
        // given as frames by features, the reverse of ggml's dimension order.
        if (!hp.quorvel_masking && b.prompted != nullptr) {
            std::vector<float> pre;
            if (read_f32(b.pre_prompt, pre)) {
                const int64_t shape[2] = {T, D};
                debug::dump_host_f32("dec.enc_out", pre.data(), static_cast<int64_t>(pre.size()), shape, 2,
                                     "decoder.enc_out");
            }
        }
        if (hp.quorvel_masking) {
            const int64_t shape[2] = {T_dec, D};
            debug::dump_host_f32("enc.final", s->enc_host.data(), static_cast<int64_t>(T_dec) * D, shape, 2,
                                 "encoder.final");
        }
    }
    return decode_and_populate(s, m, params, s->enc_host.data(), T_dec, D, -1,
                               hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

// Encodes several recordings in one graph and decodes them one by one. `mels`, `frames` and
// `samples` are parallel lists with one entry per item, and max_frames is the common length to
// which the items are padded. Several failures here return a status without a log line, unlike in
// the one-shot path.
vocrit_status run_batch_encode(ParakeetSession * s, ParakeetModel * m, const std::vector<std::vector<float>> & mels,
                               const std::vector<int> & frames, const std::vector<int> & samples, int max_mels,
                               int max_frames, int64_t mel_us, const vocrit_run_params * params) {
    const ParakeetHParams & hp = m->hparams;
    const int B = static_cast<int>(mels.size());
    bool masks = hp.quorvel_masking;
    for (int f : frames) {
        // One item shorter than the padded length is enough to need masks: frames 300 and 240 with
        // a maximum of 300 turn them on, while 300 and 300 leave the model's own setting in
        // charge. Without them the padding would be treated as audio.
        masks = masks || f != max_frames;
    }
    pack_pad_channel_major(s->mel, mels, frames, max_mels, max_frames);

    if (fresh_compute_ctx(s) != VOCRIT_OK) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const ggml_type kv = kv_type_for(s->kv_precision);
    EncoderBuild b = build_encoder_graph(s->ctx, m->weights, hp, max_frames, kv, m->backend_name.c_str(), nullptr, B,
                                         masks, false, 0);
    if (!b.ok()) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_session_sched(s, m, false);
    if (st != VOCRIT_OK) return st;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, b.graph)) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    if (static_cast<int64_t>(s->mel.size()) != ggml_nelements(b.mel_in)) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    upload(b.mel_in, s->mel);
    const int D = static_cast<int>(b.output->ne[0]);
    const int T = static_cast<int>(b.output->ne[1]);
    if (D < 1 || T < 1) {
        return VOCRIT_ERR_GGUF_LOAD;
    }

    // Without masks every item is full length, so all T frames count; otherwise fill_length_masks
    // supplies the per-item values. These later bound the decoding of each item.
    std::vector<int> valid(static_cast<size_t>(B), T);
    if (masks) {
        std::vector<std::array<int, 4>> lens;
        for (int i = 0; i < B; ++i) {
            // Lengths are worked out from each item's own sample and frame counts, not from the
            // padded size, since that is what separates real frames from padding.
            lens.push_back(pre_encode_stage_lengths(hp, samples[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]));
        }
        fill_length_masks(b, lens, frames, T, valid);
    }

    st = upload_prompt(b, hp, params, T, B, "parakeet run_batch");
    if (st != VOCRIT_OK) return st;
    fill_position_and_mask(s, hp, b);

    st = compute_encoder(s, b, "parakeet run_batch: graph_compute");
    if (st != VOCRIT_OK) return st;
    const int64_t encode_us = s->encode_us;
    if (debug::enabled() && debug::dump_all_blocks_requested()) {
        debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
        char name[64];
        for (size_t i = 0; i < b.block_outputs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, b.block_outputs[i], "encoder.block.bisect");
        }
    }

    s->enc_out = b.output;
    // Item i starts at i * T * D in this buffer, padding included. With T 100 and D 512, item 2
    // begins at float 102400. The size check guarantees that the last item's slice lies inside.
    if (!read_f32(b.output, s->enc_host) || s->enc_host.size() < static_cast<size_t>(D) * T * B) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (debug::enabled() && b.prompted != nullptr) {
        std::vector<float> pre;
        if (read_f32(b.pre_prompt, pre)) {
            char name[64];
            for (int i = 0; i < B; ++i) {
                std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
                const int64_t shape[2] = {valid[static_cast<size_t>(i)], D};
                debug::dump_host_f32(name, pre.data() + static_cast<size_t>(i) * T * D,
                                     static_cast<int64_t>(valid[static_cast<size_t>(i)]) * D, shape, 2,
                                     "decoder.enc_out");
            }
        }
    }
    const char * dump_name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    // The stride passed is the padded slice size, while the callback decodes only valid[item]
    // frames of it. Both are needed: the stride to find the item, the valid count to stop before
    // its padding.
    return decode_batch_slices(s, B, s->enc_host.data(), static_cast<size_t>(T) * D, encode_us, mel_us,
                               [&](int item, const float * data) {
                                   return decode_and_populate(s, m, params, data, valid[static_cast<size_t>(item)], D,
                                                              item, dump_name);
                               });
}

// Decodes T frames of D floats each, stored frame after frame at `enc`, and builds the session's
// result from the tokens. The memory is only read and must stay in place for the call. A
// batch_index below 0 marks a single recording and affects only the dump name: item 1 of a batch
// becomes "dec.enc_out.b1".
vocrit_status decode_and_populate(ParakeetSession * s, ParakeetModel * m, const vocrit_run_params * params,
                                  const float * enc, int T, int D, int batch_index, const char * dump_name) {
    if (debug::enabled()) {
        std::string name = dump_name != nullptr ? dump_name : "dec.enc_out";
        if (batch_index >= 0) {
            name += ".b" + std::to_string(batch_index);
        }
        const int64_t shape[2] = {T, D};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * D, shape, 2,
                             dump_name != nullptr ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    // The vector is shared by all items of a batch, so it is emptied before each decode to keep
    // one item's tokens out of the next item's result.
    s->raw_tokens.clear();
    const int64_t t0 = now_us();
    const HostDecoderWeights & w = *m->host;
    vocrit_status st = VOCRIT_OK;
    switch (w.head_kind) {
        case k_head_tdt: st = decode_tdt_greedy(w, enc, T, D, s->n_threads, s->raw_tokens, &s->stop); break;
        case k_head_rnnt: st = decode_rnnt_greedy(w, enc, T, D, s->n_threads, s->raw_tokens, &s->stop); break;
        // Every head kind other than TDT and RNN-T is decoded as CTC. This call takes no stop
        // flag, so an abort does not interrupt it midway.
        default: st = decode_ctc_greedy(w, enc, T, D, s->n_threads, s->raw_tokens); break;
    }
    // A failed or stopped decode returns before any result is built; raw_tokens may then hold a
    // partial list, and decode_us is not updated.
    if (st != VOCRIT_OK) {
        return st;
    }
    s->decode_us = now_us() - t0;
    return build_result_from_raw_tokens(s, m, params);
}

}  // namespace vocrit::parakeet
