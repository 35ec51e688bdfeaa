/*
 * Turns token ids back into text by looking each id up in the vocabulary and appending the bytes
 * its piece stands for. The tokenizer's kind decides how a piece is read: copied as it is, mapped
 * back through the byte table, or unescaped. Output is built byte by byte without UTF-8
 * validation, so a character split over several ids is whole only when they are decoded together.
 */
#include <algorithm>

#include "text/tokenizer.h"
#include "text/unicode.h"

namespace vocrit {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Byte-level pieces spell each byte as one GPT-2 code point; anything outside the map (special
// pieces written with other characters) passes through as it is.
void append_byte_level(const std::string & piece, std::string & out) {
    size_t pos = 0;
    while (pos < piece.size()) {
        // A lead byte can promise more bytes than the piece has left; the clamp keeps the step
        // inside the piece, and the cut sequence is then copied as text.
        const size_t len = std::min(unicode::len_utf8(piece[pos]), piece.size() - pos);
        const std::string step = piece.substr(pos, len);
        const int byte = unicode::unicode_to_byte(step);
        if (byte >= 0) {
            out.push_back(static_cast<char>(byte));
        } else {
            out += step;
        }
        pos += len;
    }
}

// SentencePiece: "<0xHH>" is one raw byte; U+2581 stands for a space.
void append_sentencepiece(const std::string & piece, std::string & out) {
    // "<0x0A>" gives hi 0 and lo 10, so one newline byte. With a non-hex digit the piece falls
    // through and is copied literally.
    if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece[5] == '>') {
        const int hi = hex_digit(piece[3]);
        const int lo = hex_digit(piece[4]);
        if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            return;
        }
    }
    for (size_t i = 0; i < piece.size(); ++i) {
        if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
            out.push_back(' ');
            // The loop's own ++i steps over the third byte of the marker.
            i += 2;
        } else {
            out.push_back(piece[i]);
        }
    }
}

}  // namespace

std::string Tokenizer::decode(const int * ids, int n) const {
    std::string out;
    if (ids == nullptr || n <= 0) {
        return out;
    }
    out.reserve(static_cast<size_t>(n) * (kind == k_sentencepiece ? 4 : 2));
    for (int i = 0; i < n; ++i) {
        const int id = ids[i];
        // An id outside the vocabulary adds nothing and does not stop the decoding.
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) {
            continue;
        }
        const std::string & piece = tokens[static_cast<size_t>(id)];
        switch (kind) {
            case k_raw_bytes:
                out += piece;
                break;
            case k_byte_level:
                append_byte_level(piece, out);
                break;
            case k_sentencepiece:
                append_sentencepiece(piece, out);
                break;
        }
    }
    return out;
}

}  // namespace vocrit
