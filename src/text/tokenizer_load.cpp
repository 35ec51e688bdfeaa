/*
 * Fills a Tokenizer from GGUF metadata. The model name comes first because it fixes the kind, then
 * the token list, against whose length the optional scores and token types are checked, then
 * merges and special ids. A missing optional key falls back to a default, while a key of the wrong
 * type fails the load. Fields are written as they are read, so after a failure the object is
 * partly filled.
 */
#include <cstring>

#include "core/model/loader_kv.h"
#include "core/base/log.h"
#include "gguf.h"
#include "text/tokenizer.h"

namespace vocrit {

namespace {

// "tokenizer.ggml.scores" is the one float array the engine reads; checked before ggml's getter,
// which aborts on a type mismatch.
KvResult read_float32_array(const gguf_context * ctx, const char * key, std::vector<float> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        return KvResult::absent;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_FLOAT32) {
        return KvResult::wrong_type;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array is a successful read that leaves out empty, and its data pointer is not
    // requested.
    const void * data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
    if (n > 0 && data == nullptr) {
        return KvResult::wrong_type;
    }
    out.resize(n);
    if (n > 0) {
        std::memcpy(out.data(), data, n * sizeof(float));
    }
    return KvResult::read;
}

}  // namespace

int Tokenizer::load(const gguf_context * ctx) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }

    if (read_string_kv(ctx, "tokenizer.ggml.model", model) != KvResult::read) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The kind chosen here drives decode() and the merging in encode(). Model names outside this
    // list are refused before the vocabulary is read.
    if (model == "gpt2") {
        kind = k_byte_level;
    } else if (model == "char") {
        kind = k_raw_bytes;
    } else if (model == "unigram" || model == "bpe") {
        kind = k_sentencepiece;
    } else {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }

    pre.clear();
    switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre)) {
        case KvResult::absent:
            pre = "qwen2";
            break;
        case KvResult::wrong_type:
            return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::read:
            break;
    }

    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", tokens) != KvResult::read || tokens.empty()) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The reverse map is built from tokens, so it has to follow their reading; encode() finds its
    // ids through it.
    rebuild_token_to_id();

    switch (read_float32_array(ctx, "tokenizer.ggml.scores", scores)) {
        case KvResult::absent:
            // Drops values left by an earlier load, which would belong to another vocabulary.
            scores.clear();
            break;
        case KvResult::wrong_type:
            return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::read:
            // Scores run parallel to tokens, one per id, so a different length cannot be matched
            // up. The token types below follow the same rule.
            if (scores.size() != tokens.size()) {
                return VOCRIT_ERR_GGUF_LOAD;
            }
            break;
    }

    switch (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types)) {
        case KvResult::absent:
            token_types.clear();
            break;
        case KvResult::wrong_type:
            return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::read:
            if (token_types.size() != tokens.size()) {
                return VOCRIT_ERR_GGUF_LOAD;
            }
            break;
    }

    merges.clear();
    std::vector<std::string> merge_texts;
    switch (read_string_array_kv(ctx, "tokenizer.ggml.merges", merge_texts)) {
        case KvResult::absent:
            break;
        case KvResult::wrong_type:
            return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::read:
            merges.reserve(merge_texts.size());
            for (size_t j = 0; j < merge_texts.size(); ++j) {
                std::string & m = merge_texts[j];
                // The left part is never empty, so a piece that starts with a space still splits
                // at the space after it.
                const size_t space = m.find(' ', 1);
                if (space == std::string::npos) {
                    log_msg(VOCRIT_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                            m.c_str());
                    return VOCRIT_ERR_GGUF_LOAD;
                }
                // PieceMerger looks pairs up under this key form. "l o" at index 7 becomes the key
                // l, 0x1F, o with rank 7, and a lower rank merges earlier. The separator keeps
                // "a"+"bc" apart from "ab"+"c".
                m[space] = '\x1F';
                // emplace keeps the existing entry, so a repeated merge retains its first, lowest
                // rank.
                merges.emplace(std::move(m), static_cast<int32_t>(j));
            }
            break;
    }

    const std::pair<const char *, int32_t *> ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    for (const auto & [key, field] : ids) {
        // read_token_id_kv fills a local first, so the field changes only on a successful read and
        // otherwise keeps the value it had.
        int value = 0;
        switch (read_token_id_kv(ctx, key, value)) {
            case KvResult::absent:
                break;
            case KvResult::wrong_type:
                return VOCRIT_ERR_GGUF_LOAD;
            case KvResult::read:
                *field = value;
                break;
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
