// The cap on the instruction set the engine's kernels use (VOCRIT_CPU_ISA).
#include "core/backend/cpu_isa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/backend/one_row_product.h"
#include "core/backend/packed_products.h"

namespace vocrit {
namespace {

// Each row pairs a processor's width with a cap string and expects the lower of the two, so avx2
// capped by "avx512" stays avx2 and is not reported as unknown.
TEST(CpuIsa, CapLowersNeverRaises) {
    struct Case {
        cpu_isa processor;
        const char * cap;
        cpu_isa want;
        bool unknown;
    };
    // Names match exactly: "AVX2" and "avx2 " with its trailing space count as unknown and leave
    // the processor's width, while an unset or empty cap does the same without the flag.
    const Case cases[] = {
        {cpu_isa::avx512, nullptr, cpu_isa::avx512, false}, {cpu_isa::avx512, "", cpu_isa::avx512, false},
        {cpu_isa::avx512, "avx512", cpu_isa::avx512, false}, {cpu_isa::avx512, "avx2", cpu_isa::avx2, false},
        {cpu_isa::avx512, "none", cpu_isa::none, false},     {cpu_isa::avx2, "avx512", cpu_isa::avx2, false},
        {cpu_isa::avx2, "avx2", cpu_isa::avx2, false},       {cpu_isa::avx2, "none", cpu_isa::none, false},
        {cpu_isa::none, "avx512", cpu_isa::none, false},     {cpu_isa::none, "avx2", cpu_isa::none, false},
        {cpu_isa::avx512, "AVX2", cpu_isa::avx512, true},    {cpu_isa::avx2, "sse4", cpu_isa::avx2, true},
        {cpu_isa::avx512, "avx2 ", cpu_isa::avx512, true},
    };
    for (const Case & c : cases) {
        // Starts opposite to the expected value, so a call that never writes the flag fails.
        bool unknown = !c.unknown;
        // Streaming a null char pointer is undefined, hence the substitute text.
        EXPECT_EQ(capped_isa(c.processor, c.cap, &unknown), c.want)
            << cpu_isa_name(c.processor) << " capped by " << (c.cap ? c.cap : "(unset)");
        EXPECT_EQ(unknown, c.unknown) << (c.cap ? c.cap : "(unset)");
    }
}

// Run by ctest under each VOCRIT_CPU_ISA value: the process's width and the kernels' gates
// follow the variable.
TEST(CpuIsa, KernelsFollowTheVariable) {
    const cpu_isa want = capped_isa(processor_isa(), std::getenv("VOCRIT_CPU_ISA"));
    EXPECT_EQ(kernel_isa(), want);
    // With avx2 wanted, packed products are off but the one-row kernel stays on.
    EXPECT_EQ(packed_products_available(), want == cpu_isa::avx512);
    EXPECT_EQ(one_row_kernel_available(), want != cpu_isa::none);
}

}  // namespace
}  // namespace vocrit
