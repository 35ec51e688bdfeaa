/*
 * Turns a model file into a ready model and opens sessions on it. Loading runs as a chain that
 * stops at the first error: hyperparameters, tokenizer checks, Mel front-end, weights, then the
 * joined decoder matrices. A session starts with only a decoder cache on the model's primary
 * backend; its scheduler is built when a decoding path first asks for one. Small sizing helpers
 * derive stream and token lengths from the hyperparameters, and the table at the end hands the
 * entry points to the rest of the program.
 */
#include "arch/voxtral_realtime/voxtral_realtime.h"

#include <algorithm>
#include <string>

#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "core/model/loader_kv.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "nn/audio_lm/recogniser.h"

namespace vocrit::voxtral_realtime {
namespace {

constexpr const char * k_tag = "voxtral_realtime";
constexpr const char * k_default_variant = "voxtral-mini-4b-realtime-2602";

vocrit_status fail4(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return VOCRIT_ERR_GGUF_LOAD;
}

// Ids that index embedding rows must lie inside the vocabulary.
bool in_vocab(int id, const HParams & hp) { return id >= 0 && id < hp.dec_vocab_size; }

// Each decoder block's q, k and v become one matrix and its gate and up another.
std::vector<nn::RowFusion> decoder_fusions(std::vector<DecBlock> & dec) {
    std::vector<nn::RowFusion> fusions;
    for (DecBlock & b : dec) {
        // Each entry keeps the address of a field inside the block, so the list is valid only
        // while the block vector is not resized.
        fusions.push_back({{b.q, b.k, b.v}, &b.qkv, "qkv"});
        fusions.push_back({{b.gate, b.up}, &b.gate_up, "gate_up"});
    }
    return fusions;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, Model & m) {
    vocrit_status st = audio_lm::open_load(loader, m, arch, k_default_variant, apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    HParams & hp = m.hparams;
    if ((st = read_hparams(loader.gguf, hp)) != VOCRIT_OK) return st;
    m.caps.max_audio_ms = 0;

    // Token ids index both the tokenizer's entries and the rows of token_embd, which has
    // dec_vocab_size rows, so the two sizes must agree exactly.
    hp.tok_vocab_size = (int32_t) m.tok.tokens.size();
    if (hp.tok_vocab_size != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                hp.tok_vocab_size, hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    m.bos_id = hp.bos_token_id = m.tok.bos_id;
    m.eos_id = hp.eos_token_id = m.tok.eos_id;
    m.pad_id = hp.streaming_pad_token_id;
    // Negative ids are caught first to give a missing id its own message; the range check below
    // then mainly catches ids that are too large.
    if (m.bos_id < 0 || m.eos_id < 0) return fail4("voxtral_realtime: tokenizer missing bos/eos id");
    if (m.pad_id < 0) return fail4("voxtral_realtime: invalid streaming_pad token id");
    // The three ids are embedding rows of every prompt: out of range they would read past the table.
    if (!in_vocab(m.bos_id, hp) || !in_vocab(m.eos_id, hp) || !in_vocab(m.pad_id, hp)) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: bos (%d), eos (%d) or streaming_pad (%d) id outside the vocabulary (%d)",
                m.bos_id, m.eos_id, m.pad_id, hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Checks the configuration before the front-end is built (the constructor would throw).
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }

    // The fusions are passed as a callable because the decoder block vector is still empty until
    // build_weights has filled it.
    st = nn::load_fused(loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buffer, m.fused, k_tag,
                        [&](ggml_context * ctx) { return build_weights(ctx, hp, m.weights); },
                        [&] { return decoder_fusions(m.weights.dec); });
    if (st != VOCRIT_OK) return st;

    // A fusion a part no longer views is dropped here, once, so the graphs read qkv as it is.
    nn::drop_stale(decoder_fusions(m.weights.dec));
    // Built after drop_stale, so that gate_up holds its settled value when pack_unfused_gate_up
    // looks for pairs still lacking a joined matrix.
    std::vector<causal_lm::GateUpEntry> gate_ups;
    for (DecBlock & b : m.weights.dec) gate_ups.push_back({b.gate, b.up, &b.gate_up});
    return nn::pack_unfused_gate_up(m.plan.primary, hp.dec_hidden_size, hp.dec_intermediate_size, gate_ups,
                                    m.packed_gate_up, k_tag);
}

}  // namespace

Model::~Model() {
    // Weights and packed copies live in memory of the plan's backends, so they are released before
    // the plan.
    release_tensors(weight_ctx, weight_buffer);
    packed_gate_up.free();
    fused.free();
    plan.release();
    backend = nullptr;
    mel.reset();
}

void Session::free_ada() {
    safe_buffer_free(ada_buffer);
    ada_buffer = nullptr;
    if (ada_ctx != nullptr) ggml_free(ada_ctx);
    ada_ctx = nullptr;
    // ada points into ada_ctx and dangles once that is freed; a delay of -1 matches no real delay.
    ada = nullptr;
    ada_delay = -1;
}

Session::~Session() {
    release_scratch();
    kv.free();
    kv_batched.free();
    stream.enc_ring.free();
    free_ada();
}

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.realtime_streaming = true;
    // The bit is OR-ed in, so feature bits that are already set survive.
    model.features |= uint64_t{1} << 3;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<Model>(loader, params, out, load_model);
}

ggml_type kv_type(const Session & s) { return s.kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// Widened before multiplying. For example, 8 Mel frames per token at a hop of 160 give 1280
// samples, or 80 ms at 16 kHz.
int64_t samples_per_token(const HParams & hp) { return (int64_t) hp.proj_audio_length_per_tok * hp.fe_hop_length; }

int encoder_chunk_frames(const HParams & hp) {
    // The factor must be at least 1. A factor of 4 gives 512 frames, 3 gives 512 - 2 = 510, and
    // 600 gives 600, so a chunk always ends on a whole audio token.
    const int ds = hp.proj_downsample_factor;
    return ds >= k_enc_chunk_max ? ds : k_enc_chunk_max - k_enc_chunk_max % ds;
}

int encoder_ring_rows(const HParams & hp) {
    // Summed in 64 bits so a huge window cannot overflow. With 512-frame chunks, a window of 750
    // needs 1262 rows and gets 1536, while a window of 1500 gets 2012.
    const int64_t rows = (int64_t) hp.enc_sliding_window + encoder_chunk_frames(hp);
    return (int) std::min<int64_t>(std::max<int64_t>(rows, k_enc_ring_rows), INT32_MAX);
}

vocrit_status ensure_sched(Session & s, const Model & m) {
    if (s.sched != nullptr) return VOCRIT_OK;
    vocrit_status st = s.ensure_backends(m.plan, k_tag);
    if (st != VOCRIT_OK) return st;
    // The null argument selects each backend's default buffer type, and 16384 is the graph size
    // the scheduler is made for.
    s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()), 16384, false,
                                     true);
    if (s.sched == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto s = new_session<Session>(model, arch, params, out);
    if (s == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const Model *>(model);
    // n_ctx is read only if the caller's struct_size covers at least 20 bytes; a shorter struct
    // gives 0.
    if (params != nullptr) s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    // Defaults must be set before the call, which takes both flags and may change them.
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    const HParams & hp = m->hparams;
    // The cache starts at k_initial_kv_ctx positions. On failure s still owns the session, so
    // returning destroys it; ownership passes to the caller only at the release below.
    if (m->plan.primary == nullptr ||
        !causal_lm::kv_init(s->kv, m->plan.primary, k_initial_kv_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                            hp.dec_n_layers, kv_type(*s))) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return VOCRIT_OK;
}

const Arch arch = streaming_recogniser("voxtral_realtime", &load, &init_context, &run, &run_batch, &stream_validate,
                                       &stream_begin, &stream_feed, &stream_finalize, &stream_reset,
                                       &accepts_ext_kind);

}  // namespace vocrit::voxtral_realtime
