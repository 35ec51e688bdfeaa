/*
 * Turns run options into the token ids of a chat prompt: a system turn, then a user turn with
 * hotwords, the transcription instruction and a gap for the audio, then the opening of the
 * assistant turn. The hotword text is fitted and the language checked first, since the prompt
 * builder inserts both as they come.
 */
#include "arch/funasr_nano/prompt.h"

#include <cstring>

#include "core/base/log.h"

namespace vocrit::funasr_nano {
namespace {

constexpr const char * k_im_start = "<|im_start|>";
constexpr const char * k_im_end = "<|im_end|>";

// Built once on first use and shared afterwards. Terms "a" and "b" end the text with "[a, b]" and
// a newline.
const prompting::TermsFormat & hotword_format() {
    static const prompting::TermsFormat f{
        "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[",
        ", ", "]\n"};
    return f;
}

}  // namespace

// An itn of 1 forces it off and 2 forces it on; other values, like null params, fall through to a
// default that depends on the model variant.
bool resolve_use_itn(const vocrit_model * model, const vocrit_run_params * params) {
    if (params != nullptr) {
        if (params->itn == 1) return false;
        if (params->itn == 2) return true;
    }
    return model != nullptr && model->variant == "fun-asr-mlt-nano-2512";
}

vocrit_status fit_hotwords(const Tokenizer & tok, const vocrit_run_params * params, int budget, const char * tag,
                           prompting::FittedPrompt & out) {
    // Clears results of an earlier call before fitting starts.
    out = prompting::FittedPrompt{};
    const std::vector<std::string> terms = prompting::terms(params);
    return static_cast<vocrit_status>(
        prompting::fit_terms_and_context(tok, terms, hotword_format(), "", budget, tag, out));
}

// Null or empty means no language was named. A chat marker is refused because
// encode_with_chat_specials would turn it into a control id and end the user turn early.
vocrit_status check_language(const Tokenizer & tok, const char * language) {
    if (language == nullptr || language[0] == '\0') return VOCRIT_OK;
    if (std::strstr(language, k_im_start) != nullptr || std::strstr(language, k_im_end) != nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: language holds a chat control token");
        return VOCRIT_ERR_INVALID_ARG;
    }
    return static_cast<vocrit_status>(prompting::check_plain_text(tok, language, "language"));
}

// Appends to ids without clearing, which lets the prompt be built in two calls. Markers become
// their ids directly and the text between them is tokenised separately.
vocrit_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                        std::vector<int32_t> & ids) {
    const size_t start_len = std::strlen(k_im_start), end_len = std::strlen(k_im_end);
    std::vector<int> piece;
    auto encode = [&](const std::string & s) -> vocrit_status {
        if (s.empty()) return VOCRIT_OK;
        const int st = tok.encode(s, piece);
        if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
        ids.insert(ids.end(), piece.begin(), piece.end());
        return VOCRIT_OK;
    };
    size_t at = 0;
    while (at <= text.size()) {
        const size_t s = text.find(k_im_start, at);
        const size_t e = text.find(k_im_end, at);
        if (s == std::string::npos && e == std::string::npos) {
            return encode(text.substr(at));
        }
        // Takes whichever marker comes first; a missing one is npos and must not win.
        const bool is_start = e == std::string::npos || (s != std::string::npos && s < e);
        const size_t mark = is_start ? s : e;
        const vocrit_status st = encode(text.substr(at, mark - at));
        if (st != VOCRIT_OK) return st;
        ids.push_back(is_start ? chat.im_start : chat.im_end);
        at = mark + (is_start ? start_len : end_len);
    }
    return VOCRIT_OK;
}

vocrit_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat, const std::string & hotwords,
                                       const char * language, bool use_itn, int32_t T_audio,
                                       std::vector<int32_t> & ids, int32_t & audio_offset) {
    ids.clear();
    audio_offset = 0;
    std::string user = hotwords;
    if (language != nullptr && language[0] != '\0') {
        user += "语音转写成";
        user += language;
    } else {
        user += "语音转写";
    }
    // With language "中文" and itn off the instruction reads "语音转写成中文，不进行文本规整：".
    if (!use_itn) user += "，不进行文本规整";
    user += "：";
    const std::string head =
        "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + user;
    vocrit_status st = encode_with_chat_specials(tok, chat, head, ids);
    if (st != VOCRIT_OK) return st;
    // Taken after the head is encoded, so it indexes the first audio position. The zeros that
    // follow are placeholders holding room for T_audio rows.
    audio_offset = (int32_t) ids.size();
    ids.insert(ids.end(), (size_t) (T_audio > 0 ? T_audio : 0), 0);
    return encode_with_chat_specials(tok, chat, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

}  // namespace vocrit::funasr_nano
