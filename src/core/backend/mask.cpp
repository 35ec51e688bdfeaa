/*
 * Keeps one process-wide atomic word holding the stored backend mask plus a frozen flag, and
 * answers from it whether a backend module may register. A caller may replace the mask through
 * try_store until backend_reg_filter runs for the first time; that call sets the flag, and later
 * stores are refused. Each decision maps the module name to a group bit and tests it against the
 * stored mask narrowed by the cached environment mask, with the CPU bit added.
 */
#include "core/backend/mask.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/exec/env.h"
#include "core/base/log.h"

namespace vocrit::backend_mask {
namespace {

// Low 32 bits: the stored mask; bit 32: frozen (set by the first registration decision).
constexpr uint64_t k_frozen = uint64_t{1} << 32;
// Starts unfrozen with every group allowed, so without a store only the environment narrows the
// choice.
std::atomic<uint64_t> s_backend_mask_state{k_all};

struct Named {
    const char * name;
    uint32_t bit;
};

// Names accepted in VOCRIT_BACKENDS.
constexpr Named k_env_names[] = {
    {"cpu", k_cpu}, {"metal", k_metal}, {"vulkan", k_vulkan}, {"cuda", k_cuda},
    {"rocm", k_rocm}, {"other", k_other}, {"all", k_all},
};

// Module names ggml asks about, by group (ROCm registers as "hip").
constexpr Named k_modules[] = {
    {"cpu", k_cpu}, {"blas", k_cpu}, {"zendnn", k_cpu}, {"metal", k_metal},
    {"vulkan", k_vulkan}, {"cuda", k_cuda}, {"hip", k_rocm},
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison of the n bytes at `s` with the whole of `word`.
bool span_equals(const char * s, size_t n, const char * word) {
    if (std::strlen(word) != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Only the input is lowered, so the table words must be written in lower case.
        if (lower(s[i]) != word[i]) {
            return false;
        }
    }
    return true;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

uint32_t parse_env_value(const char * value, bool * unknown) {
    if (unknown != nullptr) {
        *unknown = false;
    }
    if (value == nullptr || value[0] == '\0') {
        return k_all;
    }
    // Starts empty, so a value with separators alone or only unknown names yields 0, not k_all;
    // effective() then leaves just the CPU group. "CUDA, metal" gives 0x8 | 0x2 = 0xA.
    uint32_t mask = 0;
    const char * p = value;
    while (*p != '\0') {
        while (*p != '\0' && is_separator(*p)) {
            ++p;
        }
        const char * start = p;
        while (*p != '\0' && !is_separator(*p)) {
            ++p;
        }
        const size_t n = static_cast<size_t>(p - start);
        // Happens only when separators end the value; the outer loop then stops at the terminator.
        if (n == 0) {
            continue;
        }
        bool matched = false;
        for (const Named & e : k_env_names) {
            if (span_equals(start, n, e.name)) {
                mask |= e.bit;
                matched = true;
                break;
            }
        }
        if (!matched && unknown != nullptr) {
            *unknown = true;
        }
    }
    return mask;
}

void format_allowed(uint32_t mask, char * buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return;
    }
    // The CPU bit is implied, so 0xFFFFFFFE, with only that bit clear, also counts as "all".
    if (mask >= 0xFFFFFFFEu) {
        std::snprintf(buf, size, "all");
        return;
    }
    std::snprintf(buf, size, "cpu");
    static constexpr Named k_listed[] = {
        {"metal", k_metal}, {"vulkan", k_vulkan}, {"cuda", k_cuda}, {"rocm", k_rocm}, {"other", k_other},
    };
    for (const Named & e : k_listed) {
        if ((mask & e.bit) != 0) {
            // Truncated output still ends in a null within the buffer, so used stays below size
            // and the subtraction cannot wrap.
            const size_t used = std::strlen(buf);
            std::snprintf(buf + used, size - used, ",%s", e.name);
        }
    }
}

uint32_t env_backend_mask() {
    // The static initialiser runs once, even with concurrent first callers, so later changes to
    // the variable have no effect.
    static const uint32_t mask = [] {
        const char * raw = env::str("VOCRIT_BACKENDS");
        bool unknown = false;
        const uint32_t m = parse_env_value(raw, &unknown);
        if (unknown) {
            char allows[64];
            format_allowed(m, allows, sizeof allows);
            log_msg(VOCRIT_LOG_ERROR,
                    "VOCRIT_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
                    "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                    raw, allows);
        }
        return m;
    }();
    return mask;
}

uint32_t module_mask_bit(const char * name) {
    const char * n = name != nullptr ? name : "";
    for (const Named & e : k_modules) {
        if (span_equals(n, std::strlen(n), e.name)) {
            return e.bit;
        }
    }
    return k_other;
}

bool module_allowed(const char * name, uint32_t stored, uint32_t env) {
    return (module_mask_bit(name) & effective(stored, env)) != 0;
}

uint32_t effective_mask() {
    const auto stored = static_cast<uint32_t>(s_backend_mask_state.load(std::memory_order_acquire));
    return effective(stored, env_backend_mask());
}

bool try_store(uint32_t requested, uint32_t & frozen_stored) {
    uint64_t cur = s_backend_mask_state.load(std::memory_order_seq_cst);
    // A failed exchange reloads cur, so a freeze that wins the race ends the loop. The requested
    // value is 32 bits wide and therefore never sets the frozen bit itself.
    while ((cur & k_frozen) == 0) {
        if (s_backend_mask_state.compare_exchange_weak(cur, uint64_t{requested}, std::memory_order_seq_cst)) {
            return true;
        }
    }
    frozen_stored = static_cast<uint32_t>(cur);
    return false;
}

bool backend_reg_filter(const char * module_name) noexcept {
    // Every decision freezes the mask: from the first registration on, what may register
    // can no longer change.
    const uint64_t prev = s_backend_mask_state.fetch_or(k_frozen, std::memory_order_acq_rel);
    // fetch_or changes only bit 32, so the low half of prev is exactly the mask that stays in
    // force.
    const bool allowed = module_allowed(module_name, static_cast<uint32_t>(prev), env_backend_mask());
    if (!allowed) {
        char line[160];
        std::snprintf(line, sizeof line, "backend '%s' not registered: excluded by allowed-backend mask",
                      module_name != nullptr ? module_name : "(null)");
        log_to_callback(VOCRIT_LOG_DEBUG, line);
    }
    return allowed;
}

}  // namespace vocrit::backend_mask
