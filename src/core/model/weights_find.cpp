/*
 * Looks a tensor up by name and accepts it only when its type and extents are what the caller
 * expects. The checks run from presence to type to extents, and the first one that fails logs its
 * line and returns null, so a rejected tensor gives one message even when several things are wrong
 * with it.
 */
#include <cstdio>

#include "core/base/log.h"
#include "core/model/weights.h"

namespace vocrit::weights {

ggml_tensor * find_tensor(ggml_context * ctx, const char * name, const std::vector<ggml_type> & allowed,
                          const std::vector<int64_t> & expected_ne, const char * tag) {
    const char * t = tag != nullptr ? tag : "";
    const char * n = name != nullptr ? name : "(null)";
    ggml_tensor * tensor = (ctx != nullptr && name != nullptr) ? ggml_get_tensor(ctx, name) : nullptr;
    if (tensor == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing tensor \"%s\"", t, n);
        return nullptr;
    }

    // An empty list of allowed types rejects every tensor.
    bool type_ok = false;
    for (ggml_type a : allowed) {
        type_ok = type_ok || a == tensor->type;
    }
    if (!type_ok) {
        char list[192] = {0};
        size_t used = 0;
        for (size_t i = 0; i < allowed.size(); ++i) {
            const char * tn = ggml_type_name(allowed[i]);
            const int w = std::snprintf(list + used, sizeof list - used, "%s%s", i > 0 ? "," : "",
                                        tn != nullptr ? tn : "?");
            // snprintf returns the length it wanted, not the length it wrote. Stopping here keeps
            // `used` below the buffer size, so the unsigned subtraction in the next round cannot
            // wrap.
            if (w < 0 || used + static_cast<size_t>(w) >= sizeof list - 1) {
                break;  // full: the list stays cut where snprintf stopped
            }
            used += static_cast<size_t>(w);
        }
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", t, n, list,
                ggml_type_name(tensor->type));
        return nullptr;
    }

    // This has to come before the loops below, since count bounds the index into the four extents
    // of a ggml tensor.
    const size_t count = expected_ne.size();
    if (count < 1 || count > 4) {
        log_msg(VOCRIT_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", t, count, n);
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (tensor->ne[i] != expected_ne[i]) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", t, n, i,
                    static_cast<long long>(expected_ne[i]), static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    // ggml sets unused extents to 1, so an expected {80, 512} matches {80, 512, 1, 1} but not {80,
    // 512, 3, 1}.
    for (size_t i = count; i < 4; ++i) {
        if (tensor->ne[i] != 1) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", t, n, i,
                    static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    return tensor;
}

}  // namespace vocrit::weights
