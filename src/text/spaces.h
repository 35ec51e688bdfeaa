// Space squeezing shared by SentencePiece normalisation and transcript clean-up, and the trim
// of the blanks around a text.
#pragma once

#include <string>

namespace vocrit {

// Runs of ASCII spaces become one; leading and trailing spaces go. Other whitespace stays.
std::string squeeze_spaces(const std::string & text);

// The text without its leading and trailing ASCII blanks (space, tab, CR, LF); other
// whitespace stays.
std::string trimmed(const std::string & text);

}  // namespace vocrit
