// Process set-up of the backends: the allowed-backend mask and backend modules loaded from a
// directory.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/base/abi.h"
#include "core/backend/backend.h"
#include "core/backend/mask.h"
#include "core/base/boundary.h"
#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit {

// call_once lets several entry points, on several threads, ask for the timer while it is set up
// once.
void ensure_ggml_time_init() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_time_init(); });
}

namespace {

// Names of all registered devices joined with ", " in a fixed buffer; a name that no longer
// fits ends the list ("(none)" when not even the first fits).
void device_list(char * buf, size_t size) {
    // With no devices the loop never runs and this empty string is the result; load_module_dir
    // prints its own "(none)" for that case.
    buf[0] = '\0';
    size_t used = 0;
    const size_t n = registry_device_count();
    for (size_t i = 0; i < n; ++i) {
        const char * name = ggml_backend_dev_name(ggml_backend_dev_get(i));
        if (name == nullptr) {
            name = "";
        }
        const char * sep = i == 0 ? "" : ", ";
        const size_t need = std::strlen(sep) + std::strlen(name);
        // The extra 1 is the terminator. With "CPU" written (used = 3), adding ", Vulkan0" needs
        // 9, so the buffer must hold at least 13 bytes.
        if (used + need + 1 > size) {
            if (i == 0) {
                std::snprintf(buf, size, "(none)");
            }
            return;
        }
        // Starts on the previous terminator, so the pieces join into one string.
        std::snprintf(buf + used, size - used, "%s%s", sep, name);
        used += need;
    }
}

// Scans a directory once per process, then judges success by the whole registry: a directory that
// adds nothing still gives VOCRIT_OK when some device is already registered.
vocrit_status load_module_dir(const char * path) {
    ensure_ggml_time_init();
    if (path == nullptr || path[0] == '\0') {
        return VOCRIT_ERR_INVALID_ARG;
    }
    namespace fs = std::filesystem;
    // The error_code form does not throw on a failed lookup; such a path is reported as not found,
    // like a plain file.
    std::error_code ec;
    if (!fs::is_directory(fs::path(path), ec)) {
        log_msg(VOCRIT_LOG_ERROR, "vocrit_init_backends: %s is not an existing directory", path);
        return VOCRIT_ERR_FILE_NOT_FOUND;
    }

    static std::mutex mutex;
    static std::set<std::string> scanned;
    // Held through the load and the final count, so a second caller with the same directory waits
    // for the first scan and then skips its own.
    std::lock_guard<std::mutex> lock(mutex);

    std::error_code canon_ec;
    // Different spellings of one directory, such as mods and ./mods, share a key and are not
    // loaded twice.
    std::string key = fs::weakly_canonical(fs::path(path), canon_ec).string();
    if (canon_ec) {
        // Without a canonical form the caller's spelling is the key, so only the same spelling is
        // recognised again.
        key = path;
    }
    if (scanned.find(key) == scanned.end()) {
        ggml_backend_load_all_from_path(path);
        // Recorded after the load whether or not a device appeared, so modules added to the
        // directory later are not picked up by another call.
        scanned.insert(key);

        char list[256];
        device_list(list, sizeof list);
        const size_t n = registry_device_count();
        char line[512];
        std::snprintf(line, sizeof line, "vocrit_init_backends: %zu compute device(s) registered after scanning %s: %s",
                      n, path, n == 0 ? "(none)" : list);
        log_to_callback(VOCRIT_LOG_INFO, line);
    }
    if (registry_device_count() == 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "vocrit_init_backends: no compute devices registered after loading %s (no usable ggml backend modules "
                "found there, and no backends are compiled in)",
                path);
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

}  // namespace
}  // namespace vocrit

extern "C" {

VOCRIT_API void vocrit_backend_init_params_init(vocrit_backend_init_params * p) {
    if (p != nullptr) {
        std::memset(static_cast<void *>(p), 0, sizeof *p);
        p->struct_size = vocrit::abi::Limits<vocrit_backend_init_params>::size;
        p->module_dir = nullptr;
        p->allowed_backends = VOCRIT_BACKEND_MASK_ALL;
    }
}

VOCRIT_API vocrit_status vocrit_init_backends(const char * module_dir) {
    return vocrit::guarded("vocrit_init_backends", [&] { return vocrit::load_module_dir(module_dir); });
}

// Loads no module and does not look at the device count, so VOCRIT_OK here does not mean a device
// exists.
VOCRIT_API vocrit_status vocrit_init_backends_default(void) {
    return vocrit::guarded("vocrit_init_backends_default", [] {
        vocrit::ensure_ggml_time_init();
        return VOCRIT_OK;
    });
}

// The order matters: the mask is stored before any module loads, since registering backends fixes
// it, and devices are counted last.
VOCRIT_API vocrit_status vocrit_init_backends_ex(const vocrit_backend_init_params * params) {
    using namespace vocrit;
    return guarded("vocrit_init_backends_ex", [&]() -> vocrit_status {
        ensure_ggml_time_init();
        vocrit_backend_init_params p;
        vocrit_backend_init_params_init(&p);
        // A rejected struct returns here, before the mask or the registry is touched.
        if (const vocrit_status st = abi::copy_in(params, p); st != VOCRIT_OK) {
            return st;
        }
        uint32_t frozen_stored = 0;
        if (!backend_mask::try_store(p.allowed_backends, frozen_stored)) {
            const uint32_t env = backend_mask::env_backend_mask();
            const uint32_t current = backend_mask::effective(frozen_stored, env);
            const uint32_t wanted = backend_mask::effective(p.allowed_backends, env);
            // A mask that is already fixed is an error only if the outcome differs: both sides are
            // compared with the environment mask applied, so repeating an equivalent request
            // succeeds.
            if (current != wanted) {
                log_msg(VOCRIT_LOG_ERROR,
                        "vocrit_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were "
                        "registered earlier in this process); cannot change it to 0x%08x",
                        current, wanted);
                return VOCRIT_ERR_BACKEND;
            }
        }
        // Null means no scan, while an empty path goes on to load_module_dir and fails as an
        // invalid argument.
        if (p.module_dir != nullptr) {
            if (const vocrit_status st = load_module_dir(p.module_dir); st != VOCRIT_OK) {
                return st;
            }
        }
        // Needed for the call without a directory, where load_module_dir has not checked the
        // count.
        if (registry_device_count() == 0) {
            log_msg(VOCRIT_LOG_ERROR, "vocrit_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
                    backend_mask::effective_mask());
            return VOCRIT_ERR_BACKEND;
        }
        return VOCRIT_OK;
    });
}

VOCRIT_API uint32_t vocrit_allowed_backends(void) {
    return vocrit::guarded_value("vocrit_allowed_backends", uint32_t{1}, [] { return vocrit::backend_mask::effective_mask(); });
}

}  // extern "C"
