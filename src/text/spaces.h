// Space squeezing shared by SentencePiece normalisation and transcript clean-up.
#pragma once

#include <string>

namespace vocrit {

// Runs of ASCII spaces become one; leading and trailing spaces go. Other whitespace stays.
std::string squeeze_spaces(const std::string & text);

}  // namespace vocrit
