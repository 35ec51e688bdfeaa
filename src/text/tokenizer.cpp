/*
 * Holds the vocabulary's tables and answers lookups in both directions. Installing a decode-only
 * list replaces the tokens, rebuilds the text-to-id map and clears what belonged to an earlier
 * vocabulary. The id queries accept out-of-range ids and answer with an empty text or false.
 */
#include "text/tokenizer.h"

namespace vocrit {

void Tokenizer::rebuild_token_to_id() {
    token_to_id.clear();
    // Special pieces go too, so they have to be added after the vocabulary is installed.
    special_pieces.clear();
    token_to_id.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        token_to_id.emplace(tokens[i], static_cast<int32_t>(i));  // a repeated text keeps its first id
    }
}

int Tokenizer::install_decode_only(std::vector<std::string> & pieces, const DecodeOnlySpecials & specials,
                                   VocabKind as_kind) {
    // Tested before anything is touched, so a refused list leaves the old vocabulary whole.
    if (pieces.empty()) {
        return 1;
    }
    tokens = std::move(pieces);
    rebuild_token_to_id();
    kind = as_kind;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merges.clear();
    unknown_id = specials.unknown;
    bos_id = specials.bos;
    eos_id = specials.eos;
    blank_id = specials.blank;
    return 0;
}

int Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> pieces, const DecodeOnlySpecials & specials) {
    return install_decode_only(pieces, specials, k_raw_bytes);
}

int Tokenizer::load_decode_only_gpt2(std::vector<std::string> pieces, const DecodeOnlySpecials & specials) {
    return install_decode_only(pieces, specials, k_byte_level);
}

const std::string & Tokenizer::token(int id) const {
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) {
        return empty;
    }
    return tokens[static_cast<size_t>(id)];
}

bool Tokenizer::has_token_type(int id, int type) const {
    if (token_types.empty() || id < 0 || static_cast<size_t>(id) >= token_types.size()) {
        return false;
    }
    return token_types[static_cast<size_t>(id)] == type;
}

bool Tokenizer::is_control(int id) const { return has_token_type(id, k_type_control); }

bool Tokenizer::is_unknown(int id) const { return has_token_type(id, k_type_unknown); }

bool Tokenizer::is_strippable_special(int id) const {
    // Must come first: an unset unknown_id is -1 and would match id -1 below.
    if (id < 0) {
        return false;
    }
    if (is_unknown(id) || is_control(id) || id == unknown_id) {
        return true;
    }
    // Catches the unknown piece by its text when neither types nor unknown_id mark it.
    return token(id) == "<unk>";
}

int Tokenizer::find(const std::string & piece) const {
    auto it = token_to_id.find(piece);
    if (it != token_to_id.end()) {
        return it->second;
    }
    it = special_pieces.find(piece);
    return it != special_pieces.end() ? it->second : -1;
}

void Tokenizer::add_special_piece(const std::string & piece, int id) {
    // A later id replaces an earlier one, but find still prefers a vocabulary entry with the same
    // text.
    special_pieces[piece] = id;
}

bool Tokenizer::has_encoder() const {
    // A decode-only gpt2 vocabulary fails here, since installing it clears model and merges; a
    // raw-bytes one passes.
    return (model == "gpt2" && !merges.empty()) || (kind == k_raw_bytes && !tokens.empty());
}

}  // namespace vocrit
