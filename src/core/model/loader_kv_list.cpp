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
    log_msg(VOCRIT_LOG_ERROR, "%s", buf);
    return VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status read_required_u32s(const gguf_context * g, const char * tag, std::initializer_list<U32Key> keys) {
    for (const U32Key & k : keys) {
        int v = 0;
        VOCRIT_KV_TRY(read_required_u32_kv(g, k.key, tag, v));
        *k.out = static_cast<int32_t>(v);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
