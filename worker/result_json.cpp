/*
 * Builds the JSON line for one finished request from the frame and the engine session: the
 * request's own figures, the full text, then the words with their times. Engine strings go through
 * boundedString and jsonQuoted, so text that is too long or badly encoded throws, and the caller
 * gets no partial line.
 */
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "protocol.h"

namespace vocrit_worker {

std::string resultJSON(const Frame & frame, vocrit_session * session, double recognition_ms) {
    std::ostringstream out;
    // Another global locale could write a decimal comma or group digits, which would break the
    // JSON numbers.
    out.imbue(std::locale::classic());
    out.precision(12);

    const int kind = vocrit_returned_timestamp_kind(session);
    int n = 0;
    if (kind == VOCRIT_TIMESTAMPS_WORD || kind == VOCRIT_TIMESTAMPS_TOKEN) {
        n = vocrit_n_words(session);
        if (n > k_max_words) {
            throw std::runtime_error("sdk_too_many_words");
        }
        if (n < 0) {
            n = 0;
        }
    }
    // Token timestamps are reported as "word" too, since the array lists words; either kind
    // without words gives "none".
    const char * timestamps = n > 0 ? "word" : (kind == VOCRIT_TIMESTAMPS_SEGMENT ? "segment" : "none");

    out << "{\"type\":\"result\",\"request_id\":" << jsonQuoted(std::to_string(frame.request_id))
        << ",\"mode\":\"offline\",\"is_final\":true"
        << ",\"sample_rate\":" << frame.sample_rate << ",\"sample_count\":" << frame.samples.size()
        << ",\"recognition_ms\":" << recognition_ms << ",\"timestamps\":" << jsonQuoted(timestamps)
        << ",\"text\":" << jsonQuoted(boundedString(vocrit_full_text(session))) << ",\"words\":[";

    for (int i = 0; i < n; ++i) {
        vocrit_word word;
        vocrit_word_init(&word);
        if (vocrit_get_word(session, i, &word) != VOCRIT_OK) {
            throw std::runtime_error("sdk_word_failed");
        }
        if (i > 0) {
            out << ',';
        }
        out << "{\"text\":" << jsonQuoted(boundedString(word.text)) << ",\"start_ms\":" << word.start_ms
            << ",\"end_ms\":" << word.end_ms;
        if (word.n_tokens > 0) {
            const int m = word.n_tokens < 64 ? word.n_tokens : 64;
            // Starts above 1 to mean that no token counted. Tokens at 0.91 and 0.42 give 0.42; if
            // none qualifies it stays 2 and `p` is left out.
            float lowest = 2.0f;
            for (int k = 0; k < m; ++k) {
                vocrit_token token;
                vocrit_token_init(&token);
                if (vocrit_get_token(session, word.first_token + k, &token) == VOCRIT_OK && token.text != nullptr &&
                    !std::isnan(token.p) && token.p < lowest) {
                    lowest = token.p;
                }
            }
            if (lowest <= 1.0f) {
                out.precision(4);
                out << ",\"p\":" << lowest;
                // The stream keeps its precision, so it is put back for later numbers.
                out.precision(12);
            }
        }
        out << '}';
        // Checked after each word, so an oversized result stops growing early.
        if (static_cast<size_t>(out.tellp()) > k_max_result_bytes) {
            throw std::runtime_error("sdk_result_too_large");
        }
    }
    out << "]}";
    return out.str();
}

}  // namespace vocrit_worker
