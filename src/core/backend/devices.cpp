// The exported device functions: listing, describing and checking the registered devices.
#include <cstring>

#include "core/base/abi.h"
#include "core/backend/backend.h"
#include "core/base/boundary.h"

namespace {

// Folds null and empty strings into null, so that one null test decides each fallback below; a
// usable string comes back as the same pointer, not a copy.
const char * non_empty(const char * s) { return (s != nullptr && s[0] != '\0') ? s : nullptr; }

// The name is the device's own, else the one in its properties, else the kind's; the description
// falls back the same way but ends at an empty string, so it is never null. The strings are
// borrowed, not copied.
void fill_device_info(ggml_backend_dev_t dev, vocrit_device_info & info) {
    ggml_backend_dev_props props;
    // Zeroed first, so that a property the backend leaves unset reads as null or zero.
    std::memset(&props, 0, sizeof props);
    ggml_backend_dev_get_props(dev, &props);
    const char * kind = vocrit::kind_name(vocrit::classify_device(dev));

    const char * name = non_empty(ggml_backend_dev_name(dev));
    if (name == nullptr) {
        name = non_empty(props.name);
    }
    const char * description = non_empty(ggml_backend_dev_description(dev));
    if (description == nullptr) {
        description = non_empty(props.description);
    }
    info.name = name != nullptr ? name : kind;
    info.description = description != nullptr ? description : "";
    info.backend = kind;
    info.device_id = props.device_id;
    info.memory_total = props.memory_total;
    info.memory_free = props.memory_free;
    // As unsigned, a negative type becomes a huge value (-1 turns into 4294967295), so the single
    // upper bound below catches both ends; a type past the last one known here is reported as a
    // GPU.
    const auto type = static_cast<unsigned>(props.type);
    info.type = type <= GGML_BACKEND_DEVICE_TYPE_ACCEL ? static_cast<int32_t>(type) : GGML_BACKEND_DEVICE_TYPE_GPU;
}

}  // namespace

extern "C" {

VOCRIT_API void vocrit_device_info_init(vocrit_device_info * p) {
    if (p != nullptr) {
        std::memset(static_cast<void *>(p), 0, sizeof *p);
        // Set after the memset, which would wipe it; vocrit_device_get_info rejects a struct whose
        // size is below the minimum.
        p->struct_size = vocrit::abi::Limits<vocrit_device_info>::size;
    }
}

VOCRIT_API int vocrit_backend_available(vocrit_backend_request request) {
    using namespace vocrit;
    return guarded_value("vocrit_backend_available", 0, [&] {
        // The automatic request names no kind, so one registered device of whatever kind satisfies
        // it.
        if (request == VOCRIT_BACKEND_AUTO) {
            return registry_device_count() > 0 ? 1 : 0;
        }
        const BackendKind wanted = request_kind(request);
        // Leaves before the loop, where a device classified as none would otherwise match.
        if (wanted == BackendKind::none) {
            return 0;
        }
        const size_t n = registry_device_count();
        for (size_t i = 0; i < n; ++i) {
            if (classify_device(ggml_backend_dev_get(i)) == wanted) {
                return 1;
            }
        }
        return 0;
    });
}

VOCRIT_API int vocrit_device_count(void) {
    return vocrit::guarded_value("vocrit_device_count", 0,
                                 [] { return static_cast<int>(vocrit::registry_device_count()); });
}

VOCRIT_API const vocrit_device * vocrit_device_get(int index) {
    using namespace vocrit;
    return guarded_value("vocrit_device_get", static_cast<const vocrit_device *>(nullptr),
                         [&]() -> const vocrit_device * {
                             // Tested before the cast to size_t, which would turn -1 into the
                             // largest index.
                             if (index < 0) {
                                 return nullptr;
                             }
                             return as_public_device(registry_device(static_cast<size_t>(index)));
                         });
}

VOCRIT_API vocrit_status vocrit_device_get_info(const vocrit_device * device, vocrit_device_info * info) {
    using namespace vocrit;
    return guarded("vocrit_device_get_info", [&]() -> vocrit_status {
        if (info == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        // Only the minimum size is required, so a caller with a shorter struct is still served.
        if (info->struct_size < abi::Limits<vocrit_device_info>::min) {
            return VOCRIT_ERR_STRUCT_SIZE;
        }
        ggml_backend_dev_t dev = as_ggml_device(device);
        if (dev == nullptr || !device_is_registered(dev)) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        // Filled at full size in a local, since writing through `info` directly could run past the
        // end of a shorter caller's struct.
        vocrit_device_info filled;
        vocrit_device_info_init(&filled);
        fill_device_info(dev, filled);
        return abi::copy_out(info, filled);
    });
}

}  // extern "C"
