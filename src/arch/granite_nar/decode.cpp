/*
 * Turns samples into text with three ggml graphs: encoder, projector and language model. run()
 * stacks Mel frames, encode() copies the encoder's results into host vectors, and a pooled BPE CTC
 * hypothesis spread over slots becomes the text input of the language model, whose argmaxes are
 * collapsed into the transcript. The graphs share the session's one scheduler, which encode()
 * creates; for each graph it is reset, allocated, fed and computed, and the results are downloaded
 * before the next graph takes over. An empty hypothesis skips the projector and the language model
 * and gives an empty text.
 */
#include "arch/granite_nar/decode.h"

#include <algorithm>

#include "arch/granite_nar/granite_nar.h"
#include "arch/granite_nar/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/compute_scratch.h"
#include "nn/local_ctx.h"

namespace vocrit::granite_nar {
namespace {

// Joins onto the string literal before it. The bytes are a dash in UTF-8, and the space after them
// ends the last hex escape, which would otherwise take in hex digits that follow.
#define GN_OOM " \xE2\x80\x94 out of memory."

using nn::LocalCtx;

void dump(const ggml_tensor * t, const char * stage) {
    if (t != nullptr && debug::enabled()) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// The byte count comes from the tensor, not from v, so v must hold at least ggml_nbytes(t) bytes
// in the tensor's own element type.
template <typename T>
void upload(ggml_tensor * t, const std::vector<T> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Expects a contiguous F32 tensor: the vector is sized by element count but filled by byte count.
std::vector<float> download(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Creates the scheduler on the first run and keeps it in the session for later ones. If creation
// fails, s->sched stays null and the next run tries again.
vocrit_status ensure_sched(GraniteNarSession * s, const GraniteNarModel * m) {
    if (s->sched != nullptr) {
        return VOCRIT_OK;
    }
    const vocrit_status st = s->ensure_backends(m->plan, "granite_nar run");
    if (st != VOCRIT_OK) {
        return st;
    }
    s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                      k_sched_graph_nodes, false, true);
    if (s->sched == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

// Writes *us only on success, so a failed graph leaves the earlier timing in place. A null us
// means the time is not recorded, as for the projector.
vocrit_status compute(GraniteNarSession * s, ggml_cgraph * g, const char * what, int64_t * us) {
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t0 = now_us();
    const ggml_status gs = compute_graph(s->sched, g, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    if (us != nullptr) *us = now_us() - t0;
    return VOCRIT_OK;
}

// Encoder over the session's features into its layer, CTC and BPE vectors.
vocrit_status encode(GraniteNarSession * s, const GraniteNarModel * m, int T, std::vector<float> & importance) {
    const GraniteNarHParams & hp = m->hparams;
    if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: compute context allocation failed" GN_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph(s->ctx, m->weights, hp, T, s->enc_flash);
    if (eg.graph == nullptr || eg.cat_out == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    // Drops the allocations of the graph that last used the scheduler. Tensors of that graph
    // cannot be read afterwards, so results must be downloaded before the next reset.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: encoder graph allocation failed" GN_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    upload(eg.mel_in, s->features);
    upload(eg.pos_rows, precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb));
    const size_t SS = static_cast<size_t>(hp.enc_context_size) * static_cast<size_t>(hp.enc_context_size);
    // One S x S mask per block, zero by default. Just the last block can be partly filled, so its
    // part alone is overwritten: with S = 4 and eg.n = 3 the vector has 48 values and the last
    // mask starts at 32. An eg.r of 0 or S leaves zeros throughout.
    std::vector<float> mask(SS * static_cast<size_t>(eg.n), 0.0f);
    if (eg.r > 0 && eg.r < hp.enc_context_size) {
        const std::vector<float> last = precompute_last_block_mask(hp.enc_context_size, eg.r);
        std::copy(last.begin(), last.end(), mask.begin() + static_cast<std::ptrdiff_t>(SS * (eg.n - 1)));
    }
    upload(eg.last_block_mask, mask);
    if (eg.zero_pad != nullptr) {
        upload(eg.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(eg.zero_pad)), 0.0f));
    }
    st = compute(s, eg.graph, "encoder", &s->encode_us);
    if (st != VOCRIT_OK) return st;
    for (const ggml_tensor * t : {eg.input_linear_out, eg.block0, eg.block0_post_ff1, eg.block0_post_attn,
                                  eg.block0_post_conv, eg.block0_post_ff2, eg.block_mid_before, eg.block_mid,
                                  eg.block_last, eg.ctc_logits_dump}) {
        dump(t, "encoder");
    }
    s->cat_layers = download(eg.cat_out);
    // Both heads are optional. A missing one stores an empty vector, which also clears the logits
    // of an earlier run; run() reads an empty bpe_logits as no hypothesis.
    s->ctc_logits = eg.ctc_logits != nullptr ? download(eg.ctc_logits) : std::vector<float>{};
    s->bpe_logits = eg.bpe_logits != nullptr ? download(eg.bpe_logits) : std::vector<float>{};
    importance.clear();
    if (eg.mid_blank_probs != nullptr) {
        importance = download(eg.mid_blank_probs);
        // A blank probability of 0.9 becomes an importance of 0.1, so frames that are mostly blank
        // weigh little in the pooling.
        for (float & a : importance) a = 1.0f - a;
    }
    return VOCRIT_OK;
}

}  // namespace

// Emits a token when a window's argmax is neither blank nor the same as the window before. With
// blank id 0, argmaxes 7 7 0 7 give 6 6: the second 7 is a repeat, while the blank makes the last
// one new again. Unusable sizes, null logits, too few importances or a head with a single output
// leave out empty.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float> & importance, const float * logits, int Ob, int T,
                                        int window, int blank_id, std::vector<int32_t> & out) {
    out.clear();
    if (Ob < 1 || T < 1 || window < 1 || logits == nullptr) {
        return;
    }
    if (importance.size() < static_cast<size_t>(T)) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
        return;
    }
    if (Ob < 2) {
        return;
    }
    // Rounds up so that a short last window counts: T = 10 and window = 4 give 3 windows, the last
    // over frames 8 and 9.
    const int nw = (T + window - 1) / window;
    std::vector<float> pooled(static_cast<size_t>(Ob));
    int prev = -1;
    for (int wi = 0; wi < nw; ++wi) {
        const int t0 = wi * window;
        const int t1 = std::min(T, t0 + window);
        float sum = 0.0f;
        for (int t = t0; t < t1; ++t) sum += importance[static_cast<size_t>(t)];
        // Dividing by a sum this close to zero would be meaningless, so the window counts as
        // blank. Setting prev lets the same token be emitted again after it.
        if (sum <= 1e-9f) {
            prev = blank_id;
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0f);
        for (int t = t0; t < t1; ++t) {
            // The weights of a window add up to one: importances 0.6 and 0.2 become 0.75 and 0.25,
            // which makes pooled a weighted mean of the logits.
            const float wt = importance[static_cast<size_t>(t)] / sum;
            const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(Ob);
            for (int v = 0; v < Ob; ++v) pooled[static_cast<size_t>(v)] += wt * row[v];
        }
        int k = 0;
        for (int v = 1; v < Ob; ++v) {
            // The strict comparison keeps the lowest id on a tie.
            if (pooled[static_cast<size_t>(v)] > pooled[static_cast<size_t>(k)]) k = v;
        }
        if (k != blank_id && k != prev) {
            // With blank id 0, k is at least 1 here, so the shifted id cannot go negative.
            out.push_back(blank_id == 0 ? k - 1 : k);
        }
        prev = k;
    }
}

// Two tokens a b with slot s give s a s b s s s s, padded to 8; five tokens give 11 entries. The
// last token lands at 2n - 1, inside the 2n + 1 minimum, so a slot always follows it.
void add_insertion_slots(const std::vector<int32_t> & hyp, int32_t slot_id, std::vector<int32_t> & out) {
    const size_t n = std::max<size_t>(8, 2 * hyp.size() + 1);
    out.assign(n, slot_id);
    for (size_t i = 0; i < hyp.size(); ++i) out[2 * i + 1] = hyp[i];
}

// Dropped positions update prev too, so an end-of-text between equal ids keeps both: with E as
// eot_id, 5 5 E 5 gives 5 5, while 5 5 5 gives 5.
void argmax_collapse_drop_eos(const float * logits, int V, int nt, int32_t eot_id, std::vector<int32_t> & out) {
    out.clear();
    if (logits == nullptr) return;
    int32_t prev = -1;
    for (int t = 0; t < nt; ++t) {
        int32_t k = 0;
        // With fewer than two logits per row there is nothing to compare and the id stays 0.
        if (V >= 2) {
            const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
            for (int v = 1; v < V; ++v) {
                if (row[v] > row[k]) k = v;
            }
        }
        if (k != eot_id && k != prev) out.push_back(k);
        prev = k;
    }
}

// Returns at the first failure, before has_result is set or a segment added; session vectors
// filled up to that point keep their new contents.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    (void) params;
    auto * s = static_cast<GraniteNarSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    const auto * m = static_cast<const GraniteNarModel *>(s->model);
    if (m == nullptr || m->mel == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (m->plan.backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const GraniteNarHParams & hp = m->hparams;

    // 1. Stacked Mel frames.
    const int64_t t0 = now_us();
    int T = 0;
    // The encoder stacks Mel frames in pairs: below two the stacking refuses the audio.
    m->mel->too_short("granite_nar run", static_cast<size_t>(n_samples), 2);
    vocrit_status st = compute_mel_encoder_input(*m->mel, samples, n_samples, s->n_threads, s->features, T);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", vocrit_status_string(st));
        return st;
    }
    // The encoder graph is sized from T and upload() copies as many bytes as the tensor holds, so
    // the count has to match before encode() runs.
    if (s->features.size() != static_cast<size_t>(T) * static_cast<size_t>(hp.enc_input_dim)) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar run: %zu feature values do not fill %d frames of %d",
                s->features.size(), T, hp.enc_input_dim);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    s->n_frames = T;
    s->mel_us = now_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                             "encoder");
    }

    // 2. Encoder and the initial hypothesis.
    std::vector<float> importance;
    st = encode(s, m, T, importance);
    if (st != VOCRIT_OK) return st;
    std::vector<int32_t> hyp;
    // Without BPE logits or blank probabilities hyp stays empty, and the run succeeds with an
    // empty text.
    if (!s->bpe_logits.empty() && !importance.empty()) {
        compute_bpe_ctc_initial_hypothesis(importance, s->bpe_logits.data(), hp.enc_bpe_output_dim, T,
                                           hp.enc_bpe_pool_window, hp.enc_bpe_blank_id, hyp);
    }

    if (!hyp.empty()) {
        // 3. Projector.
        {
            LocalCtx pc(16);
            if (pc.ctx == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "granite_nar run: projector compute context allocation failed" GN_OOM);
                return VOCRIT_ERR_OUT_OF_MEMORY;
            }
            const ProjectorGraph pg = build_projector_graph(pc.ctx, m->weights, hp, T);
            if (pg.graph == nullptr || pg.out == nullptr) {
                return VOCRIT_ERR_GGUF_LOAD;
            }
            // The scheduler exists by now, since encode() succeeded. The encoder's tensors end
            // here; the projector reads the host copy in cat_layers.
            ggml_backend_sched_reset(s->sched);
            if (!vocrit::alloc_graph(s->sched, pg.graph)) {
                log_msg(VOCRIT_LOG_ERROR, "granite_nar run: projector graph allocation failed" GN_OOM);
                return VOCRIT_ERR_OUT_OF_MEMORY;
            }
            upload(pg.enc_in, s->cat_layers);
            if (pg.t_pad_zero != nullptr) {
                upload(pg.t_pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(pg.t_pad_zero)), 0.0f));
            }
            st = compute(s, pg.graph, "projector", nullptr);
            if (st != VOCRIT_OK) return st;
            dump(pg.qformer_out, "projector");
            dump(pg.dump_out, "projector");
            // Counts whole downsampling steps only: 47 frames at a rate of 5 allow 9 audio tokens,
            // and further tokens from the graph are cut off below.
            const int na = std::min(pg.n_audio, T / hp.prj_downsample_rate);
            const std::vector<float> all = download(pg.out);
            s->audio_embd.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(na) * hp.prj_llm_dim);
            s->n_audio = na;
        }
        // 4. Slots and the context.
        std::vector<int32_t> slots;
        add_insertion_slots(hyp, hp.eos_id, slots);
        const int na = s->n_audio;
        const int nt = static_cast<int>(slots.size());
        const int Lt = hp.dec_max_position_embeddings;
        // The session can lower the model's limit but not raise it: with Lt = 4096, an n_ctx of
        // 1024 gives 1024, while 0 or 8192 gives 4096.
        const int ctx_len = s->n_ctx > 0 && s->n_ctx < Lt ? s->n_ctx : Lt;
        // Added in 64 bits so the check itself cannot overflow; past it, na + nt fits an int.
        if (static_cast<int64_t>(na) + nt > ctx_len) {
            log_msg(VOCRIT_LOG_ERROR,
                    "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token "
                    "context. Shorten audio or see vocrit_capabilities.max_audio_ms.",
                    na, nt, ctx_len);
            return VOCRIT_ERR_AUDIO_TOO_LONG;
        }
        if (na < 1) {
            // Fewer frames than one audio token: nothing for the language model to read.
            s->full_text.clear();
        } else {
            if (hp.dec_embedding_multiplier > 0.0f) {
                // Scales the session's vector in place, so it must happen exactly once between the
                // projector download and the upload below. With a multiplier of 12, a value of 6
                // becomes 0.5.
                const float inv = 1.0f / hp.dec_embedding_multiplier;
                for (float & v : s->audio_embd) v *= inv;
            }
            // 5. The language-model pass.
            LocalCtx dc(128);
            if (dc.ctx == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "granite_nar run: decoder compute context allocation failed" GN_OOM);
                return VOCRIT_ERR_OUT_OF_MEMORY;
            }
            const ForwardGraph fg = build_forward_graph(dc.ctx, m->weights, hp, na, nt);
            if (fg.graph == nullptr || fg.text_logits == nullptr) {
                return VOCRIT_ERR_GGUF_LOAD;
            }
            ggml_backend_sched_reset(s->sched);
            if (!vocrit::alloc_graph(s->sched, fg.graph)) {
                log_msg(VOCRIT_LOG_ERROR, "granite_nar run: decoder graph allocation failed" GN_OOM);
                return VOCRIT_ERR_OUT_OF_MEMORY;
            }
            upload(fg.audio_in, s->audio_embd);
            upload(fg.text_ids, slots);
            // Audio and text share one run of positions: na = 9 and nt = 11 give 0 to 19.
            std::vector<int32_t> pos(static_cast<size_t>(na + nt));
            for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
            upload(fg.positions, pos);
            st = compute(s, fg.graph, "decoder", &s->decode_us);
            if (st != VOCRIT_OK) return st;
            dump(fg.flat_embeds, "decoder");
            dump(fg.dump_logits, "decoder");
            const std::vector<float> logits = download(fg.text_logits);
            std::vector<int32_t> ids;
            // Reads nt rows of dec_vocab_size logits, one per slot or hypothesis token. Slots hold
            // eos_id, so a position where the model predicts that id again adds nothing to the
            // text.
            argmax_collapse_drop_eos(logits.data(), hp.dec_vocab_size, nt, hp.eos_id, ids);
            std::vector<int> as_int(ids.begin(), ids.end());
            s->full_text = m->tok.decode(as_int.data(), static_cast<int>(as_int.size()));
            s->raw_text = s->full_text;
        }
    } else {
        s->full_text.clear();
    }

    // 6. One segment spanning the audio.
    s->timestamp_kind = 0;
    s->has_result = true;
    vocrit_session::SegmentEntry seg;
    seg.text = s->full_text;
    seg.t0_ms = 0;
    // Widened before the multiplication, as a 32-bit product would overflow past 2147483 samples.
    // At 16000 Hz, 40000 samples end at 2500 ms.
    seg.t1_ms = hp.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate : 0;
    s->segments.push_back(std::move(seg));
    return VOCRIT_OK;
}

}  // namespace vocrit::granite_nar
