// A tiny canary or cohere_asr model written at test time: real keys and tensor names, seeded
// weights, a small SentencePiece vocabulary with the prompt's special pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinyEncDec {
    bool cohere = false;  // "cohere_asr" keys and names, else "canary"
    int enc_d = 16;
    int enc_heads = 2;
    int enc_layers = 1;
    int enc_ff = 32;
    int kernel = 3;
    int factor = 8;
    int channels = 4;
    int mels = 128;
    int pos_max = 5000;
    int dec_d = 16;
    int dec_heads = 2;
    int dec_layers = 1;
    int dec_ff = 32;
    int max_pos = 64;
    bool proj = false;  // canary's "enc.proj" (cohere always has its projection)
    std::string prompt_format = "canary";
    bool single_sp = false;
    bool lang_slices = true;  // canary: per-language slices for "en" and "de"
    ggml_type conv_type = GGML_TYPE_F32;
    std::string activation = "relu";
    uint32_t seed = 1;
    std::set<std::string> omitted_tensors;
    std::set<std::string> omitted_keys;  // keys left out of the file
    std::map<std::string, std::vector<float>> values;
    std::function<void(GgufFixture &)> extra_keys;  // called last

    // The vocabulary; ids are the positions.
    static const std::vector<std::string> & pieces();
    static constexpr int k_eos = 1;
    static constexpr int k_sot = 2;
    static constexpr int k_hello = 15;
    static constexpr int k_world = 16;
    static constexpr int k_a = 17;

    // The head bias makes `id` win every step, whatever the audio.
    void force_token(int id);
    // Canary: a decoder that answers "hello" after the five-token "canary" prompt and then
    // ends, whatever the audio.
    void script_hello();

    GgufFixture fixture() const;
    std::string write(const std::string & path) const;
};

}  // namespace vocrit::testing
