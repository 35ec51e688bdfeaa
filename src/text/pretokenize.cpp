/*
 * Decodes a text to code points, scans it left to right for piece ends, then rebuilds each piece
 * as a string. A scanner tries its rules in a fixed order at position p; the first that matches
 * gives the end and p moves there, so reordering the rules changes the cuts. Offsets count code
 * points, not bytes, and assemble must get the same CodePoints the scanner read. Each public
 * function pairs one scanner with the byte-level or the raw output form.
 */
#include "text/pretokenize.h"

#include <cstdint>
#include <optional>

#include "text/byte_map.h"
#include "text/unicode.h"

namespace vocrit {
namespace unicode {

namespace {

constexpr uint32_t k_cr = 0x0D;
constexpr uint32_t k_lf = 0x0A;
constexpr uint32_t k_apostrophe = 0x27;
constexpr uint32_t k_space = 0x20;

// The code points of one text with their flags; every predicate is false outside the text.
class CodePoints {
public:
    explicit CodePoints(const std::string & text) : cpts_(cpts_from_utf8(text)) {
        flags_.reserve(cpts_.size());
        for (uint32_t c : cpts_) {
            flags_.push_back(flags_from_cpt(c));
        }
    }

    size_t size() const { return cpts_.size(); }
    const std::vector<uint32_t> & cpts() const { return cpts_; }
    // Unchecked, unlike the predicates: callers test the range first, or call a predicate that
    // does.
    uint32_t at(size_t i) const { return cpts_[i]; }

    bool has(size_t i, uint16_t bit) const { return i < size() && (flags_[i] & bit) != 0; }
    bool letter(size_t i) const { return has(i, k_flag_letter); }
    bool number(size_t i) const { return has(i, k_flag_number); }
    bool mark(size_t i) const { return has(i, k_flag_mark); }
    bool whitespace(size_t i) const { return has(i, k_flag_whitespace); }
    bool any_flag(size_t i) const { return i < size() && flags_[i] != 0; }
    // A code point flagged only as a mark passes, and so does one with no flags; scanners that
    // must keep the latter out also ask any_flag.
    bool symbol_like(size_t i) const {
        return i < size() &&
               (flags_[i] & (k_flag_whitespace | k_flag_letter | k_flag_number)) == 0;
    }
    bool line_break(size_t i) const { return i < size() && (cpts_[i] == k_cr || cpts_[i] == k_lf); }

private:
    std::vector<uint32_t> cpts_;
    std::vector<uint16_t> flags_;
};

// Exclusive piece ends, strictly increasing and above zero. A piece starts where the one before it
// ended, and assemble relies on that order because it subtracts unsigned offsets.
class Ends {
public:
    void add(size_t end) {
        // A guard only: the scanners always move forward.
        if (ends_.empty() ? end > 0 : end > ends_.back()) {
            ends_.push_back(end);
        }
    }
    const std::vector<size_t> & get() const { return ends_; }

private:
    std::vector<size_t> ends_;
};

// Shared whitespace rule: a run ending in line breaks keeps them; otherwise the last whitespace
// code point before a non-whitespace one is left to lead the next piece.
size_t whitespace_end(const CodePoints & t, size_t p) {
    size_t q = p;
    size_t after_break = 0;
    bool has_break = false;
    while (t.whitespace(q)) {
        if (t.line_break(q)) {
            has_break = true;
            after_break = q + 1;
        }
        ++q;
    }
    const size_t len = q - p;
    // The end is after the last break, even when blanks follow it. For " \n  x" at p = 0 it is 2;
    // the next call sees two spaces and returns 3, leaving one space to lead "x".
    if (has_break) {
        return after_break;
    }
    if (len >= 2 && q < t.size()) {
        return q - 1;
    }
    if (len >= 1) {
        return q;
    }
    // Not whitespace at all: one code point still has to be taken, or the caller's loop would stay
    // at p.
    return p + 1;
}

// 's 't 'm 'd 're 've 'll; `fold` lower-cases the letters first.
std::optional<size_t> contraction_end(const CodePoints & t, size_t p, bool fold) {
    // What follows the suffix is not looked at, so "'same" splits into "'s" and "ame". p must lie
    // inside the text, as at() does not check it.
    if (t.at(p) != k_apostrophe || p + 1 >= t.size()) {
        return std::nullopt;
    }
    auto lower = [&](size_t i) { return fold ? tolower_ascii(t.at(i)) : t.at(i); };
    const uint32_t c1 = lower(p + 1);
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') {
        return p + 2;
    }
    if (p + 2 < t.size()) {
        const uint32_t c2 = lower(p + 2);
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
            return p + 3;
        }
    }
    return std::nullopt;
}

// qwen2, and granite with its two differences (numbers in threes, no line breaks after
// punctuation).
std::vector<size_t> qwen2_offsets(const CodePoints & t, bool granite) {
    Ends ends;
    const size_t n = t.size();
    size_t p = 0;
    while (p < n) {
        const uint32_t c = t.at(p);
        std::optional<size_t> e = contraction_end(t, p, true);
        // A run of letters may take one leading code point that is neither a line break nor a
        // number: " hello" and "(abc" are single pieces. A leading tab is taken too, which the
        // gpt2 scanner does not do.
        if (!e && c != k_cr && c != k_lf && !t.number(p)) {
            if (p + 1 == n) {
                if (t.letter(p)) {
                    e = p + 1;
                }
            } else if (t.letter(p) || t.letter(p + 1)) {
                size_t q = p + 1;
                while (t.letter(q)) {
                    ++q;
                }
                e = q;
            }
        }
        if (!e && t.number(p)) {
            size_t q = p + 1;
            // "12345" becomes "123" and "45" for granite, but five single-number pieces for qwen2.
            if (granite) {
                while (q < p + 3 && t.number(q)) {
                    ++q;
                }
            }
            e = q;
        }
        if (!e) {
            const size_t s = c == k_space ? p + 1 : p;
            // s == n means a single space ends the text. A space before an unflagged code point
            // becomes a piece by itself, since the loop below takes nothing; an unflagged code
            // point at p fails here and falls through to whitespace_end, which takes just it.
            if (s == n || (t.symbol_like(s) && t.any_flag(p))) {
                size_t q = s;
                while (t.symbol_like(q) && t.any_flag(q)) {
                    ++q;
                }
                // For "!!\n\nx" qwen2 ends the piece after both breaks; granite ends it after "!!"
                // and leaves the breaks to whitespace_end.
                if (!granite) {
                    while (t.line_break(q)) {
                        ++q;
                    }
                }
                e = q;
            }
        }
        if (!e) {
            e = whitespace_end(t, p);
        }
        ends.add(*e);
        p = *e;
    }
    return ends.get();
}

// Splits words at ASCII case changes: "helloWorld" gives "hello" and "World". Letters outside
// ASCII and marks count as both upper and lower, which is why the two matchers below can compete
// for the same code points.
std::vector<size_t> tekken_offsets(const CodePoints & t) {
    auto is_ascii_lower = [&](size_t i) { return t.at(i) >= 'a' && t.at(i) <= 'z'; };
    auto is_ascii_upper = [&](size_t i) { return t.at(i) >= 'A' && t.at(i) <= 'Z'; };
    auto upper_or_uncased = [&](size_t i) {
        // letter(i) has to come before is_ascii_lower(i), which reads at(i) without a range check.
        return t.mark(i) || (t.letter(i) && !is_ascii_lower(i));
    };
    auto lower_or_uncased = [&](size_t i) {
        return t.mark(i) || (t.letter(i) && !is_ascii_upper(i));
    };
    // Upper-or-uncased run then a non-empty lower-or-uncased run (which may be the tail of the
    // first run).
    auto match_a = [&](size_t q) -> std::optional<size_t> {
        size_t i = q;
        while (upper_or_uncased(i)) {
            ++i;
        }
        if (lower_or_uncased(i)) {
            while (lower_or_uncased(i)) {
                ++i;
            }
            return i;
        }
        // The first run took everything, so give code points back until the last one kept can also
        // serve as the lower run. "AéB" reaches i = 3, rejects "B" and returns 2, giving "Aé" and
        // then "B"; "HELLO" finds none and is left to match_b.
        for (size_t k = i; k > q; --k) {
            if (lower_or_uncased(k - 1)) {
                return k;
            }
        }
        return std::nullopt;
    };
    // A non-empty upper-or-uncased run then an optional lower-or-uncased run.
    auto match_b = [&](size_t q) -> std::optional<size_t> {
        if (!upper_or_uncased(q)) {
            return std::nullopt;
        }
        size_t i = q;
        while (upper_or_uncased(i)) {
            ++i;
        }
        while (lower_or_uncased(i)) {
            ++i;
        }
        return i;
    };

    Ends ends;
    const size_t n = t.size();
    size_t p = 0;
    while (p < n) {
        const uint32_t c = t.at(p);
        std::optional<size_t> e;
        // Starting at p + 1 takes the code point at p along as a lead, as the space in " Hello".
        // The tries at p are still needed because p may be a mark, which can start a word itself.
        // match_a goes before match_b because match_b would not stop at "Aé" in "AéB".
        if (c != k_cr && c != k_lf && !t.letter(p) && !t.number(p)) {
            e = match_a(p + 1);
            if (!e) e = match_a(p);
            if (!e) e = match_b(p + 1);
            if (!e) e = match_b(p);
        } else {
            e = match_a(p);
            if (!e) e = match_b(p);
        }
        if (!e && t.number(p)) {
            e = p + 1;
        }
        if (!e) {
            std::optional<size_t> s;
            if (c == k_space && t.symbol_like(p + 1)) {
                s = p + 1;
            } else if (t.symbol_like(p)) {
                s = p;
            }
            if (s) {
                size_t q = *s;
                while (t.symbol_like(q)) {
                    ++q;
                }
                // "/" is already part of a symbol run, so naming it here matters after a break:
                // "!\n/x" is cut at 3, after the slash. q < n is tested first because at() is
                // unchecked.
                while (q < n && (t.at(q) == k_cr || t.at(q) == k_lf || t.at(q) == '/')) {
                    ++q;
                }
                e = q;
            }
        }
        if (!e) {
            e = whitespace_end(t, p);
        }
        ends.add(*e);
        p = *e;
    }
    return ends.get();
}

// Cuts the range [start, n). Contractions match in lower case only, and a run of numbers has no
// length limit: "x 2024" gives "x" and " 2024".
std::vector<size_t> gpt2_split_offsets(const CodePoints & t, size_t start, size_t n) {
    Ends ends;
    size_t p = start;
    while (p < n) {
        const uint32_t c = t.at(p);
        std::optional<size_t> e = contraction_end(t, p, false);
        if (!e) {
            const size_t q = c == k_space ? p + 1 : p;
            if (q < n) {
                size_t r = q;
                if (t.letter(q)) {
                    while (r < n && t.letter(r)) ++r;
                    e = r;
                } else if (t.number(q)) {
                    while (r < n && t.number(r)) ++r;
                    e = r;
                } else if (t.symbol_like(q) && t.any_flag(q)) {
                    while (r < n && t.symbol_like(r) && t.any_flag(r)) ++r;
                    e = r;
                }
            }
        }
        if (!e) {
            if (!t.whitespace(p)) {
                e = p + 1;
            } else {
                // Reached for whitespace that could not lead a run. At the end of the text the
                // whole run is one piece; before other text "a   b" adds the ends 2 and 3 and goes
                // on from p = 3, where " b" is matched.
                size_t r = p;
                while (r < n && t.whitespace(r)) {
                    ++r;
                }
                const size_t len = r - p;
                if (r == n || len == 1) {
                    e = r;
                } else {
                    // Each whitespace code point but the last is a piece of its own; the last one
                    // leads the next piece.
                    for (size_t i = p + 1; i < r; ++i) {
                        ends.add(i);
                    }
                    // The ends up to p are already added, so the common add below is skipped. Just
                    // a space can lead the next run; a tab left here has length 1 and becomes its
                    // own piece.
                    p = r - 1;
                    continue;
                }
            }
        }
        ends.add(*e);
        p = *e;
    }
    return ends.get();
}

// Text after the last end would be dropped, so the scanners run until p reaches the end of the
// text.
std::vector<std::string> assemble(const CodePoints & t, const std::vector<size_t> & ends,
                                  bool byte_level) {
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    const ByteMap * map = byte_level ? &byte_map() : nullptr;
    size_t begin = 0;
    for (size_t end : ends) {
        std::string piece;
        piece.reserve(byte_level ? 2 * (end - begin) : end - begin);
        for (size_t i = begin; i < end; ++i) {
            const std::string utf8 = cpt_to_utf8(t.at(i));
            if (map != nullptr) {
                for (char b : utf8) {
                    // The map is applied per UTF-8 byte, so "é" becomes two mapped code points.
                    // The cast keeps bytes from 0x80 up from indexing negatively where char is
                    // signed.
                    piece += map->utf8[static_cast<uint8_t>(b)];
                }
            } else {
                piece += utf8;
            }
        }
        pieces.push_back(std::move(piece));
        begin = end;
    }
    return pieces;
}

}  // namespace

std::vector<std::string> pretokenize_qwen2(const std::string & text) {
    const CodePoints t(text);
    return assemble(t, qwen2_offsets(t, false), true);
}

std::vector<std::string> pretokenize_granite(const std::string & text) {
    const CodePoints t(text);
    return assemble(t, qwen2_offsets(t, true), true);
}

std::vector<std::string> pretokenize_tekken(const std::string & text) {
    const CodePoints t(text);
    return assemble(t, tekken_offsets(t), true);
}

std::vector<std::string> pretokenize_gpt2(const std::string & text) {
    const CodePoints t(text);
    return assemble(t, gpt2_split_offsets(t, 0, t.size()), true);
}

// Cuts exactly where pretokenize_gpt2 does; the pieces stay plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text) {
    const CodePoints t(text);
    return assemble(t, gpt2_split_offsets(t, 0, t.size()), false);
}

}  // namespace unicode
}  // namespace vocrit
