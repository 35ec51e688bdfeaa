// The engine's text vocabulary: loaded from the "tokenizer.ggml.*" keys of a model file (or
// installed decode-only for legacy models), it turns ids into text and text into ids.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace vocrit {

class Tokenizer {
public:
    enum VocabKind : int32_t {
        k_sentencepiece = 0,  // "unigram" or "bpe" pieces
        k_byte_level = 1,     // "gpt2": GPT-2 byte-level BPE
        k_raw_bytes = 2,      // "char", or a raw-bytes decode-only vocabulary
    };

    // Copied over unknown_id, bos_id, eos_id and blank_id by the decode-only installers.
    struct DecodeOnlySpecials {
        int32_t unknown = -1;
        int32_t bos = -1;
        int32_t eos = -1;
        int32_t blank = -1;
    };

    // GGUF token types the engine interprets (others are carried along).
    static constexpr int32_t k_type_unknown = 2;
    static constexpr int32_t k_type_control = 3;

    std::string model;
    std::string pre;
    VocabKind kind = k_sentencepiece;
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> token_to_id;     // lowest id for a repeated text
    std::unordered_map<std::string, int32_t> special_pieces;  // add_special_piece
    std::unordered_map<std::string, int32_t> merges;          // "left\x1Fright" -> priority
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    // Returns a vocrit_status: 0, 1 (null ctx), 2 (unsupported model) or 4 (malformed keys).
    int load(const gguf_context * ctx);
    // 1 for an empty list (nothing changes), else 0.
    int load_decode_only_raw_bytes(std::vector<std::string> pieces, const DecodeOnlySpecials & specials);
    int load_decode_only_gpt2(std::vector<std::string> pieces, const DecodeOnlySpecials & specials);

    // The piece text, or a shared empty string for an id outside the vocabulary.
    const std::string & token(int id) const;
    bool has_token_type(int id, int type) const;
    bool is_control(int id) const;
    bool is_unknown(int id) const;
    // Special tokens that transcripts leave out.
    bool is_strippable_special(int id) const;
    // Vocabulary first, then the special pieces; -1 when neither knows the text.
    int find(const std::string & piece) const;
    void add_special_piece(const std::string & piece, int id);
    // Whether `encode` can serve this vocabulary.
    bool has_encoder() const;

    // Ids outside the vocabulary are skipped; control pieces are decoded like any other.
    std::string decode(const int * ids, int n) const;

    // Byte-level BPE and raw-byte encoding; returns a vocrit_status.
    int encode(const std::string & text, std::vector<int> & ids) const;

    // SentencePiece encoding restricted to the ids [max(lo, 0), hi) (hi < 0: the whole
    // vocabulary); returns a vocrit_status.
    int encode_sentencepiece_bpe(const std::string & text, std::vector<int> & ids, int lo, int hi,
                                 bool collapse_spaces) const;

private:
    void rebuild_token_to_id();
    int install_decode_only(std::vector<std::string> & pieces, const DecodeOnlySpecials & specials,
                            VocabKind as_kind);
};

}  // namespace vocrit
