// The widest x86 instruction set the engine's own CPU kernels may use.
//
// Every kernel in this folder that has vector paths asks kernel_isa() which one to take, so one
// switch moves them all: VOCRIT_CPU_ISA=avx2 runs the 8-lane paths on a processor that has
// AVX-512, VOCRIT_CPU_ISA=none leaves every graph to ggml's own nodes (and the engine's plain
// loops), which is how the narrower paths are tested and measured on a wide machine. The
// variable is read once, on the first call; it can lower the width, never raise it above the
// processor's. ggml's own kernels are not affected: they follow how ggml was compiled.
#pragma once

namespace vocrit {

enum class cpu_isa {
    none = 0,    // no engine vector kernel: ggml's nodes and plain loops
    avx2 = 1,    // AVX2 with FMA and F16C
    avx512 = 2,  // AVX-512 F, BW, VL and DQ, with the above
};

// The width the kernels use in this process: the processor's, capped by VOCRIT_CPU_ISA.
cpu_isa kernel_isa();

// True when kernel_isa() is at least `isa`.
inline bool kernel_isa_has(cpu_isa isa) { return static_cast<int>(kernel_isa()) >= static_cast<int>(isa); }

// The processor's own width, whatever VOCRIT_CPU_ISA says.
cpu_isa processor_isa();

// The width a cap leaves of `processor`: `cap` is a VOCRIT_CPU_ISA value ("avx512", "avx2",
// "none"; null or empty for none given). An unknown value sets *unknown (when given) and
// leaves the processor's width.
cpu_isa capped_isa(cpu_isa processor, const char * cap, bool * unknown = nullptr);

// "avx512", "avx2" or "none".
const char * cpu_isa_name(cpu_isa isa);

}  // namespace vocrit
