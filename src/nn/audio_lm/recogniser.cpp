/*
 * Holds the parts of a recogniser that do not depend on its architecture: teardown of model and
 * session, tokenizer checks at load, context limits, cache preparation, prompt upload and the
 * final result. A run sizes its context with usable_ctx, readies the cache, allocates the prefill
 * graph, uploads the prompt and, once decoding is done, turns tokens into text and session flags
 * into a status. Failures are logged under the caller's tag and returned as a status.
 */
#include "core/exec/memory_guard.h"
#include "nn/audio_lm/recogniser.h"

#include "core/base/log.h"
#include "core/session/whole_clip_result.h"

namespace vocrit::audio_lm {

LmModel::~LmModel() {
    // Weights and the tensors derived from them go before the plan, because they were placed on
    // the backends it holds. The base destructor runs after this body and finds backend already
    // null.
    release_tensors(weight_ctx, weight_buffer);
    decoder_extras.free();
    plan.release();
    backend = nullptr;
}

// The scheduler runs on the session's own backend: it goes first.
LmSession::~LmSession() {
    release_scratch();
    // The single-sequence cache is allocated on the session's cpu backend, so it must be freed
    // while that backend still exists.
    kv.free();
    kv_batched.free();
    cpu.release();
}

vocrit_status take_tokenizer_ids(const Tokenizer & tok, DecoderHParams & hp, const char * tag) {
    // Both ids are stored before the checks, so a failed call still changes the record.
    // dec_vocab_size must have been read by then. A missing begin id is accepted; only the end id
    // is required, as it is what ends an answer.
    hp.bos_token_id = tok.bos_id;
    hp.eos_token_id = tok.eos_id;
    if ((int64_t) tok.tokens.size() != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", tag, (int) tok.tokens.size(),
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.eos_token_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: GGUF tokenizer has no eos_token_id", tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

vocrit_status find_pieces(const Tokenizer & tok, std::initializer_list<std::pair<const char *, int32_t *>> pieces,
                          const char * what, const char * tag) {
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        // The search stops at the first missing piece: ids before it are already written, its own
        // slot holds the negative result, and those after it are untouched.
        if (*id < 0) {
            log_msg(VOCRIT_LOG_ERROR, "%s: %s \"%s\" not in tokenizer", tag, what, piece);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    return VOCRIT_OK;
}

vocrit_status find_chat_tokens(const Tokenizer & tok, ChatTokens & chat, const char * tag) {
    return find_pieces(tok,
                       {{"<|im_start|>", &chat.im_start},
                        {"<|im_end|>", &chat.im_end},
                        {"\xC4\x8A", &chat.newline},
                        {"system", &chat.system},
                        {"user", &chat.user},
                        {"assistant", &chat.assistant}},
                       "chat-template piece", tag);
}

void set_token_ctx(vocrit_model & m, const DecoderHParams & hp, int32_t prompt_reserve, int32_t output_reserve,
                   double ms_per_token) {
    m.has_token_ctx = true;
    m.max_ctx = hp.dec_max_position_embeddings;
    m.prompt_reserve = prompt_reserve;
    m.output_reserve = output_reserve;
    m.ms_per_token = ms_per_token;
    // The final 2 counts keys and values. With 8 KV heads of 128 over 28 layers that is 8 * 128 *
    // 28 * 2 = 57,344 elements per token, or 114,688 bytes in F16 and twice that in F32. The cast
    // keeps the whole product in 64 bits.
    m.kv_elems_per_token = (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers * 2;
}

int usable_ctx(const vocrit_session & s, const DecoderHParams & hp) {
    // A session can only lower the limit. With 4096 positions, n_ctx = 1024 gives 1024, while 0
    // and 8192 both give 4096.
    if (s.n_ctx > 0 && s.n_ctx < hp.dec_max_position_embeddings) return s.n_ctx;
    return hp.dec_max_position_embeddings;
}

ggml_type kv_type(const vocrit_session & s) { return s.kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

vocrit_status prepare_run_kv(LmSession & s, const DecoderHParams & hp, int cap, const char * tag) {
    return causal_lm::prepare_run_kv(s.kv, s.cpu.get(), cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                     kv_type(s), tag);
}

vocrit_status refuse_too_long(const char * tag, int T_audio, int T_prompt, int n_ctx, int reserve) {
    // T_prompt includes the audio rows, hence the subtraction. For T_prompt = 4000, T_audio = 3900
    // and reserve = 256 the message reads 3900 audio + 100 prompt, need 4256. The length test
    // itself belongs to the caller.
    log_msg(VOCRIT_LOG_ERROR,
            "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
            "context (need %d). Shorten the audio (see vocrit_capabilities.max_audio_ms) or split it into segments.",
            tag, T_audio, T_prompt - T_audio, n_ctx, T_prompt + reserve);
    return VOCRIT_ERR_AUDIO_TOO_LONG;
}

void log_too_long_in_batch(const char * tag, int i, int T_audio, int T_prompt, int n_ctx, int reserve) {
    // Nothing is returned, so the clip's status is left to the caller.
    log_msg(VOCRIT_LOG_ERROR,
            "%s run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for output "
            "within the %d-token context (need %d). Shorten the audio (see vocrit_capabilities.max_audio_ms) or "
            "split it.",
            tag, i, T_audio, T_prompt - T_audio, n_ctx, T_prompt + reserve);
}

vocrit_status alloc_prefill(LmSession & s, ggml_cgraph * graph, int T_prompt, const char * tag) {
    // The scheduler must let go of its previous graph before it can allocate another. Input
    // tensors get their memory from this allocation, so upload_prompt has to come after it.
    ggml_backend_sched_reset(s.sched);
    if (vocrit::alloc_graph(s.sched, graph)) return VOCRIT_OK;
    log_msg(VOCRIT_LOG_ERROR,
            "%s run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
            "vocrit_session_params.n_ctx or shorten the audio.",
            tag, T_prompt);
    return VOCRIT_ERR_OUT_OF_MEMORY;
}

void upload_prompt(ggml_tensor * ids, ggml_tensor * positions, ggml_tensor * mask, const std::vector<int32_t> & prompt) {
    const int T = (int) prompt.size();
    // Sizes come from the prompt, not the tensors, so its length must be the T_prompt the graph
    // was built with. Each set copies before returning, which is why local vectors will do.
    ggml_backend_tensor_set(ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    std::vector<int32_t> rows((size_t) T);
    for (int i = 0; i < T; ++i) rows[(size_t) i] = i;
    ggml_backend_tensor_set(positions, rows.data(), 0, rows.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> cmask = qwen_decoder::causal_mask(T);
    ggml_backend_tensor_set(mask, cmask.data(), 0, cmask.size() * sizeof(ggml_fp16_t));
}

vocrit_status session_kv_failed(const char * tag) {
    log_msg(VOCRIT_LOG_ERROR, "%s init_context: KV cache allocation failed", tag);
    return VOCRIT_ERR_OUT_OF_MEMORY;
}

vocrit_session::ResultSet whole_clip_result(const Tokenizer & tok, std::vector<int> tokens, int32_t eos_id,
                                            int64_t n_samples, int sample_rate) {
    vocrit_session::ResultSet r;
    // A run stopped by its budget may have no end id, so the last token is tested first. Just one
    // is dropped, and from this function's own copy of the list.
    if (!tokens.empty() && tokens.back() == eos_id) tokens.pop_back();
    const std::string text = tok.decode(tokens.data(), (int) tokens.size());
    r.raw_text = text;
    set_whole_clip_text(r, text, n_samples, sample_rate);
    return r;
}

vocrit_status finished_status(const vocrit_session & s) {
    // Repetition is tested first because the greedy run marks such a session as truncated too; the
    // other way round it would be reported as plain truncation.
    if (s.stopped_by_repetition) return VOCRIT_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VOCRIT_ERR_OUTPUT_TRUNCATED;
    return VOCRIT_OK;
}

}  // namespace vocrit::audio_lm
