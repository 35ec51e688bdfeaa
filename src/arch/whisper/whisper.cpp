/*
 * Turns an opened model file into a ready whisper model, creates sessions for it, and publishes
 * both operations with the run hooks in one function table. Loading goes in dependent steps and
 * stops at the first failure: hyperparameters, tokenizer, Mel front-end, weights, capabilities,
 * languages, and last a check of the token ids. The hyperparameters come first because table sizes
 * and tensor shapes are derived from them. The weight step also joins each decoder layer's
 * self-attention matrices, after which their biases are stacked to match.
 */
#include "arch/whisper/whisper.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/legacy_loaders.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "nn/fused_rows.h"

namespace vocrit::whisper {

namespace {

constexpr const char * k_tag = "whisper";

// Each decoder layer's self-attention q, k and v weights become one matrix. The cross-attention
// keeps its query apart: its keys and values are made from the encoder's output, once a window.
std::vector<nn::RowFusion> self_attention_fusions(std::vector<WhisperDecBlock> & blocks) {
    std::vector<nn::RowFusion> fusions;
    for (WhisperDecBlock & b : blocks) {
        // The entry holds the address of a field inside the block, so the block list must not be
        // resized while the fusions are in use.
        fusions.push_back({{b.self_q_w, b.self_k_w, b.self_v_w}, &b.self_qkv_w, "qkv"});
    }
    return fusions;
}

// The q and v biases of every fused layer as one table with zeros for k (see self_qkv_b).
vocrit_status stack_self_attention_biases(ggml_backend_t backend, std::vector<WhisperDecBlock> & blocks,
                                          nn::WeightHandles & out) {
    std::vector<nn::RowStack> stacks;
    for (WhisperDecBlock & b : blocks) {
        // A layer whose matrices stayed apart has no fused product to add a table to, so its
        // separate biases remain in use.
        if (b.self_qkv_w == nullptr) continue;
        // Row order must follow the fused matrix: q, k, v. The middle entry has no source tensor
        // and stands for one row of zeros.
        stacks.push_back({{{b.self_q_b, 1}, {nullptr, 1, true}, {b.self_v_b, 1}}, &b.self_qkv_b, "qkv"});
    }
    return nn::stack_rows(backend, stacks, out, k_tag);
}

vocrit_status read_table(const gguf_context * g, const std::string & path, const char * name, size_t n,
                         std::vector<float> & out) {
    const int r = load_common::read_f32_tensor_checked(g, path, name, n, k_tag, out);
    // An absent tensor counts as success here, so VOCRIT_OK does not prove that `out` was filled.
    // The weight lookup later still requires both front-end tensors by name.
    return r > load_common::F32_TENSOR_ABSENT ? VOCRIT_ERR_GGUF_LOAD : VOCRIT_OK;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, WhisperModel & m) {
    m.variant = !loader.variant.empty() ? loader.variant : "whisper";
    m.backend_name.clear();

    vocrit_status st = read_whisper_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    const WhisperHParams & hp = m.hparams;

    st = static_cast<vocrit_status>(m.tok.load(loader.gguf));
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tokenizer load failed (%s)", k_tag, vocrit_status_string(st));
        return st;
    }
    // Set after the tokenizer's load so that this value is the one that stays.
    m.tok.pre = "gpt2";

    std::vector<float> filterbank;
    std::vector<float> window;
    const size_t n_bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
    // One weight per band and bin: 80 bands with a transform size of 400 give 80 * 201 = 16080
    // values.
    st = read_table(loader.gguf, loader.path, "frontend.mel_filterbank", static_cast<size_t>(hp.fe_num_mels) * n_bins,
                    filterbank);
    if (st != VOCRIT_OK) return st;
    st = read_table(loader.gguf, loader.path, "frontend.window", static_cast<size_t>(hp.fe_n_fft), window);
    if (st != VOCRIT_OK) return st;
    st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m.mel);
    if (st != VOCRIT_OK) return st;

    // The first callback fills the decoder blocks and the second reads them to list the fusions,
    // so the list is built on demand rather than passed in ready-made.
    st = nn::load_fused(
        loader.path, m, params, m.plan, &m.weight_ctx, m.weight_buffer, m.fused, k_tag,
        [&](ggml_context * ctx) { return build_whisper_weights(ctx, hp, m.weights); },
        [&] { return self_attention_fusions(m.weights.dec_blocks); });
    if (st != VOCRIT_OK) return st;
    // Must follow the fused load: it picks its layers by self_qkv_w, which is null until then.
    st = stack_self_attention_biases(m.plan.primary, m.weights.dec_blocks, m.stacked);
    if (st != VOCRIT_OK) return st;

    // The family's values go in and the language list is emptied before the file's own keys are
    // read, so that the file's entries come last.
    apply_family_invariants(m);
    m.set_languages({});
    st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    st = read_languages_kv(loader.gguf, m);
    if (st != VOCRIT_OK) return st;

    m.lang_codes.clear();
    m.lang_token_ids.clear();
    // lang_codes may be shorter than languages because empty codes are dropped. With detection on,
    // both lists grow together, so index i means the same language in each; with it off,
    // lang_token_ids stays empty. The code "en" is looked up as "<|en|>", and a code without a
    // token fails the load.
    for (const std::string & code : m.languages) {
        if (code.empty()) continue;
        m.lang_codes.push_back(code);
        if (m.caps.lang_detect) {
            const std::string piece = "<|" + code + "|>";
            const int id = m.tok.find(piece);
            if (id < 0) {
                log_msg(VOCRIT_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                        piece.c_str());
                return VOCRIT_ERR_GGUF_LOAD;
            }
            m.lang_token_ids.push_back(id);
        }
    }
    return check_model_token_ids(m);
}

}  // namespace

// Inside the class, plain `arch` is the inherited member, so the record needs its namespace in
// front.
WhisperModel::WhisperModel() { arch = &whisper::arch; }

// The weight buffers and the fused and stacked handles go before plan.release(), because the plan
// owns the backends they were allocated on. `backend` is only cleared, as this class does not own
// it through that pointer.
WhisperModel::~WhisperModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    fused.free();
    stacked.free();
    plan.release();
    backend = nullptr;
    mel.reset();
}

void apply_family_invariants(vocrit_model & m) {
    m.caps.sample_rate = 16000;
    m.caps.max_timestamps = 2;
    m.caps.lang_detect = true;
    m.caps.translate = true;
    // Or-ed in, so feature bits set earlier survive.
    m.features |= 0x58f;
}

// Id 0 is a valid id; only a negative one means the tokenizer has none.
int32_t end_of_text_id(const WhisperModel & m) { return m.tok.eos_id >= 0 ? m.tok.eos_id : 50257; }

vocrit_status check_model_token_ids(const WhisperModel & m) {
    const int32_t V = m.hparams.dec_vocab_size;
    // A finished row of a batch keeps being fed the end of text.
    vocrit_status st = check_token_in_vocab("end-of-text", end_of_text_id(m), V);
    // Stops at the first id that fails. The fallback end-of-text id is checked as well: a
    // vocabulary of 50257 entries ends at id 50256 and is refused when the tokenizer names no end
    // of text.
    for (size_t i = 0; st == VOCRIT_OK && i < m.lang_token_ids.size(); ++i) {
        st = check_token_in_vocab("language", m.lang_token_ids[i], V);
    }
    return st;
}

vocrit_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend> & mel) {
    MelConfig c = mel_config(hp);
    if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
        log_msg(VOCRIT_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Both accepted names lead to the same normalisation mode in the front-end.
    c.normalize = "per_utterance";
    c.mel_filterbank = std::move(filterbank);
    c.window_values = std::move(window);
    std::string problem;
    // The check runs on the finished configuration before `mel` is touched, so a refused one
    // leaves an existing front-end in place.
    if (check_mel_config(c, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "whisper: unusable Mel front-end: %s", problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    mel.reset();
    mel.emplace(c);
    return VOCRIT_OK;
}

vocrit_status whisper_load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<WhisperModel>(loader, params, out, load_model);
}

vocrit_status whisper_init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    // The local handle owns the session until release() passes it to the caller through *out.
    auto session = new_session<WhisperSession>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    session->flash_attn_enc = true;
    session->flash_attn_dec = true;
    // Runs after the defaults are set, so the environment has the last word on both flags.
    flash::apply_env_overrides(session->flash_attn_enc, session->flash_attn_dec);
    *out = session.release();
    return VOCRIT_OK;
}

// Defined here rather than next to the legacy parser: the core calls it directly, and this
// file is the one the registry always links in.
vocrit_status load_from_bin(const char * path, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_legacy_file(path, params, out);
}

// The initialisers are positional and must keep the order of Arch's fields; a null entry is a hook
// this architecture does not supply. The extern declaration in the header gives this const object
// external linkage, and each WhisperModel keeps its address.
const Arch arch = {
    "whisper",
    &whisper_load,
    &whisper_init_context,
    &whisper_run,
    &whisper_run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    &whisper_accepts_ext_kind,
    &whisper_run_validate,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vocrit::whisper
