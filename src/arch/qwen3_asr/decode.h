// Qwen3-ASR prompting and decoding: the language table and hint, the system context, the chat
// prompt with its audio placeholders, and the result filling shared by single and batch runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "core/session/session.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::qwen3_asr {

struct LanguageName {
    const char * code;
    const char * name;
};

// The 30 languages the model names in its output header, in lookup order.
extern const LanguageName k_qwen3_asr_language_names[30];

// Tokens of the fixed chat scaffolding around the system context, audio and hint.
constexpr int k_fixed_prompt_tokens = 15;
// Generation reserve: a prompt must leave this many positions free.
constexpr int k_generation_reserve = 256;

// The hint tokens of a language code: "language <Name>" then "<asr_text>". 10 for a code
// outside the table, 4 when the tokenizer cannot encode or lacks "<asr_text>".
vocrit_status encode_language_prefix(const Tokenizer & tok, const char * language, std::vector<int> & out);

// Vocabulary terms (joined by spaces) and then the context prompt, fitted to `budget` tokens.
vocrit_status encode_system_context(const Tokenizer & tok, const vocrit_run_params * params, int budget,
                                    std::vector<int> & out);

// The chat prompt; audio_positions receives the placeholder positions (prefix_len onwards).
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & chat, int T_enc,
                         const std::vector<int> & system, const std::vector<int> * hint, std::vector<int> & out,
                         std::vector<int64_t> & audio_positions);

using audio_lm::usable_ctx;

// The generation budget for T_enc audio tokens and a prompt of T_prompt in an n_ctx context.
int generation_budget(const QwenAsrModel & m, int T_enc, int T_prompt, int n_ctx);

// One clip's result from its generated tokens (a trailing end token is dropped).
vocrit_session::ResultSet finalize_utterance(const QwenAsrModel & m, std::vector<int> tokens, bool hint,
                                             int n_samples);

}  // namespace vocrit::qwen3_asr
