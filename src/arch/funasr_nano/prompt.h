// The funasr_nano chat prompt: a system turn, a user turn holding the hotword block, the
// instruction and the audio positions, and the assistant's opening.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "text/prompting.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::funasr_nano {

// Context tokens set aside for the prompt text and the output when hotwords are fitted.
constexpr int32_t k_hotword_reserve = k_prompt_reserve + k_output_reserve;

// Inverse text normalisation: the run's itn choice (1 off, 2 on), else on only for the
// multilingual variant "fun-asr-mlt-nano-2512".
bool resolve_use_itn(const vocrit_model * model, const vocrit_run_params * params);

// The vocabulary terms of the run that fit `budget` tokens, rendered as the hotword block.
vocrit_status fit_hotwords(const Tokenizer & tok, const vocrit_run_params * params, int budget, const char * tag,
                           prompting::FittedPrompt & out);

// Refuses (1, logged) a language code that is not plain text: it joins the user turn, where a
// chat marker would open or close a turn.
vocrit_status check_language(const Tokenizer & tok, const char * language);

// The prompt ids with T_audio placeholders (0) at *audio_offset.
vocrit_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat, const std::string & hotwords,
                                       const char * language, bool use_itn, int32_t T_audio,
                                       std::vector<int32_t> & ids, int32_t & audio_offset);

// Appends the ids of `text`: "<|im_start|>" and "<|im_end|>" become their chat ids, and the
// pieces between them are encoded one by one (no merge across a marker).
vocrit_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                        std::vector<int32_t> & ids);

}  // namespace vocrit::funasr_nano
