// Tokenizer test helpers: a tiny vocabulary written as a GGUF file and loaded back, and a log
// sink that keeps the lines a test provokes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/gguf_fixture.h"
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

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    std::vector<std::pair<int, std::string>> lines;
};

}  // namespace vocrit::testing
