/*
 * Turns caller-supplied text into token ids while refusing text that spells a control token. Text
 * is checked before it is encoded, and fit_terms_and_context applies this to the rendered terms
 * and then to the context, before cutting both to the budget. Terms are cut by rendering and
 * encoding a shorter list again, the context by erasing ids from its front.
 */
#include "text/prompting.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "core/base/log.h"

namespace vocrit {
namespace prompting {

// FittedPrompt holds int32_t vectors that are passed on as std::vector<int> &, which compiles only
// when both are the same type.
static_assert(std::is_same<int32_t, int>::value, "token ids are ints and i32 alike");

namespace {

// Longest bracketed span looked up as a possible control token, brackets included.
constexpr size_t k_max_control_span = 48;

const char * or_default(const char * s, const char * def) { return s != nullptr ? s : def; }

// No terms means no header or footer either, so an empty list costs no tokens. k must not exceed
// terms.size().
std::string render(const std::vector<std::string> & terms, size_t k, const TermsFormat & format) {
    if (k == 0) {
        return std::string();
    }
    std::string out = format.header + terms[0];
    for (size_t i = 1; i < k; ++i) {
        out += format.separator;
        out += terms[i];
    }
    out += format.footer;
    return out;
}

// Bytes of multi-byte UTF-8 characters match none of these, so strip cannot cut into one.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Checks a rendering and encodes it when it is not empty.
int check_and_encode(const Tokenizer & tok, const std::string & text, const char * what, std::vector<int> & ids) {
    ids.clear();
    if (check_plain_text(tok, text, what) != VOCRIT_OK) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return text.empty() ? VOCRIT_OK : tok.encode(text, ids);
}

}  // namespace

std::vector<std::string> terms(const vocrit_run_params * params) {
    std::vector<std::string> out;
    // The count is tested before the cast below, where a negative one would become a huge reserve.
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary <= 0) {
        return out;
    }
    out.reserve(static_cast<size_t>(params->n_vocabulary));
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char * term = params->vocabulary[i];
        if (term != nullptr && term[0] != '\0') {
            out.emplace_back(term);
        }
    }
    return out;
}

std::string strip(const std::string & text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string join(const std::vector<std::string> & parts, const char * separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && separator != nullptr) out += separator;
        out += parts[i];
    }
    return out;
}

// Each opening bracket is tried, even inside a span already looked up: in "<<s>" the span from 0
// may be unknown while "<s>" from 1 is a token. Bracketed text the tokenizer does not know, or
// knows as an ordinary piece, passes.
int check_plain_text(const Tokenizer & tok, const std::string & text, const char * what) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char open = text[i];
        if (open != '[' && open != '<') {
            continue;
        }
        const size_t close = text.find(open == '[' ? ']' : '>', i + 1);
        if (close == std::string::npos || close - i + 1 > k_max_control_span) {
            continue;
        }
        const std::string span = text.substr(i, close - i + 1);
        const int id = tok.find(span);
        if (id < 0) {
            continue;
        }
        // Four characters at least, so that the two bars are different ones; "<|>" does not count.
        const bool pipe_form = span.size() >= 4 && span[1] == '|' && span[span.size() - 2] == '|';
        // is_control is false for a vocabulary without token types, so there the bar form and the
        // bos and eos ids decide.
        if (pipe_form || id == tok.bos_id || id == tok.eos_id || tok.is_control(id)) {
            log_msg(VOCRIT_LOG_ERROR,
                    "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                    or_default(what, "text"), span.c_str(), id);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    return VOCRIT_OK;
}

// On a refusal `ids` keeps its old content, unlike in check_and_encode, which clears it first.
int encode_plain(const Tokenizer & tok, const std::string & text, std::vector<int> & ids, const char * what) {
    if (check_plain_text(tok, text, what) != VOCRIT_OK) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    ids.clear();
    return text.empty() ? VOCRIT_OK : tok.encode(text, ids);
}

// Read `out` only after a return of 0: a failure part way can leave ids of the uncut prompt in it.
int fit_terms_and_context(const Tokenizer & tok, const std::vector<std::string> & terms, const TermsFormat & format,
                          const std::string & context, int budget, const char * label, FittedPrompt & out) {
    out.term_ids.clear();
    out.context_ids.clear();
    out.n_terms = 0;
    out.terms_text.clear();
    const size_t n_terms = terms.size();

    if (n_terms > 0) {
        const int status = check_and_encode(tok, render(terms, n_terms, format), "vocabulary", out.term_ids);
        if (status != VOCRIT_OK) {
            return status;
        }
    }
    if (check_plain_text(tok, context, "prompt") != VOCRIT_OK) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (!context.empty()) {
        const int status = tok.encode(context, out.context_ids);
        if (status != VOCRIT_OK) {
            return status;
        }
    }

    // A negative budget counts as 0.
    const size_t b = static_cast<size_t>(std::max(budget, 0));
    const size_t n = out.term_ids.size();
    const size_t h = out.context_ids.size();
    size_t kept_terms = n_terms;
    if (n + h > b) {
        size_t kept_context = 0;
        // The terms fit, so only the context gives way: with 10 term ids, 50 context ids and a
        // budget of 40, the last 30 context ids stay.
        if (b >= n) {
            kept_context = std::min(h, b - n);
            out.context_ids.erase(out.context_ids.begin(), out.context_ids.end() - static_cast<std::ptrdiff_t>(kept_context));
        } else {
            out.context_ids.clear();
            // Drop terms from the end: the longest prefix of the list that fits the budget.
            std::vector<int> best;
            // Bisection: lo terms fit and hi terms do not, as the full list is known to be too
            // long. It relies on longer lists not taking fewer tokens. If 5 of 8 fit, it tries 4,
            // 6 and 5, and ends with lo = 5.
            size_t lo = 0;
            if (n_terms > 1) {
                size_t hi = n_terms;
                std::vector<int> ids;
                while (hi - lo > 1) {
                    const size_t mid = lo + (hi - lo) / 2;
                    // Encoded afresh for each length, because the footer moves and tokens may span
                    // the joint between terms.
                    const int status = check_and_encode(tok, render(terms, mid, format), "vocabulary", ids);
                    if (status != VOCRIT_OK) {
                        return status;
                    }
                    if (ids.size() > b) {
                        hi = mid;
                    } else {
                        lo = mid;
                        // Keeps `best` as the ids of the first lo terms; it stays empty when not
                        // even one term fits.
                        best.swap(ids);
                    }
                }
            }
            kept_terms = lo;
            out.term_ids.assign(best.begin(), best.end());
        }

        char terms_msg[96] = "";
        char context_msg[96] = "";
        if (kept_terms < n_terms) {
            std::snprintf(terms_msg, sizeof(terms_msg), "dropped %zu of %zu vocabulary terms", n_terms - kept_terms,
                          n_terms);
        }
        if (kept_context < h) {
            std::snprintf(context_msg, sizeof(context_msg), "kept the last %zu of %zu context tokens", kept_context, h);
        }
        // At least one message is set here, since going over budget always cuts something.
        const char * joiner = terms_msg[0] != '\0' && context_msg[0] != '\0' ? "; " : "";
        log_msg(VOCRIT_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", or_default(label, "prompt"), terms_msg,
                joiner, context_msg, b);
    }

    out.n_terms = kept_terms;
    out.terms_text = render(terms, kept_terms, format);
    return VOCRIT_OK;
}

}  // namespace prompting
}  // namespace vocrit
