/*
 * Encodes text for SentencePiece vocabularies, optionally using only a window of token ids. The
 * text is normalized, spaces become word-start markers, and characters are merged greedily, lowest
 * piece id first, until no neighbouring pair forms a piece in the window. Symbols that still match
 * no piece become the unknown id. Malformed UTF-8 is carried through as opaque symbols instead of
 * raising an error.
 */
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "text/spaces.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit {

namespace {

const char * const k_word_start = "\xE2\x96\x81";  // U+2581, SentencePiece's space

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of a well-formed sequence starting with `lead`, 0 for a byte that cannot start one.
size_t expected_length(uint8_t lead) {
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The code point of a well-formed sequence, or -1 for anything else (wrong length, overlong
// form, value beyond U+10FFFF). Only well-formed text is rewritten; other bytes pass unchanged.
int32_t well_formed_value(const std::string & text, size_t begin, size_t end) {
    const auto lead = static_cast<uint8_t>(text[begin]);
    const size_t len = end - begin;
    if (len != expected_length(lead)) {
        return -1;
    }
    // The mask keeps the payload bits of the lead byte and each later byte adds six. E3 80 80
    // starts as 3 and ends as 0x3000.
    uint32_t value = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = begin + 1; k < end; ++k) {
        value = (value << 6) | (static_cast<uint8_t>(text[k]) & 0x3F);
    }
    static const uint32_t min_value[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length: E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, and F4 90
    // 80 80 gives 0x110000, above the limit.
    if (value < min_value[len] || value > 0x10FFFF) {
        return -1;
    }
    return static_cast<int32_t>(value);
}

// End of the character that starts at `i`: one byte plus every following continuation byte.
size_t character_end(const std::string & text, size_t i) {
    // Surplus continuation bytes are taken in as well, so E2 96 81 81 is one four-byte unit, which
    // well_formed_value rejects for its length.
    size_t j = i + 1;
    while (j < text.size() && is_continuation(static_cast<uint8_t>(text[j]))) {
        ++j;
    }
    return j;
}

std::string normalize(const std::string & text) {
    static const char * const ligatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            out.push_back(b == 0x09 || b == 0x0A || b == 0x0D ? ' ' : static_cast<char>(b));
            ++i;
            continue;
        }
        const size_t end = character_end(text, i);
        const int32_t cpt = well_formed_value(text, i, end);
        if (cpt == 0xA0 || cpt == 0x3000) {
            out.push_back(' ');
        } else if (cpt == 0x2026) {
            out += "...";
        } else if (cpt >= 0xFF01 && cpt <= 0xFF5E) {
            // Fullwidth forms lie 0xFEE0 above ASCII: U+FF21 becomes 0x41, "A".
            out.push_back(static_cast<char>(cpt - 0xFEE0));
        } else if (cpt >= 0xFB00 && cpt <= 0xFB04) {
            out += ligatures[cpt - 0xFB00];
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

}  // namespace

// Candidate ids run from lo up to but not including hi; a negative lo means 0 and a negative hi
// the end of the vocabulary. Text that is empty after normalization succeeds with no ids.
int Tokenizer::encode_sentencepiece_bpe(const std::string & text, std::vector<int> & ids, int lo, int hi,
                                        bool collapse_spaces) const {
    ids.clear();
    if (model != "unigram" && model != "bpe") {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    std::string normalized = normalize(text);
    if (collapse_spaces) {
        normalized = squeeze_spaces(normalized);
    }
    if (normalized.empty()) {
        return VOCRIT_OK;
    }

    const int vocab = static_cast<int>(tokens.size());
    const int first = std::max(lo, 0);
    const int last = hi < 0 ? vocab : std::min(hi, vocab);
    std::unordered_map<std::string, int> range;
    int unk = -1;
    for (int id = first; id < last; ++id) {
        const std::string & piece = tokens[static_cast<size_t>(id)];
        // The first unknown token in the window wins. Unknown and control tokens stay out of the
        // map, so ordinary text cannot spell them.
        if (has_token_type(id, k_type_unknown) || piece == "<unk>") {
            if (unk < 0) {
                unk = id;
            }
            continue;
        }
        if (has_token_type(id, k_type_control) || piece.empty()) {
            continue;
        }
        // emplace keeps the first entry, so duplicate pieces resolve to the lowest id.
        range.emplace(piece, id);
    }
    if (unk < 0) {
        // The vocabulary-wide unknown id may lie outside the window.
        unk = unknown_id;
    }
    if (unk < 0) {
        return VOCRIT_ERR_GGUF_LOAD;
    }

    std::vector<std::string> symbols;
    symbols.reserve(normalized.size() + 1);
    // Text gets a marker in front even without a leading space: "a b" starts as marker, a, marker,
    // b.
    symbols.emplace_back(k_word_start);
    for (size_t i = 0; i < normalized.size();) {
        const size_t end = character_end(normalized, i);
        symbols.push_back(normalized[i] == ' ' ? std::string(k_word_start) : normalized.substr(i, end - i));
        i = end;
    }

    // Greedy by piece id: the pair whose concatenation has the lowest id merges first.
    for (;;) {
        int best_id = -1;
        size_t best = 0;
        // Every pass rescans all pairs, and each merge removes one symbol, so the loop ends. The
        // strict comparison leaves the leftmost pair when ids are equal.
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = range.find(symbols[i] + symbols[i + 1]);
            if (it != range.end() && (best_id < 0 || it->second < best_id)) {
                best_id = it->second;
                best = i;
            }
        }
        if (best_id < 0) {
            break;
        }
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    for (const std::string & s : symbols) {
        const auto it = range.find(s);
        // A piece can carry the unknown id when that id came from unknown_id and lies in the
        // window. Unknowns in a row collapse into one id.
        if (it == range.end() || it->second == unk) {
            if (ids.empty() || ids.back() != unk) {
                ids.push_back(unk);
            }
        } else {
            ids.push_back(it->second);
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
