// Tokenizer test helpers: a tiny vocabulary written as a GGUF file and loaded back (and the
// shared log collector the tokenizer tests read).
#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/gguf_fixture.h"
#include "support/log_capture.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::testing {

// "\xC4\xA0", the byte-level spelling of a space.
inline const std::string k_g_space = "\xC4\xA0";
// U+2581, SentencePiece's word start.
inline const std::string k_word = "\xE2\x96\x81";

// Writes the fixture, opens it with ggml's reader and returns Tokenizer::load's status.
int load_tokenizer(const GgufFixture & file, Tokenizer & tok);

// The "tokenizer.ggml.*" keys of a vocabulary; pass an empty `pre` to leave the key out.
GgufFixture vocab_file(const std::string & model, const std::vector<std::string> & tokens,
                       const std::vector<std::string> & merges = {}, const std::string & pre = "");

// Loads a vocabulary that the test expects to be valid.
Tokenizer load_vocab(const GgufFixture & file);

}  // namespace vocrit::testing
