/*
 * Builds a vocabulary as a GGUF fixture, writes it to a temporary directory and loads it through
 * ggml's reader, so the tests exercise file parsing as well as the key checks.
 */
#include "tokenizer_files.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "gguf.h"

namespace vocrit::testing {

int load_tokenizer(const GgufFixture & file, Tokenizer & tok) {
    TempDir dir;
    const std::string path = file.write(dir.file("vocab.gguf"));
    gguf_init_params params{};
    // Only the metadata is wanted: no tensor data is allocated and no ggml context is created.
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
    if (ctx == nullptr) {
        throw std::runtime_error("fixture did not read back: " + path);
    }
    const int status = tok.load(ctx);
    gguf_free(ctx);
    return status;
}

GgufFixture vocab_file(const std::string & model, const std::vector<std::string> & tokens,
                       const std::vector<std::string> & merges, const std::string & pre) {
    GgufFixture f;
    f.str("tokenizer.ggml.model", model).strs("tokenizer.ggml.tokens", tokens);
    if (!merges.empty()) {
        f.strs("tokenizer.ggml.merges", merges);
    }
    if (!pre.empty()) {
        f.str("tokenizer.ggml.pre", pre);
    }
    return f;
}

Tokenizer load_vocab(const GgufFixture & file) {
    Tokenizer tok;
    const int status = load_tokenizer(file, tok);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the test
    // goes on with the failure recorded.
    EXPECT_EQ(status, 0) << "vocabulary fixture did not load";
    return tok;
}

}  // namespace vocrit::testing
