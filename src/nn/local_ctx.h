// A graph context that lives for one call: it describes tensors without allocating them and is
// freed on every path out of the call.
#pragma once

#include <cstddef>

#include "ggml.h"

namespace vocrit::nn {

struct LocalCtx {
    ggml_context * ctx = nullptr;
    // A context of `mib` MiB; ctx stays null when it cannot be made.
    explicit LocalCtx(int mib) {
        ggml_init_params ip = {};
        ip.mem_size = static_cast<size_t>(mib) << 20;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~LocalCtx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
    LocalCtx(const LocalCtx &) = delete;
    LocalCtx & operator=(const LocalCtx &) = delete;
};

}  // namespace vocrit::nn
