// The pre-tokenizers: cut a text into the pieces that BPE merges never cross.
// Each is a hand-written scanner over code points and their category flags. All but the raw
// form return the pieces in the byte-level form (each byte as its GPT-2 code point).
// Malformed UTF-8 throws std::invalid_argument.
#pragma once

#include <string>
#include <vector>

namespace vocrit {
namespace unicode {

std::vector<std::string> pretokenize_qwen2(const std::string & text);
std::vector<std::string> pretokenize_granite(const std::string & text);
std::vector<std::string> pretokenize_tekken(const std::string & text);
std::vector<std::string> pretokenize_gpt2(const std::string & text);
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text);

}  // namespace unicode
}  // namespace vocrit
