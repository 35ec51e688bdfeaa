// Compute backends: which registered ggml devices a model runs on (the backend plan), how
// devices are classified, and the guarded releases every ggml backend, buffer, scheduler
// and compute context goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/exec/env.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit {

enum class BackendKind : int32_t {
    none = 0,
    cpu = 1,
    metal = 2,
    vulkan = 3,
    cuda = 4,
    rocm = 5,
    sycl = 6,
    accel = 7,
    gpu = 8,  // a GPU of no known family; as a wanted kind, any GPU
};

// "cpu", "metal", ...; "unknown" outside 1..8.
const char * kind_name(BackendKind kind);

// True for the CPU-class primary backends (none, cpu, accel). Their one-query attention reads
// positions only up to the last one its mask opens, so a step graph over a wider window gives
// the logits of a graph built for exactly the positions in use.
bool cpu_class(BackendKind primary);

// Whether graphs given to `backend` compute on the CPU (a CPU-class device), where the engine's
// own CPU nodes run: what a cache allocated there tells the graphs that read it.
bool computes_on_cpu(ggml_backend_t backend);

// Whether a graph tensor's data will live in the CPU's memory: its (or its view source's) buffer
// a host buffer of the CPU (or of no device), or host memory without a buffer.
bool data_on_cpu(const ggml_tensor * t);

// True when both are non-null and `reg_name` begins with `prefix` (case-sensitive).
bool reg_name_is(const char * reg_name, const char * prefix);

// Kind of a device from its ggml device type and its backend registry's name.
BackendKind classify_backend_type(int dev_type, const char * reg_name);
BackendKind classify_device(ggml_backend_dev_t dev);

// Indices of the GPU entries in order, then of the integrated-GPU entries in order.
std::vector<int> gpu_probe_order(const std::vector<int> & dev_types);

// The backend kind a request stands for (none for auto and for invalid values).
BackendKind request_kind(int request);

// ggml's one-time clock set-up, run once per process by every entry point that may time.
void ensure_ggml_time_init();

// Whether large F32 products go to the platform BLAS: VOCRIT_BLAS_PRODUCTS when set ("0"
// off, anything else on), otherwise on with Accelerate and off with OpenBLAS.
bool blas_products_wanted();

// Whether large products go to the packed products (CPUs with AVX-512, or AVX2 for the weight
// types and shapes where the 8-lane form beats ggml's kernels; see cpu_products.cpp): on unless
// VOCRIT_PACKED_PRODUCTS starts with '0'. The platform BLAS, when wanted, comes first.
bool packed_products_wanted();

// Sets the engine's product hook on a CPU backend instance (cpu_products.h): its large matrix
// products go to the platform BLAS or the packed products when wanted (otherwise ggml's own
// kernels), its one-row products to the one-row kernel where the CPU has it. Called with every
// CPU backend the engine creates; other backends are left alone.
void install_cpu_products(ggml_backend_t cpu);

// A new CPU backend with the engine's products installed (null when ggml cannot make one).
ggml_backend_t init_cpu_backend();

// The public device handle is the ggml device itself.
inline ggml_backend_dev_t as_ggml_device(const vocrit_device * dev) {
    return reinterpret_cast<ggml_backend_dev_t>(const_cast<vocrit_device *>(dev));
}
inline const vocrit_device * as_public_device(ggml_backend_dev_t dev) {
    return reinterpret_cast<const vocrit_device *>(dev);
}

// ggml's device registry, with the range checks ggml leaves to its callers (it aborts on a
// bad index). Every use installs the registration filter first, so no registration can
// slip past it whatever the order of static initialisation.
size_t registry_device_count();
ggml_backend_dev_t registry_device(size_t index);  // null when out of range
bool device_is_registered(ggml_backend_dev_t dev);

// The compute backends of a model, in scheduler order: the primary first when it is not the
// CPU, then accelerator backends, then exactly one CPU backend last. The plan owns them and
// frees them (in reverse order) when released or destroyed.
struct BackendPlan {
    int32_t request = 0;  // the request when it lies in 0..6, else 0
    ggml_backend_t primary = nullptr;
    BackendKind primary_kind = BackendKind::none;
    std::vector<ggml_backend_t> backends;

    BackendPlan() = default;
    BackendPlan(const BackendPlan &) = delete;
    BackendPlan & operator=(const BackendPlan &) = delete;
    BackendPlan(BackendPlan && other) noexcept;
    BackendPlan & operator=(BackendPlan && other) noexcept;
    ~BackendPlan();

    // Frees the backends in reverse list order, then clears primary and primary_kind.
    void release() noexcept;
};

namespace load_common {

// Builds `plan` for a backend request and an optional explicit device (from the load
// parameters); `tag` (the architecture's name) prefixes every log line. Returns 0, 1 for an
// invalid request, an unusable explicit device or a kind mismatch, 8 when a backend cannot
// be initialised or no device of a requested kind exists.
vocrit_status init_backends(int request, const vocrit_device * device, const char * tag, BackendPlan & plan);
vocrit_status init_backends(const vocrit_model_load_params & params, const char * tag, BackendPlan & plan);

// True when a Metal backend lacks simdgroup matrix multiply (pre-Apple7 GPU), or when the
// test switch VOCRIT_TEST_METAL_NO_SIMDGROUP_MM names the device.
bool metal_backend_lacks_simdgroup_mm(ggml_backend_t backend, ggml_backend_dev_t dev);

}  // namespace load_common

// Guarded releases: null is a no-op; a failure inside ggml is contained and logged as a
// warning, never propagated.
void safe_backend_free(ggml_backend_t backend) noexcept;
void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept;
void safe_sched_free(ggml_backend_sched_t sched) noexcept;

// Frees a tensor context and then its buffer (either may be null) and nulls both.
void release_tensors(ggml_context *& ctx, ggml_backend_buffer_t & buffer) noexcept;

// Frees a session's per-run compute scratch and nulls both pointers.
void release_compute_scratch(ggml_backend_sched_t & sched, ggml_context *& ctx) noexcept;

// A session's own instances of a model's backends: a fresh backend on the device of each
// backend of `plan`, in the same order. A scheduler over them reads the model's weight
// buffers but computes in state of its own: a ggml backend instance keeps per-instance
// scratch (the CPU backend's work buffer and thread count, a GPU backend's command queue),
// so two graphs computed at once on one instance would corrupt each other. Returns 0; 1 for
// a plan without backends; 8 when a device cannot be initialised (`out` is then empty).
vocrit_status instantiate_backends(const BackendPlan & plan, const char * tag, std::vector<ggml_backend_t> & out);
// Frees the backends in reverse order and empties the list.
void release_backends(std::vector<ggml_backend_t> & backends) noexcept;

// Whether a backend name (null or empty: the default) names ggml's CPU backend.
bool backend_name_is_cpu(const char * backend_name);

namespace flash {

// Applies VOCRIT_NO_FLASH (both off) and then VOCRIT_FORCE_FLASH (both on; forcing wins) to
// a caller's two flash-attention switches.
void apply_env_overrides(bool & first, bool & second);

// Scores (queries x keys x heads x batch) up to which the CPU computes attention as plain
// products and a softmax: ggml's CPU flash attention walks one query row at a time with
// vector dot products, at about a third of the speed of the large products, and saves
// nothing while the scores stay this small (32 MiB).
constexpr int64_t kCpuPlainScoreElements = int64_t{8} << 20;

// Whether flash attention is the faster form for attention with `score_elements` scores on
// the backend named `backend_name` (null or empty: the CPU): always on other backends,
// beyond `plain_budget` on the CPU. A caller whose attention runs once per long window, where
// the plain form's speed pays for its scratch, gives a larger budget. The environment
// overrides still apply after.
bool pays_for_scores(const char * backend_name, int64_t score_elements,
                     int64_t plain_budget = kCpuPlainScoreElements);

// The flash switch of one attention: on where `allowed` and flash pays for the scores (within
// `plain_budget`, as above), then the environment overrides.
bool attention_switch(const char * backend_name, int64_t score_elements, bool allowed = true,
                      int64_t plain_budget = kCpuPlainScoreElements);

}  // namespace flash

}  // namespace vocrit
