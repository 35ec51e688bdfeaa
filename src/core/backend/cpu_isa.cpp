/*
 * Settles which instruction-set level applies: the processor is probed, then VOCRIT_CPU_ISA may
 * lower the result but not raise it. Each answer is kept in a function-local static on first call,
 * so later changes to the variable have no effect.
 */
#include "core/backend/cpu_isa.h"

#include "core/base/log.h"
#include "core/exec/env.h"

#include <cstring>

namespace vocrit {

namespace {

cpu_isa detect() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    if (!avx2) return cpu_isa::none;
    // Reached only with AVX2, FMA and F16C present; a processor with avx512f but not avx512vl gets
    // avx2.
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return avx512 ? cpu_isa::avx512 : cpu_isa::avx2;
#else
    return cpu_isa::none;
#endif
}

cpu_isa from_env() {
    const char * cap = env::str("VOCRIT_CPU_ISA");
    bool unknown = false;
    const cpu_isa isa = capped_isa(processor_isa(), cap, &unknown);
    if (unknown) {
        // cap is non-null here, since only non-empty text sets unknown; kernel_isa's static
        // initialiser makes this warn at most once.
        log_msg(VOCRIT_LOG_WARN, "VOCRIT_CPU_ISA=%s is not one of avx512, avx2, none; using %s\n", cap,
                cpu_isa_name(isa));
    }
    return isa;
}

}  // namespace

cpu_isa processor_isa() {
    static const cpu_isa isa = detect();
    return isa;
}

cpu_isa kernel_isa() {
    static const cpu_isa isa = from_env();
    return isa;
}

cpu_isa capped_isa(cpu_isa processor, const char * cap, bool * unknown) {
    if (unknown != nullptr) *unknown = false;
    if (cap == nullptr || cap[0] == '\0') return processor;
    cpu_isa want;
    if (std::strcmp(cap, "avx512") == 0) {
        want = cpu_isa::avx512;
    } else if (std::strcmp(cap, "avx2") == 0) {
        want = cpu_isa::avx2;
    } else if (std::strcmp(cap, "none") == 0) {
        want = cpu_isa::none;
    } else {
        if (unknown != nullptr) *unknown = true;
        return processor;
    }
    // Needs the enumerators to ascend from none to avx512: capping an avx2 processor at avx512
    // leaves avx2.
    return static_cast<int>(want) < static_cast<int>(processor) ? want : processor;
}

const char * cpu_isa_name(cpu_isa isa) {
    switch (isa) {
        case cpu_isa::avx512: return "avx512";
        case cpu_isa::avx2: return "avx2";
        case cpu_isa::none: break;
    }
    return "none";
}

}  // namespace vocrit
