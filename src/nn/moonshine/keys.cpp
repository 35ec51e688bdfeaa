/*
 * Reads hyper-parameters from GGUF metadata and turns each failure into a logged load error. The
 * optional readers fall back to a default only when the key is absent, so a key stored with the
 * wrong type fails the load instead of being silently replaced.
 */
#include "nn/moonshine/keys.h"

#include <cstdint>
#include <cstring>

#include "core/base/log.h"
#include "core/model/loader_kv.h"

namespace vocrit::moonshine {

vocrit_status read_optional_u32_kv(const gguf_context * g, const char * key, int def, int & out, const char * tag) {
    uint32_t v = 0;
    switch (read_uint32_kv(g, key, v)) {
        case KvResult::absent:
            out = def;
            return VOCRIT_OK;
        case KvResult::read:
            // The unsigned value still has to fit an int, so the conversion's own status is passed
            // on.
            return u32_kv_to_int(tag, key, v, out);
        default:
            log_msg(VOCRIT_LOG_ERROR, "%s: KV %s has wrong type", tag, key);
            return VOCRIT_ERR_GGUF_LOAD;
    }
}

vocrit_status read_optional_f32_kv(const gguf_context * g, const char * key, float def, float & out,
                                   const char * tag) {
    float v = 0.0f;
    switch (read_float32_kv(g, key, v)) {
        case KvResult::absent:
            out = def;
            return VOCRIT_OK;
        case KvResult::read:
            out = v;
            return VOCRIT_OK;
        default:
            log_msg(VOCRIT_LOG_ERROR, "%s: KV %s has wrong type", tag, key);
            return VOCRIT_ERR_GGUF_LOAD;
    }
}

vocrit_status read_required_u32_array_kv(const gguf_context * g, const char * key, std::vector<int> & out,
                                         const char * tag) {
    // A null context is treated like a missing key.
    const int64_t id = g != nullptr ? gguf_find_key(g, key) : -1;
    if (id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing required KV %s", tag, key);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV %s is not an array", tag, key);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Asked only after the array check, because gguf requires an array here.
    const gguf_type et = gguf_get_arr_type(g, id);
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
        log_msg(VOCRIT_LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", tag, key,
                static_cast<int>(et));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const size_t n = gguf_get_arr_n(g, id);
    out.resize(n);
    if (n > 0) {
        // Both accepted element types are four bytes wide, like int, so one copy serves them; a
        // u32 of 4294967295 arrives as -1. An empty array skips the copy, leaves `out` empty and
        // still succeeds.
        std::memcpy(out.data(), gguf_get_arr_data(g, id), n * sizeof(int32_t));
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::moonshine
