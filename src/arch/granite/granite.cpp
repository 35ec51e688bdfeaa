/*
 * Loads a Granite speech model from a GGUF file and defines the record that ties the family's
 * load, session and run hooks together. Loading reads and cross-checks the metadata first, then
 * loads the weights with the decoder's matrices fused, folds the encoder's batch norm and packs
 * the gate and up pairs that stayed separate. The encoder-input helpers forward to the shared
 * granite code. The destructors free what the model and session own before their base classes are
 * torn down.
 */
#include "arch/granite/granite.h"

#include <string>

#include "audio/mel_fields.h"
#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/loader_kv.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "nn/granite/model.h"
#include "gguf.h"

namespace vocrit::granite {
namespace {

constexpr const char * k_tag = "granite";

// Writes the bit in both directions, so a false value also clears a bit that was set earlier.
void set_feature(vocrit_model & m, int bit, bool on) {
    if (on) {
        m.features |= uint64_t{1} << bit;
    } else {
        m.features &= ~(uint64_t{1} << bit);
    }
}

vocrit_status read_capability_bools(const gguf_context * g, vocrit_model & m) {
    bool v = false;
    vocrit_status st = read_optional_bool_kv(g, "stt.capability.word_timestamps", k_tag, false, v);
    if (st != VOCRIT_OK) return st;
    // Lowers the limit already in m.caps, so this has to run after read_capability_kv, which would
    // otherwise be free to overwrite it.
    if (!v) m.caps.max_timestamps = 0;
    const struct {
        const char * key;
        int bit;
    } bits[] = {{"stt.capability.speaker_diarization", VOCRIT_FEATURE_DIARIZATION},
                {"stt.capability.vocabulary", VOCRIT_FEATURE_VOCABULARY},
                {"stt.capability.transcript_prefix", VOCRIT_FEATURE_TRANSCRIPT_PREFIX}};
    for (const auto & b : bits) {
        st = read_optional_bool_kv(g, b.key, k_tag, false, v);
        if (st != VOCRIT_OK) return st;
        set_feature(m, b.bit, v);
    }
    return VOCRIT_OK;
}

// Needs m.hparams filled in. The padding mode is set on top of the shared configuration before the
// frontend is built.
vocrit_status build_mel(const gguf_context * g, const std::string & path, GraniteModel & m) {
    const GraniteHParams & hp = m.hparams;
    MelConfig c = mel_config_of(hp);
    c.pad_mode = hp.pad_mode;
    return make_mel_frontend_from_file(g, path, k_tag, c, m.mel);
}

// The order matters: the chat tokens need the tokenizer, the limits and the Mel frontend need the
// hyperparameters, and the last two steps work on loaded weights. The first failing step ends the
// load with its status.
vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, GraniteModel & m) {
    if (loader.gguf == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "granite-speech";
    apply_family_invariants(m);
    m.set_languages({});
    vocrit_status st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    st = read_capability_bools(loader.gguf, m);
    if (st != VOCRIT_OK) return st;
    st = read_languages_kv(loader.gguf, m);
    if (st != VOCRIT_OK) return st;
    st = static_cast<vocrit_status>(m.tok.load(loader.gguf));
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite: tokenizer load failed (%s)", vocrit_status_string(st));
        return st;
    }
    // Only a wrong type is reported and cleared. Other results pass silently, so a model without a
    // chat template still loads.
    if (read_string_kv(loader.gguf, "tokenizer.chat_template", m.chat_template) == KvResult::wrong_type) {
        log_msg(VOCRIT_LOG_WARN, "granite: tokenizer.chat_template has wrong type; ignored");
        m.chat_template.clear();
    }
    st = resolve_chat_tokens(m.tok, m.chat);
    if (st != VOCRIT_OK) return st;
    GraniteHParams & hp = m.hparams;
    st = read_granite_hparams(loader.gguf, hp);
    if (st != VOCRIT_OK) return st;
    // Computed from the hyperparameters just read, so it replaces a limit stored earlier from the
    // capability keys.
    m.caps.max_audio_ms = static_cast<int64_t>(granite_max_audio_ms(hp));
    set_context_limits(hp, m);

    const int32_t n_vocab = static_cast<int32_t>(m.tok.tokens.size());
    // Set after read_granite_hparams, so the tokenizer's ids are the ones that stay in hp.
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    hp.pad_token_id = m.chat.pad;
    hp.n_vocab = n_vocab;
    // The head yields dec_vocab_size logits and its argmax is used as a token id. With 100
    // tokenizer entries and 120 logits, ids 100 to 119 would have no piece.
    if (n_vocab != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)", n_vocab,
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.eos_token_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "granite: tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Decoding stops on this id: one the head can never produce would run every utterance to
    // its budget.
    if (hp.eos_token_id >= n_vocab) {
        log_msg(VOCRIT_LOG_ERROR, "granite: eos_token_id (%d) outside the vocabulary (%d)", hp.eos_token_id, n_vocab);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = build_mel(loader.gguf, loader.path, m);
    if (st != VOCRIT_OK) return st;

    // Each decoder layer's q, k and v become one matrix and its gate and up another, the file's
    // tensors their views: a step reads them by two products instead of five.
    st = nn::load_fused(loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buf, m.fused, k_tag,
                        [&](ggml_context * ctx) { return build_granite_weights(ctx, hp, m.weights); },
                        [&] { return granite_common::lm_fusions(m.weights.dec_blocks); });
    if (st != VOCRIT_OK) return st;

    st = fuse_batch_norm(m);
    if (st != VOCRIT_OK) return st;
    // Covers the layers whose gate and up could not be fused in place; their joined copies live in
    // m.gate_up, which the model owns.
    st = granite_common::pack_unfused_gate_up(m.plan.primary, hp.dec_hidden_size, hp.dec_intermediate_size,
                                              m.weights.dec_blocks, m.gate_up, k_tag);
    if (st != VOCRIT_OK) {
        // Drops whatever was packed before the failure. The destructor calls free again, so free
        // has to tolerate a second call.
        m.gate_up.free();
        return st;
    }
    return VOCRIT_OK;
}

}  // namespace

// Resets every slot to -1, then fills the required ones in table order and stops at the first
// missing piece. If "<|end_of_text|>" is missing, audio is already set while pad is still -1, so
// out is usable only after VOCRIT_OK.
vocrit_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out) {
    out = ChatTokens{};
    const struct {
        const char * piece;
        int32_t * slot;
    } required[] = {{"<|audio|>", &out.audio}, {"<|end_of_text|>", &out.end_of_text}, {"<|pad|>", &out.pad}};
    for (const auto & r : required) {
        *r.slot = tok.find(r.piece);
        if (*r.slot < 0) {
            log_msg(VOCRIT_LOG_ERROR, "granite: tokenizer missing required piece \"%s\"", r.piece);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // The role markers are optional: a failed lookup is stored as it is and not reported, so users
    // of these two ids must test for a negative value.
    out.start_of_role = tok.find("<|start_of_role|>");
    out.end_of_role = tok.find("<|end_of_role|>");
    return VOCRIT_OK;
}

vocrit_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                        std::vector<float> & out, int & n_stacked) {
    return granite_common::stack_mel_frames(mel, samples, n_samples, n_threads, out, n_stacked, k_tag);
}

std::vector<int32_t> precompute_pos_rows(int block_len, int max_pos) {
    return granite_common::pos_rows(block_len, max_pos);
}

std::vector<float> precompute_last_block_mask(int block_len, int valid) {
    return granite_common::last_block_mask(block_len, valid);
}

vocrit_status fuse_batch_norm(GraniteModel & m) {
    // The second argument is the channel count the norm runs over, the encoder width times the
    // convolution's expansion: a width of 1024 and a factor of 2 give 2048.
    return granite_common::fuse_model_batch_norm(m, m.weights.enc_blocks,
                                                 m.hparams.enc_hidden * m.hparams.enc_conv_expansion, k_tag);
}

GraniteModel::GraniteModel() = default;

// The fused and packed weights go before the family's record releases the backends.
GraniteModel::~GraniteModel() {
    gate_up.free();
    fused.free();
}

GraniteSession::GraniteSession() = default;

GraniteSession::~GraniteSession() {
    // The caches were allocated through the session's backends: they go before them.
    kv.free();
    kv_batched.free();
    release_scratch();
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<GraniteModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return granite_common::init_session<GraniteSession>(model, arch, params, out, true);
}

// load_model stores this record's address in each model it fills, and init_context hands the
// record to the shared session setup.
const Arch arch = offline_recogniser("granite_speech", &load, &init_context, &run, &run_batch, &run_validate);

}  // namespace vocrit::granite
