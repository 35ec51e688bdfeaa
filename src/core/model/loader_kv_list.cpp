/*
 * Adds list reading, count checks and one-line rejections on top of the typed key readers.
 * Failures end as a logged error with VOCRIT_ERR_GGUF_LOAD, so a hyper-parameter reader can pass
 * the status straight up.
 */
#include "core/model/loader_kv_list.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/log.h"
#include "core/model/loader_kv.h"

namespace vocrit {

vocrit_status kv_reject(const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, so a percent sign that came from a key or value
    // is not taken as a format. Text beyond 1023 characters is cut off.
    log_msg(VOCRIT_LOG_ERROR, "%s", buf);
    return VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status read_required_count(const gguf_context * g, const char * tag, const char * key, int32_t & out) {
    const vocrit_status st = read_required_u32_kv(g, key, tag, out);
    if (st != VOCRIT_OK) return st;
    if (out < 0) {
        // Casting back to unsigned prints the number stored in the file: -1 is shown as
        // 4294967295.
        return kv_reject("%s: %s = %u is out of range (at most %u)", tag, key, static_cast<uint32_t>(out), k_max_u32_kv);
    }
    return VOCRIT_OK;
}

vocrit_status read_required_u32s(const gguf_context * g, const char * tag, const U32Key * keys, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int v = 0;
        VOCRIT_KV_TRY(read_required_u32_kv(g, keys[i].key, tag, v));
        *keys[i].out = static_cast<int32_t>(v);
    }
    return VOCRIT_OK;
}

vocrit_status read_required_u32s(const gguf_context * g, const char * tag, std::initializer_list<U32Key> keys) {
    return read_required_u32s(g, tag, keys.begin(), keys.size());
}

vocrit_status check_layer_count(const gguf_context * g, const char * tag, const char * key, int32_t n) {
    // A null context counts as zero tensors, so a count of 1 or more is then refused.
    const int64_t tensors = g != nullptr ? gguf_get_n_tensors(g) : 0;
    if (n > tensors) {
        return kv_reject("%s: \"%s\" = %d is more layers than the file's %lld tensors", tag, key, n,
                         static_cast<long long>(tensors));
    }
    return VOCRIT_OK;
}

vocrit_status read_optional_u32(const gguf_context * g, const char * tag, const char * key, int32_t & out) {
    uint32_t v = 0;
    switch (read_uint32_kv(g, key, v)) {
        case KvResult::absent:
            // The caller must put its default into out before the call.
            return VOCRIT_OK;
        case KvResult::read:
            return u32_kv_to_int(tag, key, v, out);
        case KvResult::wrong_type:
            break;
    }
    return kv_reject("%s: \"%s\" has wrong type", tag, key);
}

}  // namespace vocrit
