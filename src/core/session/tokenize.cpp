// vocrit_tokenize: text to token ids with the model's own tokenizer.
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/boundary.h"
#include "core/model/model.h"
#include "text/tokenizer.h"

// Every failure returns INT_MIN. That cannot be confused with a "buffer too small" answer, because
// counts are capped at INT_MAX and so negate to at least -INT_MAX.
extern "C" VOCRIT_API int vocrit_tokenize(const vocrit_model * model, const char * text, int * ids, size_t capacity) {
    return vocrit::guarded_value("vocrit_tokenize", INT_MIN, [&]() -> int {
        if (model == nullptr || text == nullptr) {
            return INT_MIN;
        }
        const vocrit::Tokenizer * tok = model->tokenizer();
        if (tok == nullptr) {
            return INT_MIN;
        }
        std::vector<int> out;
        if (tok->encode(std::string(text), out) != 0 || out.size() > static_cast<size_t>(INT_MAX)) {
            return INT_MIN;
        }
        const int count = static_cast<int>(out.size());
        // Checked before ids, so a null buffer with capacity 0 works as a size query: five tokens
        // give -5. Text that encodes to no tokens returns 0, even with a null buffer.
        if (out.size() > capacity) {
            return -count;  // the caller retries with a larger buffer
        }
        if (ids == nullptr && count > 0) {
            return INT_MIN;
        }
        if (count > 0) {
            std::memcpy(ids, out.data(), out.size() * sizeof(int));
        }
        return count;
    });
}
