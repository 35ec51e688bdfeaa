// Range-checked access to ggml's device registry.
#include "core/backend/backend.h"
#include "core/backend/mask.h"

namespace vocrit {

// Gives range-checked access to ggml's devices; counting them first installs the registration
// filter, because the compiled-in backends register on the registry's first use.
size_t registry_device_count() {
    backend_mask::install_reg_filter();
    return ggml_backend_dev_count();
}

ggml_backend_dev_t registry_device(size_t index) {
    return index < registry_device_count() ? ggml_backend_dev_get(index) : nullptr;
}

bool device_is_registered(ggml_backend_dev_t dev) {
    if (dev == nullptr) {
        return false;
    }
    const size_t n = registry_device_count();
    for (size_t i = 0; i < n; ++i) {
        // Compares addresses only, so an unknown handle is never dereferenced.
        if (ggml_backend_dev_get(i) == dev) {
            return true;
        }
    }
    return false;
}

}  // namespace vocrit
