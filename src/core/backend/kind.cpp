// Device classification: which family a registered ggml device belongs to.
#include <cstring>

#include "core/backend/backend.h"

namespace vocrit {

const char * kind_name(BackendKind kind) {
    switch (kind) {
        case BackendKind::cpu: return "cpu";
        case BackendKind::metal: return "metal";
        case BackendKind::vulkan: return "vulkan";
        case BackendKind::cuda: return "cuda";
        case BackendKind::rocm: return "rocm";
        case BackendKind::sycl: return "sycl";
        case BackendKind::accel: return "accel";
        case BackendKind::gpu: return "gpu";
        default: return "unknown";
    }
}

// A device that could not be classified (none) counts as CPU, while an unrecognised GPU has the
// kind gpu and does not.
bool cpu_class(BackendKind k) { return k == BackendKind::none || k == BackendKind::cpu || k == BackendKind::accel; }

// A null backend gives false, although a null device would classify as none and so pass cpu_class.
bool computes_on_cpu(ggml_backend_t backend) {
    return backend != nullptr && cpu_class(classify_device(ggml_backend_get_device(backend)));
}

// A view without a buffer of its own is followed to the tensor it views, until one has a buffer or
// the chain ends. t must not be null.
bool data_on_cpu(const ggml_tensor * t) {
    while (t->buffer == nullptr && t->view_src != nullptr) t = t->view_src;
    if (t->buffer == nullptr) return t->data != nullptr;
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(t->buffer);
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(buft);
    // The owning device decides before the host test, so host-visible memory that belongs to a GPU
    // device does not count as CPU data.
    if (dev != nullptr) return ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
    return ggml_backend_buft_is_host(buft);
}

// A case-sensitive prefix match, so a name with a suffix, such as CUDA0, still matches CUDA; null
// on either side gives false.
bool reg_name_is(const char * reg_name, const char * prefix) {
    return reg_name != nullptr && prefix != nullptr && std::strncmp(reg_name, prefix, std::strlen(prefix)) == 0;
}

// The registry name is consulted only for GPU and integrated GPU types; for the others the device
// type settles the kind.
BackendKind classify_backend_type(int dev_type, const char * reg_name) {
    switch (dev_type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendKind::cpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendKind::accel;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU:
            if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BackendKind::metal;
            if (reg_name_is(reg_name, "Vulkan")) return BackendKind::vulkan;
            if (reg_name_is(reg_name, "CUDA")) return BackendKind::cuda;
            if (reg_name_is(reg_name, "ROCm")) return BackendKind::rocm;
            if (reg_name_is(reg_name, "SYCL")) return BackendKind::sycl;
            return BackendKind::gpu;
        default: return BackendKind::none;
    }
}

BackendKind classify_device(ggml_backend_dev_t dev) {
    if (dev == nullptr) {
        return BackendKind::none;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    // A device without a registry passes a null name, which matches no prefix, so a GPU of that
    // sort becomes the generic gpu.
    return classify_backend_type(static_cast<int>(ggml_backend_dev_type(dev)),
                                 reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

// One pass per type puts discrete GPUs before integrated ones and keeps registry order within
// each; other types are left out. Types {IGPU, CPU, GPU, GPU} give {2, 3, 0}.
std::vector<int> gpu_probe_order(const std::vector<int> & dev_types) {
    std::vector<int> order;
    for (int want : {static_cast<int>(GGML_BACKEND_DEVICE_TYPE_GPU), static_cast<int>(GGML_BACKEND_DEVICE_TYPE_IGPU)}) {
        for (size_t i = 0; i < dev_types.size(); ++i) {
            if (dev_types[i] == want) {
                order.push_back(static_cast<int>(i));
            }
        }
    }
    return order;
}

// Both CPU requests map to cpu, and a request not listed gives none.
BackendKind request_kind(int request) {
    switch (request) {
        case VOCRIT_BACKEND_CPU:
        case VOCRIT_BACKEND_CPU_ACCEL: return BackendKind::cpu;
        case VOCRIT_BACKEND_METAL: return BackendKind::metal;
        case VOCRIT_BACKEND_VULKAN: return BackendKind::vulkan;
        case VOCRIT_BACKEND_CUDA: return BackendKind::cuda;
        case VOCRIT_BACKEND_ROCM: return BackendKind::rocm;
        default: return BackendKind::none;
    }
}

}  // namespace vocrit
