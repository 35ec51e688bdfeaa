// The process-wide allowed-backend mask: which ggml backend modules may register. The caller
// stores a mask (vocrit_init_backends_ex), VOCRIT_BACKENDS narrows it, the CPU group is always
// allowed, and the first registration decision freezes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vocrit::backend_mask {

constexpr uint32_t k_cpu = 0x00000001u;
constexpr uint32_t k_metal = 0x00000002u;
constexpr uint32_t k_vulkan = 0x00000004u;
constexpr uint32_t k_cuda = 0x00000008u;
constexpr uint32_t k_rocm = 0x00000010u;
constexpr uint32_t k_other = 0x80000000u;
constexpr uint32_t k_all = 0xFFFFFFFFu;

// Parses a VOCRIT_BACKENDS value: tokens split at ',', ' ' and TAB, matched whole and
// case-insensitively. Null or empty gives k_all. `unknown` (optional) reports whether any
// token was not a known name.
uint32_t parse_env_value(const char * value, bool * unknown);

// The groups a mask allows, for messages: "all", or "cpu" followed by ",metal" and so on.
void format_allowed(uint32_t mask, char * buf, size_t size);

// The mask taken from VOCRIT_BACKENDS, read once per process; an unknown name is logged once.
uint32_t env_backend_mask();

// The group bit of a module name ("cpu", "blas", "zendnn", "metal", "vulkan", "cuda", "hip";
// case-insensitive); every other name, the empty name and null give k_other.
uint32_t module_mask_bit(const char * name);

// (stored AND env) OR cpu.
constexpr uint32_t effective(uint32_t stored, uint32_t env) { return (stored & env) | k_cpu; }

// Whether a module may register under a stored and an environment mask.
bool module_allowed(const char * name, uint32_t stored, uint32_t env);

// The effective mask of this process now.
uint32_t effective_mask();

// Stores a requested mask unless the state is frozen. Returns true when stored; otherwise
// `frozen_stored` receives the stored mask that is in force.
bool try_store(uint32_t requested, uint32_t & frozen_stored);

// The registration filter ggml consults: freezes the mask, then decides. Never throws.
bool backend_reg_filter(const char * module_name) noexcept;

// Installs backend_reg_filter into ggml (idempotent). Runs before main from a static
// initializer; registry users call it too, which also links the initializer in.
void install_reg_filter() noexcept;

}  // namespace vocrit::backend_mask
