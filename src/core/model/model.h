// The model base class: every architecture's model derives from it and is created by its
// record's load hook (or by a legacy-file loader).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "vocrit.h"

namespace vocrit {
struct Arch;
class Tokenizer;
}  // namespace vocrit

struct vocrit_model {
    vocrit_model();
    virtual ~vocrit_model();
    // The model's vocabulary, or null for models that produce no text.
    virtual const vocrit::Tokenizer * tokenizer() const;

    vocrit_model(const vocrit_model &) = delete;
    vocrit_model & operator=(const vocrit_model &) = delete;

    const vocrit::Arch * arch = nullptr;
    uint32_t roles = 0;                       // vocrit_role bits
    std::string variant;                      // "stt.variant", or set by a legacy loader
    std::map<std::string, std::string> meta;  // every string-typed key of the model file
    std::string backend_name;                 // primary compute backend, from the backend plan
    ggml_backend_t backend = nullptr;         // primary ggml backend (owned by the architecture)
    vocrit_capabilities caps{};               // struct_size unused; language pointers point below
    uint64_t features = 0;

    // Context limits of architectures with a token context.
    bool has_token_ctx = false;
    bool fixed_audio_limit = false;  // the audio limit is caps.max_audio_ms, not derived
    int32_t max_ctx = 0;
    int32_t prompt_reserve = 0;
    int32_t output_reserve = 0;
    double ms_per_token = 0.0;
    int64_t kv_elems_per_token = 0;

    int64_t load_us = 0;

    std::vector<std::string> languages;
    std::vector<const char *> language_ptrs;
    std::vector<std::string> target_languages;
    std::vector<const char *> target_ptrs;
    std::vector<std::string> translation_pairs;  // "src>tgt"

    // Take the list and publish it through caps (count and pointer array, null when empty).
    void set_languages(std::vector<std::string> codes);
    void set_translate_target_languages(std::vector<std::string> codes);
    void set_translation_pairs(std::vector<std::string> pairs);
    // True when no pairs are stored; otherwise exactly when "src>tgt" is a stored pair.
    bool allows_translation_pair(const char * src, const char * tgt) const;
};
