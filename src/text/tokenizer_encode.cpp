/*
 * Turns text into token ids by pair merging for raw-bytes and byte-level vocabularies.
 * Tokenizer::encode checks that the vocabulary can encode, cuts the text into pieces with the
 * matching pretokenizer and hands them in order to one PieceMerger. The merger splits a piece into
 * symbols, joins neighbours in priority order through a queue, then looks up what is left. Merges
 * never cross a piece boundary. Errors come back as status codes, and ids then keeps what was
 * appended before the failure.
 */
#include <algorithm>
#include <cstring>
#include <queue>

#include "core/base/log.h"
#include "text/pretokenize.h"
#include "text/tokenizer.h"
#include "text/unicode.h"
#include "vocrit.h"

namespace vocrit {

namespace {

// One symbol of the piece being merged; n is 0 once its left neighbour has absorbed it.
struct Symbol {
    // Points into the piece passed to encode() and owns nothing, so the piece must outlive the
    // merging. Neighbouring symbols are contiguous there, which is why a merge only has to
    // lengthen n.
    const char * text;
    size_t n;
    // Neighbours are indices into symbols_, with -1 at either end of the list.
    int32_t prev;
    int32_t next;
};

// A merge candidate. Candidates are never removed when a merge invalidates them: they are
// recognised as stale when popped.
struct Bigram {
    int32_t left;
    int32_t right;
    // The joined text as it was when the pair was queued, kept so that a later change to either
    // symbol can be noticed.
    std::string text;
    // The merge rank for byte-level vocabularies, the id of the joined token for raw bytes.
    int32_t priority;
    size_t size;
};

// Lowest priority first; on a tie the leftmost pair.
struct BigramGreater {
    bool operator()(const Bigram & a, const Bigram & b) const {
        // std::priority_queue puts its largest element on top, so this reversed comparison brings
        // out the smallest priority.
        return a.priority > b.priority || (a.priority == b.priority && a.left > b.left);
    }
};

using BigramQueue = std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater>;

// Merges one piece at a time and is reused across pieces so that the symbol storage is kept. It
// holds the tokenizer by reference, so the tokenizer must outlive it. The symbols form a linked
// list inside a vector: a merge relinks indices and never moves an element.
class PieceMerger {
public:
    explicit PieceMerger(const Tokenizer & tok) : tok_(tok) { symbols_.reserve(64); }

    // Appends the ids of one pre-tokenized piece; returns a vocrit_status.
    int encode(const std::string & piece, std::vector<int> & ids) {
        symbols_.clear();
        queue_ = BigramQueue();
        const bool byte_level = tok_.kind == Tokenizer::k_byte_level;
        size_t pos = 0;
        while (pos < piece.size()) {
            // Byte-level symbols start as whole UTF-8 characters, raw-bytes symbols as single
            // bytes. The clamp stops a truncated last character from reaching past the piece.
            const size_t len =
                byte_level ? std::min(unicode::len_utf8(piece[pos]), piece.size() - pos) : size_t(1);
            const int32_t i = static_cast<int32_t>(symbols_.size());
            symbols_.push_back({piece.data() + pos, len, i - 1, i + 1});
            pos += len;
        }
        if (symbols_.empty()) {
            return VOCRIT_OK;
        }
        symbols_.back().next = -1;
        for (int32_t i = 1; i < static_cast<int32_t>(symbols_.size()); ++i) {
            add_candidate(i - 1, i);
        }

        while (!queue_.empty()) {
            const Bigram b = queue_.top();
            queue_.pop();
            // These references stay valid through the merge because symbols_ does not grow after
            // the split above.
            Symbol & left = symbols_[b.left];
            Symbol & right = symbols_[b.right];
            // With "l", "o", "w" queued as (l,o) and (o,w), merging (l,o) first sets the n of "o"
            // to 0, so (o,w) is dropped here when popped. A symbol that has grown since queueing
            // fails the size test. The memcmp calls rely on that test having passed, since it
            // keeps both reads within b.text.
            if (left.n == 0 || right.n == 0 || left.n + right.n != b.size ||
                std::memcmp(left.text, b.text.data(), left.n) != 0 ||
                std::memcmp(right.text, b.text.data() + left.n, right.n) != 0) {
                continue;
            }
            left.n += right.n;
            right.n = 0;
            left.next = right.next;
            if (right.next >= 0) {
                symbols_[right.next].prev = b.left;
            }
            // The grown symbol forms new pairs with both neighbours; in the example above that is
            // (lo,w). A neighbour of -1 is ignored by add_candidate.
            add_candidate(left.prev, b.left);
            add_candidate(b.left, left.next);
        }

        // Symbol 0 has no left neighbour to absorb it, so it is always the head of the list.
        for (int32_t i = 0; i >= 0; i = symbols_[i].next) {
            const Symbol & s = symbols_[i];
            const std::string text(s.text, s.n);
            const auto it = tok_.token_to_id.find(text);
            if (it != tok_.token_to_id.end()) {
                ids.push_back(it->second);
                continue;
            }
            // A byte-level merge needs only an entry in merges, so its result may have no token of
            // its own and is spelled out in smaller ones.
            const int status = byte_level ? fall_back_to_characters(text, ids) : fall_back_to_bytes(text, ids);
            if (status != VOCRIT_OK) {
                return status;
            }
        }
        return VOCRIT_OK;
    }

private:
    void add_candidate(int32_t left, int32_t right) {
        if (left < 0 || right < 0) {
            return;
        }
        const Symbol & l = symbols_[left];
        const Symbol & r = symbols_[right];
        int32_t priority = 0;
        std::string merged;
        if (tok_.kind == Tokenizer::k_byte_level) {
            std::string key;
            key.reserve(l.n + 1 + r.n);
            // The same separator that load() writes into the keys of merges; the two must stay
            // equal or no pair is found.
            key.append(l.text, l.n).push_back('\x1F');
            key.append(r.text, r.n);
            const auto it = tok_.merges.find(key);
            if (it == tok_.merges.end()) {
                return;
            }
            priority = it->second;
            merged.reserve(l.n + r.n);
            merged.append(l.text, l.n).append(r.text, r.n);
        } else {
            // Without a merge list, a pair may join only if the joined text is itself a token, and
            // the lowest id goes first.
            merged.reserve(l.n + r.n);
            merged.append(l.text, l.n).append(r.text, r.n);
            const auto it = tok_.token_to_id.find(merged);
            if (it == tok_.token_to_id.end()) {
                return;
            }
            priority = it->second;
        }
        // Taken before the push, because merged is moved from in the same expression.
        const size_t size = merged.size();
        queue_.push({left, right, std::move(merged), priority, size});
    }

    int fall_back_to_characters(const std::string & text, std::vector<int> & ids) const {
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t len = std::min(unicode::len_utf8(text[pos]), text.size() - pos);
            const std::string step = text.substr(pos, len);
            const auto it = tok_.token_to_id.find(step);
            if (it == tok_.token_to_id.end()) {
                log_msg(VOCRIT_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", step.c_str());
                return VOCRIT_ERR_GGUF_LOAD;
            }
            ids.push_back(it->second);
            pos += len;
        }
        return VOCRIT_OK;
    }

    // Joined raw-bytes symbols were found in token_to_id before they were queued, so what arrives
    // here is a single byte with no token.
    int fall_back_to_bytes(const std::string & text, std::vector<int> & ids) const {
        for (char c : text) {
            const auto it = tok_.token_to_id.find(std::string(1, c));
            if (it == tok_.token_to_id.end()) {
                log_msg(VOCRIT_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab", static_cast<unsigned>(static_cast<uint8_t>(c)));
                return VOCRIT_ERR_GGUF_LOAD;
            }
            ids.push_back(it->second);
        }
        return VOCRIT_OK;
    }

    const Tokenizer & tok_;
    std::vector<Symbol> symbols_;
    BigramQueue queue_;
};

}  // namespace

int Tokenizer::encode(const std::string & text, std::vector<int> & ids) const {
    ids.clear();
    std::vector<std::string> pieces;
    if (kind == k_raw_bytes) {
        if (tokens.empty()) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (text.empty()) {
            return VOCRIT_OK;
        }
        if (!pre.empty() && pre != "gpt2") {
            log_msg(VOCRIT_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    pre.c_str());
            return VOCRIT_ERR_INVALID_ARG;
        }
        pieces = unicode::pretokenize_gpt2_raw_bytes(text);
    } else {
        // Of the models load() accepts, "unigram" and "bpe" stop here; encode_sentencepiece_bpe
        // serves them.
        if (model != "gpt2") {
            return VOCRIT_ERR_NOT_IMPLEMENTED;
        }
        // Checked before the empty-text return, so a vocabulary that cannot encode reports it even
        // for empty input.
        if (merges.empty()) {
            log_msg(VOCRIT_LOG_ERROR,
                    "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (text.empty()) {
            return VOCRIT_OK;
        }
        if (pre == "gpt2") {
            pieces = unicode::pretokenize_gpt2(text);
        } else if (pre == "granite") {
            pieces = unicode::pretokenize_granite(text);
        } else if (pre == "tekken") {
            pieces = unicode::pretokenize_tekken(text);
        } else {
            // An empty name or "qwen2" takes this path silently; other names are logged and still
            // encoded.
            if (!pre.empty() && pre != "qwen2") {
                log_msg(VOCRIT_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                        pre.c_str());
            }
            pieces = unicode::pretokenize_qwen2(text);
        }
    }

    ids.reserve(2 * pieces.size());
    PieceMerger merger(*this);
    for (const std::string & piece : pieces) {
        const int status = merger.encode(piece, ids);
        if (status != VOCRIT_OK) {
            return status;
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
