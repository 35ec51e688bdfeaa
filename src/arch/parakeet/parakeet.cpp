/*
 * Loads a model from its GGUF file and sends each recognition request down the path that fits it.
 * Loading reads the hyperparameters first, since the front-end, weights and position table are
 * built from them, and streams the tensor data before any step that transforms weights. A single
 * run clears the session's result and then goes multi-talker, long-form or one-shot. A batch is
 * featurised in parallel and encoded together, or falls back to one utterance at a time. The table
 * at the end publishes these functions as the family's entry points.
 */
#include "arch/parakeet/parakeet.h"

#include <algorithm>
#include <string>

#include "arch/parakeet/decode.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/recognize.h"
#include "audio/mel_fields.h"
#include "nn/fastconformer/graphs.h"
#include "core/exec/clock.h"
#include "core/model/load_hook.h"
#include "core/session/init_hook.h"
#include "core/model/loader.h"
#include "core/model/loader_kv.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/session/batch.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::parakeet {

namespace {

constexpr const char * k_tag = "parakeet";

// Starts from the settings in the hyperparameters and overrides the few that this family fixes
// itself.
MelConfig mel_config(const ParakeetHParams & hp) {
    MelConfig c = mel_config_of(hp);
    c.pad_mode = "constant";
    // The file says "hann"; the front-end's symmetric Hann is what the models were trained on.
    c.window = "hann_symmetric";
    c.global_log_mel_max = 1.5f;
    return c;
}

// Streaming needs a bounded look-ahead. The plain chunked style must have both contexts set, as a
// negative one means no limit; the style with a right context must offer at least one choice for
// each of its three parts. Other styles are offline only.
bool announces_streaming(const ParakeetHParams & hp) {
    if (hp.att_context_style == k_att_chunked_limited) {
        return hp.att_context_left >= 0 && hp.att_context_right >= 0;
    }
    if (hp.att_context_style == k_att_chunked_limited_with_rc) {
        return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
               !hp.att_chunk_right_choices.empty();
    }
    return false;
}

// Fills m step by step and returns at the first failure. What was allocated by then already sits
// in m's fields, where the destructor finds it, so a new step should store its resources there
// too.
vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, ParakeetModel & m) {
    vocrit_status st = open_load(loader, m, arch, "tdt-0.6b-v2", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_parakeet_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    const ParakeetHParams & hp = m.hparams;

    if (hp.has_vad) {
        m.features |= uint64_t{1} << 2;
    }
    m.caps.streaming = announces_streaming(hp);

    // The key rules leave room for geometries the front-end cannot frame (more bands than it
    // supports, an infinite band edge); it is checked before it is built, never asserted.
    const MelConfig mc = mel_config(hp);
    std::string problem;
    if (check_mel_config(mc, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable Mel front-end: %s", k_tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    m.frontend = std::make_unique<MelFrontend>(mc);

    load_common::GgufFile file;
    st = load_common::reopen_for_tensors(loader.path, k_tag, &m.weight_ctx, file);
    if (st != VOCRIT_OK) return st;
    // Creates the weight table over tensors that have no data yet; placement and streaming follow.
    st = build_parakeet_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) return st;

    // Each block's q, k and v become one matrix, the file's tensors its views: a one-frame
    // chunk reads them by one product.
    std::vector<nn::RowFusion> fusions = attention_fusions(m.weights);
    // Must precede the streaming: it gives the tensors their memory, and the fused matrices have
    // to exist before their views receive data.
    st = nn::place_fused(m, params, m.plan, m.weight_ctx, fusions, m.qkv, k_tag, m.weight_buf);
    if (st != VOCRIT_OK) return st;
    // From here on the weights hold real values. The batch-norm fusion, the promotion, the
    // position table and the host copies all read them and must stay below.
    st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag);
    if (st != VOCRIT_OK) return st;

    // The embedded diarizer: its tensors are already in the weight buffer under its prefix.
    bool embedded = false;
    // Absent and false both mean a model without diarizer; only a key of the wrong type makes the
    // load fail.
    const KvResult has_diarizer = read_bool_kv(file.g, "stt.parakeet.diarizer.embedded", embedded);
    if (has_diarizer == KvResult::wrong_type) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV stt.parakeet.diarizer.embedded is not a bool", k_tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (has_diarizer == KvResult::read && embedded) {
        std::string prefix;
        st = read_optional_string_kv(file.g, "stt.parakeet.diarizer.tensor_prefix", k_tag, "sortformer.", prefix);
        if (st != VOCRIT_OK) return st;
        m.diarizer = std::make_unique<sortformer::SortformerEmbedded>();
        st = sortformer::init_embedded_diarizer(file.g, m.weight_ctx, prefix.c_str(), *m.diarizer);
        if (st != VOCRIT_OK) return st;
    }
    // Freed as soon as the last key has been read, and set to null so that the handle is neither
    // used nor freed again.
    gguf_free(file.g);
    file.g = nullptr;

    if (hp.conv_norm_type == k_conv_norm_batch) {
        st = fuse_batch_norm(m);
        if (st != VOCRIT_OK) return st;
    }
    st = promote_conv_pw_to_f32_on_cpu(m);
    if (st != VOCRIT_OK) return st;
    // Every segment of a long recording fits the projected-position table; models whose
    // attention is a fixed band never read full-width positions.
    if (hp.att_context_style != k_att_regular || hp.att_context_left < 0 || hp.att_context_right < 0) {
        st = project_position_table(m.weights, hp, longform::Params{}.max_segment_seconds, m.plan.primary,
                                    m.pos_table);
        if (st != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "%s: projecting the position table failed (%s)", k_tag, vocrit_status_string(st));
            return st;
        }
        // The weights only borrow the table, which the model owns; an empty table is passed on as
        // null.
        m.weights.pos_table = m.pos_table.empty() ? nullptr : &m.pos_table;
    }
    m.host = std::make_unique<HostDecoderWeights>();
    st = build_host_decoder_weights(m, *m.host);
    if (st != VOCRIT_OK) return st;

    if (m.diarizer != nullptr) {
        // The fused tensors go into a context and buffer of their own, which the model frees
        // separately from its weights.
        st = sortformer::fuse_embedded_diar_bn(*m.diarizer, m.plan.backends.back(), &m.diar_fused_ctx,
                                               &m.diar_fused_buf);
        if (st != VOCRIT_OK) return st;
        m.diar_frontend = std::make_unique<MelFrontend>(sortformer::diarizer_mel_config(m.diarizer->hp));
        // Announced only after the diarizer and its front-end are both ready.
        m.features |= uint64_t{1} << VOCRIT_FEATURE_DIARIZATION;
    }
    return VOCRIT_OK;
}

bool usable(const float * pcm, int n) { return pcm != nullptr && n > 0; }

// An utterance longer than one segment of a model with the voice-activity head.
bool needs_longform(const ParakeetModel & m, int n_samples) {
    // A model without the voice-activity head has no way to split a recording here, so it takes
    // any length in one pass.
    return m.hparams.has_vad && !longform::fits_one_segment(n_samples, longform::longform_params(m.hparams));
}

// One utterance into the session's (cleared) result, long-form when it needs it.
vocrit_status run_single(ParakeetSession * s, ParakeetModel * m, const float * pcm, int n_samples,
                         const vocrit_run_params * params) {
    if (needs_longform(*m, n_samples)) {
        return run_longform(s, m, pcm, n_samples, params);
    }
    return run_one_shot_inner(s, m, pcm, n_samples, params, nullptr);
}

}  // namespace

ParakeetModel::ParakeetModel() = default;

// Also runs on a model whose load stopped halfway, hence the null checks. Buffers go before
// plan.release(), because a buffer must not outlive the backend it was allocated from.
ParakeetModel::~ParakeetModel() {
    // The borrowed pointer is dropped before the table it refers to is released.
    weights.pos_table = nullptr;
    pos_table.release();
    safe_buffer_free(fused_buf);
    if (fused_ctx != nullptr) ggml_free(fused_ctx);
    safe_buffer_free(promoted_buf);
    if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
    safe_buffer_free(diar_fused_buf);
    if (diar_fused_ctx != nullptr) ggml_free(diar_fused_ctx);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buf);
    qkv.free();
    plan.release();
    backend = nullptr;
    diar_frontend.reset();
    diarizer.reset();
    host.reset();
    frontend.reset();
}

ParakeetSession::ParakeetSession() = default;

ParakeetSession::~ParakeetSession() = default;

// Both refer to memory that has just been released: kept, they would let the next call reuse a
// dead tensor or graph.
void ParakeetSession::on_scratch_released() {
    enc_out = nullptr;
    stream_graph.forget();
}

// Passes the model's own context and buffer fields, so that what the fusion allocates is freed by
// the destructor.
vocrit_status fuse_batch_norm(ParakeetModel & model) {
    return fuse_batch_norm(model.plan, model.weights, &model.fused_ctx, &model.fused_buf);
}

vocrit_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & model) {
    return promote_conv_pw_to_f32_on_cpu(model.plan, model.weights, &model.promoted_ctx, &model.promoted_buf);
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<ParakeetModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return plain_init_hook<ParakeetSession>(model, arch, params, out);
}

// Validates before it clears: a rejected call leaves the session's previous result as it was.
// Diarization needs both the switch and an embedded diarizer; without the latter the request is
// answered as single-speaker recognition, with no error.
vocrit_status run(vocrit_session * session, const float * pcm, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<ParakeetSession *>(session);
    if (s == nullptr || !usable(pcm, n_samples)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<ParakeetModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    s->clear_result();
    if (params != nullptr && params->diarize == VOCRIT_SWITCH_ON && m->diarizer != nullptr) {
        return run_multitalker(s, m, pcm, n_samples, params);
    }
    return run_single(s, m, pcm, n_samples, params);
}

// Three ways through: serial when any utterance needs long-form, one padded batch when all
// features succeed, and serial again when some do not.
vocrit_status run_batch(vocrit_session * session, const float * const * pcm, const int * n_samples, int count,
                        const vocrit_run_params * params) {
    auto * s = static_cast<ParakeetSession *>(session);
    if (s == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<ParakeetModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->frontend == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    if (params != nullptr && params->diarize == VOCRIT_SWITCH_ON && m->diarizer != nullptr) {
        log_msg(VOCRIT_LOG_WARN, "parakeet: diarize=ON is not yet supported in vocrit_run_batch; utterances are "
                                 "decoded single-speaker (use vocrit_run for multitalker)");
    }

    // Long-form utterances cannot share a padded batch: every utterance goes alone.
    bool any_longform = false;
    for (int i = 0; i < count; ++i) {
        // Unusable entries are skipped here, so they do not decide the path; they are caught when
        // features are computed.
        any_longform = any_longform || (usable(pcm[i], n_samples[i]) && needs_longform(*m, n_samples[i]));
    }
    if (any_longform) {
        return run_batch_serial(s, pcm, n_samples, count, [&](const float * samples, int n) {
            return run_single(s, m, samples, n, params);
        });
    }

    // Features of every utterance in parallel, each worker writing only its own buffers.
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int> frames(static_cast<size_t>(count), 0);
    std::vector<int> mels(static_cast<size_t>(count), 0);
    const int64_t t0 = now_us();
    const bool all_ok = parallel_for_all(count, s->n_threads, [&](int i) {
        if (!usable(pcm[i], n_samples[i])) {
            return false;
        }
        const vocrit_status st = m->frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]),
                                                      feats[static_cast<size_t>(i)], mels[static_cast<size_t>(i)],
                                                      frames[static_cast<size_t>(i)], 0, 0);
        // No frames counts as failure too: an empty utterance cannot take part in the batch.
        return st == VOCRIT_OK && frames[static_cast<size_t>(i)] > 0;
    });
    const int64_t mel_us = now_us() - t0;

    if (all_ok) {
        const std::vector<int> samples(n_samples, n_samples + count);
        // count is at least 1 here, so the maximum exists. Shorter utterances are padded up to
        // these sizes.
        const int max_mels = *std::max_element(mels.begin(), mels.end());
        const int max_frames = *std::max_element(frames.begin(), frames.end());
        return run_batch_encode(s, m, feats, frames, samples, max_mels, max_frames, mel_us, params);
    }
    // One utterance could not be featurised: recognise them one by one, so the others
    // still get their results and the unusable one its own status.
    return run_batch_serial(s, pcm, n_samples, count, [&](const float * samples, int n) {
        s->clear_result();
        return run_one_shot_inner(s, m, samples, n, params, nullptr);
    });
}

bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind) {
    // The family is checked before the cast below, which is valid only for a model of this type.
    if (model == nullptr || model->arch != &arch || slot != VOCRIT_EXT_SLOT_STREAM) {
        return false;
    }
    const auto * m = static_cast<const ParakeetModel *>(model);
    if (kind == VOCRIT_EXT_KIND('P', 'K', 'S', 'T')) {
        // Each extension kind belongs to one attention style, so a model accepts at most one of
        // the two.
        return m->hparams.att_context_style == k_att_chunked_limited;
    }
    if (kind == VOCRIT_EXT_KIND('P', 'K', 'B', 'S')) {
        return m->hparams.att_context_style == k_att_chunked_limited_with_rc;
    }
    return false;
}

// Its address also identifies the family: accepts_ext_kind compares a model's arch pointer with
// it, so there must be a single instance.
const Arch arch = streaming_recogniser("parakeet", &load, &init_context, &run, &run_batch, &stream_validate,
                                       &stream_begin, &stream_feed, &stream_finalize, &stream_reset,
                                       &accepts_ext_kind);

}  // namespace vocrit::parakeet
