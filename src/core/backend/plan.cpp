// Choosing a model's compute backends: the primary backend, accelerators, the CPU last.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/backend/backend.h"
#include "core/backend/cpu_threads.h"
#include "core/base/log.h"

#ifdef GGML_USE_METAL
#include "ggml-metal.h"
#endif

namespace vocrit {
namespace {

// Turns a backend request, with or without a chosen device, into a BackendPlan: opened ggml
// backends in order of preference, the CPU last. init_backends empties the plan, then either
// probes the registered GPUs in order or checks and opens the device it was handed. Accelerators
// go in ahead of the CPU. The plan owns what it lists and frees it in reverse, so a build that
// fails half-way can simply return and leave the rest to release or the destructor.
// instantiate_backends later opens the same devices again, in the same order, for one session.
const char * device_name(ggml_backend_dev_t dev) {
    const char * n = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
    return (n != nullptr && n[0] != '\0') ? n : "?";
}

// A fault-injection switch names a device when it is "*" or a substring of the device name.
bool switch_names_device(const char * var, const char * name) {
    // The match is case-sensitive and may fall anywhere in the name: "CUDA" picks both "CUDA0" and
    // "CUDA1", while "CUDA1" leaves "CUDA0" alone.
    const char * v = env::str(var);
    return v != nullptr && (std::strcmp(v, "*") == 0 || std::strstr(name, v) != nullptr);
}

// Initialises a device; a device that fails or throws is skipped by the caller (null).
ggml_backend_t dev_init_checked(ggml_backend_dev_t dev, const char * tag) {
    const char * name = device_name(dev);
    try {
        // Thrown inside the try, so an injected fault takes the same path as an exception from the
        // device's own initialisation.
        if (switch_names_device("VOCRIT_TEST_DEV_INIT_THROW", name)) {
            throw std::runtime_error("VOCRIT_TEST_DEV_INIT_THROW fault injection");
        }
        return ggml_backend_dev_init(dev, nullptr);
    } catch (const std::exception & e) {
        log_msg(VOCRIT_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", tag, name, e.what());
    } catch (...) {
        log_msg(VOCRIT_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
    }
    // An exception ends as the same null that a plain failure returns, so callers have one value
    // to test; only the exception has been logged by then.
    return nullptr;
}

// The CPU backend comes from ggml directly, not through dev_init_checked: it is the
// fallback that must survive every injected device fault.
ggml_backend_t init_cpu(const char * tag) {
    ggml_backend_t cpu = init_cpu_backend();
    if (cpu == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
        return nullptr;
    }
    install_thread_hook(cpu, nullptr);  // a model's own backend serves every session: no policy
    return cpu;
}

vocrit_status append_cpu(BackendPlan & plan, const char * tag) {
    // Room is made before the backend is opened: if the allocation throws, nothing is open yet,
    // and the push_back below cannot throw and lose a backend that nobody owns.
    plan.backends.reserve(plan.backends.size() + 1);
    ggml_backend_t cpu = init_cpu(tag);
    if (cpu == nullptr) {
        return VOCRIT_ERR_BACKEND;
    }
    plan.backends.push_back(cpu);
    return VOCRIT_OK;
}

// Accelerators are optional: one that does not open is passed over and the plan goes on without
// it, so there is no status to return.
void append_accels(BackendPlan & plan, const char * tag) {
    const size_t n = registry_device_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            continue;
        }
        // Grown before the device is opened, for the same reason as in append_cpu.
        plan.backends.reserve(plan.backends.size() + 1);
        ggml_backend_t b = dev_init_checked(dev, tag);
        if (b == nullptr) {
            continue;
        }
        log_msg(VOCRIT_LOG_INFO, "%s: using accel backend: %s", tag, device_name(dev));
        plan.backends.push_back(b);
    }
}

// For a device the caller asked for, by kind or by handle: it is used in spite of the warning.
// Auto mode skips such a device instead.
void warn_weak_metal(const char * tag, ggml_backend_dev_t dev) {
    log_msg(VOCRIT_LOG_WARN,
            "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
            "incorrect and very slow",
            tag, device_name(dev));
}

// The first usable GPU of the wanted kind (gpu: any), dedicated GPUs before integrated ones.
ggml_backend_t try_init_kind(BackendKind wanted, const char * tag, BackendKind & found) {
    const size_t n = registry_device_count();
    // Entry i is the type of device i, so the indices that gpu_probe_order returns can go straight
    // back to ggml_backend_dev_get.
    std::vector<int> types;
    types.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        types.push_back(static_cast<int>(ggml_backend_dev_type(ggml_backend_dev_get(i))));
    }
    for (int idx : gpu_probe_order(types)) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(static_cast<size_t>(idx));
        const BackendKind kind = classify_device(dev);
        // Tested before the device is opened, so a GPU of another kind is never initialised just
        // to be closed again.
        if (wanted != BackendKind::gpu && kind != wanted) {
            continue;
        }
        ggml_backend_t b = dev_init_checked(dev, tag);
        if (b == nullptr) {
            continue;
        }
        // This needs an opened backend to ask, so it can only come after the initialisation.
        if (kind == BackendKind::metal && load_common::metal_backend_lacks_simdgroup_mm(b, dev)) {
            if (wanted == BackendKind::metal) {
                warn_weak_metal(tag, dev);
            } else {
                // Auto mode prefers the CPU over a GPU that computes wrongly or slowly.
                log_msg(VOCRIT_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                        tag, device_name(dev));
                // No plan lists this backend yet, so it has to be freed here before the next
                // candidate is tried.
                safe_backend_free(b);
                continue;
            }
        }
        log_msg(VOCRIT_LOG_INFO, "%s: using %s backend: %s", tag, kind_name(kind), device_name(dev));
        // Written only on success. A request for any GPU learns here which kind it got; otherwise
        // the caller's value stays as it was.
        found = kind;
        return b;
    }
    return nullptr;
}

vocrit_status init_without_device(int request, const char * tag, BackendPlan & plan) {
    switch (request) {
        case VOCRIT_BACKEND_AUTO: {
            BackendKind kind = BackendKind::none;
            plan.backends.reserve(1);
            if (ggml_backend_t gpu = try_init_kind(BackendKind::gpu, tag, kind)) {
                plan.primary = gpu;
                plan.primary_kind = kind;
                plan.backends.push_back(gpu);
            }
            // With one GPU and one accelerator the list becomes GPU, accelerator, CPU; with no
            // usable GPU it is accelerator, CPU.
            append_accels(plan, tag);
            if (const vocrit_status st = append_cpu(plan, tag); st != VOCRIT_OK) {
                return st;
            }
            if (plan.primary == nullptr) {
                // append_cpu has just succeeded, so the last entry is the CPU. Taking the first
                // instead could make an accelerator the primary.
                plan.primary = plan.backends.back();
                plan.primary_kind = BackendKind::cpu;
            }
            return VOCRIT_OK;
        }
        case VOCRIT_BACKEND_CPU:
        case VOCRIT_BACKEND_CPU_ACCEL: {
            ggml_backend_t cpu = init_cpu(tag);
            if (cpu == nullptr) {
                return VOCRIT_ERR_BACKEND;
            }
            log_msg(VOCRIT_LOG_INFO, "%s: using cpu backend (%s)", tag,
                    request == VOCRIT_BACKEND_CPU ? "strict" : "with accel");
            // Set before the accelerators are opened, though the CPU is listed after them: if
            // something throws in between, release finds a primary missing from the list and still
            // frees it.
            plan.primary = cpu;
            plan.primary_kind = BackendKind::cpu;
            if (request == VOCRIT_BACKEND_CPU_ACCEL) {
                append_accels(plan, tag);
            }
            plan.backends.push_back(cpu);
            return VOCRIT_OK;
        }
        case VOCRIT_BACKEND_METAL:
        case VOCRIT_BACKEND_VULKAN:
        case VOCRIT_BACKEND_CUDA:
        case VOCRIT_BACKEND_ROCM: {
            const BackendKind wanted = request_kind(request);
            BackendKind kind = BackendKind::none;
            plan.backends.reserve(1);
            ggml_backend_t gpu = try_init_kind(wanted, tag, kind);
            // A GPU asked for by kind has no substitute: the load fails rather than quietly
            // running on the CPU, which is added below only as the last entry behind the GPU.
            if (gpu == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "%s: %s backend requested but not available", tag, kind_name(wanted));
                return VOCRIT_ERR_BACKEND;
            }
            plan.primary = gpu;
            plan.primary_kind = kind;
            plan.backends.push_back(gpu);
            append_accels(plan, tag);
            return append_cpu(plan, tag);
        }
        default:
            log_msg(VOCRIT_LOG_ERROR, "%s: invalid vocrit_backend_request value %d", tag, request);
            return VOCRIT_ERR_INVALID_ARG;
    }
}

vocrit_status init_with_device(int request, ggml_backend_dev_t dev, const char * tag, BackendPlan & plan) {
    // The test relies on auto being the lowest request value and ROCm the highest; init_backends
    // uses the same bounds.
    if (request < VOCRIT_BACKEND_AUTO || request > VOCRIT_BACKEND_ROCM) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid vocrit_backend_request value %d", tag, request);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The handle comes from the caller, so it is looked up by address before ggml is asked
    // anything about it; the message therefore does not print a device name either.
    if (!device_is_registered(dev)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: device handle is not registered with this runtime", tag);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_msg(VOCRIT_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", tag, device_name(dev));
        return VOCRIT_ERR_INVALID_ARG;
    }
    const BackendKind kind = classify_device(dev);
    // Auto takes the chosen device whatever its kind. With any other request the two choices must
    // agree, and neither overrides the other.
    if (request != VOCRIT_BACKEND_AUTO && request_kind(request) != kind) {
        log_msg(VOCRIT_LOG_ERROR, "%s: selected %s device does not match requested %s backend", tag, kind_name(kind),
                kind_name(request_kind(request)));
        return VOCRIT_ERR_INVALID_ARG;
    }
    plan.backends.reserve(1);
    ggml_backend_t b = dev_init_checked(dev, tag);
    if (b == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to initialize selected device %s", tag, device_name(dev));
        return VOCRIT_ERR_BACKEND;
    }
    log_msg(VOCRIT_LOG_INFO, "%s: using selected %s device: %s", tag, kind_name(kind), device_name(dev));
    plan.primary = b;
    plan.primary_kind = kind;
    if (kind == BackendKind::metal && load_common::metal_backend_lacks_simdgroup_mm(b, dev)) {
        warn_weak_metal(tag, dev);  // the caller chose this device: use it anyway
    }
    if (kind == BackendKind::cpu) {
        // The selected CPU backend is the plan's one CPU backend.
        if (request == VOCRIT_BACKEND_CPU_ACCEL) {
            append_accels(plan, tag);
        }
        // Listed after any accelerators to keep the CPU last. Calling append_cpu as well would
        // open a second CPU backend.
        plan.backends.push_back(b);
        return VOCRIT_OK;
    }
    plan.backends.push_back(b);
    append_accels(plan, tag);
    return append_cpu(plan, tag);
}

}  // namespace

// The source is left with no primary and an empty list, so its destructor frees nothing and each
// backend keeps a single owner.
BackendPlan::BackendPlan(BackendPlan && other) noexcept
    : request(other.request),
      primary(std::exchange(other.primary, nullptr)),
      primary_kind(std::exchange(other.primary_kind, BackendKind::none)),
      backends(std::move(other.backends)) {
    other.backends.clear();
}

BackendPlan & BackendPlan::operator=(BackendPlan && other) noexcept {
    if (this != &other) {
        // The backends held so far are freed before their handles are overwritten. Without the
        // self-assignment test above, this would free the very backends being kept.
        release();
        request = other.request;
        primary = std::exchange(other.primary, nullptr);
        primary_kind = std::exchange(other.primary_kind, BackendKind::none);
        backends = std::move(other.backends);
        other.backends.clear();
    }
    return *this;
}

BackendPlan::~BackendPlan() { release(); }

// Can be called repeatedly: an emptied plan has a null primary, which safe_backend_free ignores.
// The request is left as it is.
void BackendPlan::release() noexcept {
    // Looked up before the list is cleared. The primary is normally one of the entries, and
    // freeing it again after the loop would be a double free.
    const bool primary_listed = std::find(backends.begin(), backends.end(), primary) != backends.end();
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) {
        safe_backend_free(*it);
    }
    backends.clear();
    // A plan whose build stopped half-way may hold a primary it had not listed yet.
    if (!primary_listed) {
        safe_backend_free(primary);
    }
    primary = nullptr;
    primary_kind = BackendKind::none;
}

vocrit_status instantiate_backends(const BackendPlan & plan, const char * tag, std::vector<ggml_backend_t> & out) {
    // The caller's old backends go first, even if the call then fails. On return the list holds
    // one backend for each of the plan's, or none.
    release_backends(out);
    if (tag == nullptr) {
        tag = "vocrit";
    }
    if (plan.backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    out.reserve(plan.backends.size());
    for (ggml_backend_t model_backend : plan.backends) {
        // A null entry gives a null device and then a null backend, so it ends in the error branch
        // below, where device_name prints "?".
        ggml_backend_dev_t dev = model_backend != nullptr ? ggml_backend_get_device(model_backend) : nullptr;
        ggml_backend_t b = nullptr;
        try {
            b = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
        } catch (...) {
            b = nullptr;
        }
        // Stricter than loading, where a failing accelerator is skipped: a device in the plan has
        // opened once already, and a session missing one would no longer match its model's plan.
        if (b == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: cannot open device \"%s\" for a session", tag, device_name(dev));
            release_backends(out);
            return VOCRIT_ERR_BACKEND;
        }
        install_cpu_products(b);
        install_thread_hook(b, nullptr);  // its owner attaches a policy (SessionCore::ensure_backends)
        out.push_back(b);
    }
    return VOCRIT_OK;
}

void release_backends(std::vector<ggml_backend_t> & backends) noexcept {
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) {
        safe_backend_free(*it);
    }
    backends.clear();
}

namespace load_common {

bool metal_backend_lacks_simdgroup_mm(ggml_backend_t backend, ggml_backend_dev_t dev) {
    // Asked first, so the switch works in builds without Metal too, where it is the only way to
    // get true.
    if (switch_names_device("VOCRIT_TEST_METAL_NO_SIMDGROUP_MM", device_name(dev))) {
        return true;
    }
#ifdef GGML_USE_METAL
    // Apple7 is the first GPU family with simdgroup matrix multiply.
    return backend != nullptr && ggml_backend_is_metal(backend) && !ggml_backend_metal_supports_family(backend, 7);
#else
    return false;
#endif
}

vocrit_status init_backends(int request, const vocrit_device * device, const char * tag, BackendPlan & plan) {
    plan.release();
    // An out-of-range request is recorded as 0, but the original value is what gets passed on, so
    // the functions below still reject it and log the number the caller gave.
    plan.request = (request >= VOCRIT_BACKEND_AUTO && request <= VOCRIT_BACKEND_ROCM) ? request : 0;
    if (tag == nullptr) {
        tag = "vocrit";
    }
    if (device == nullptr) {
        return init_without_device(request, tag, plan);
    }
    return init_with_device(request, as_ggml_device(device), tag, plan);
}

vocrit_status init_backends(const vocrit_model_load_params & params, const char * tag, BackendPlan & plan) {
    return init_backends(params.backend, params.device, tag, plan);
}

}  // namespace load_common

}  // namespace vocrit
