// Backend selection on this machine (the CPU is its only device), device classification,
// the allowed-backend rules as pure functions, and the guarded releases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/mask.h"
#include "ggml-cpu.h"
#include "log_capture.h"
#include "vocrit.h"

using vocrit::BackendKind;
namespace mask = vocrit::backend_mask;

namespace {

// Checks the backend layer mostly through tables: each row holds an input and the expected result,
// and one loop runs them all. The mask, flash and classification tests call functions with plain
// values, while the device, plan and release tests work on real ggml objects of the CPU device.
// Messages go to one capture shared by the whole process and installed on the first call of
// logs(). Tests that look for a message therefore call logs() before the action and clear the
// lines that earlier steps left.
LogCapture & logs() {
    static LogCapture c;
    // The comma expression calls install() and yields true; as the initializer of a static it runs
    // once, however often logs() is called.
    static const bool installed = (c.install(), true);
    (void)installed;
    return c;
}

// Sets (or with null, clears) an environment variable for one scope; for switches that are
// read at every use.
struct ScopedEnv {
    // A copy of the name, so the destructor doesn't depend on the caller's string still being
    // there.
    std::string name;
    ScopedEnv(const char * n, const char * value) : name(n) {
        if (value != nullptr) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }
    // Clears the variable and doesn't bring back an earlier value, so after the scope it is unset
    // even if it was set before.
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

}  // namespace

// Null and empty text mean no restriction, but text with nothing except separators names no
// backend and gives 0. Commas, spaces and tabs separate names and case doesn't matter: "METAL,
// cpu" is 0x2 | 0x1 = 0x3. An unknown word sets the flag without spoiling the rest, so "metal,gpu"
// still gives 0x2.
TEST(BackendMask, ParseTable) {
    struct Case {
        const char * value;
        uint32_t mask;
        bool unknown;
    } cases[] = {
        {nullptr, 0xFFFFFFFFu, false},
        {"", 0xFFFFFFFFu, false},
        {"cpu", 0x1u, false},
        {"METAL, cpu", 0x3u, false},
        {"all", 0xFFFFFFFFu, false},
        {",,", 0x0u, false},
        {" \t, ", 0x0u, false},
        {"metal,gpu", 0x2u, true},
        {"rocm", 0x10u, false},
        {"Vulkan\tCUDA", 0xCu, false},
        {"other", 0x80000000u, false},
        {"cp", 0x0u, true},       // only a beginning of a name
        {"cpus", 0x0u, true},     // a longer word
        {"metal,,cuda", 0xAu, false},
    };
    for (const Case & c : cases) {
        // Starts as the opposite of the expected value, so the check fails if the parser leaves
        // the flag unwritten.
        bool unknown = !c.unknown;
        EXPECT_EQ(mask::parse_env_value(c.value, &unknown), c.mask) << (c.value ? c.value : "(null)");
        EXPECT_EQ(unknown, c.unknown) << (c.value ? c.value : "(null)");
    }
}

// The cpu bit is implied: mask 0 still prints "cpu", and 0xFFFFFFFE prints "all" like the full
// mask. 0x8000001E has the named bits and the top one, "other", but not the bits between, so it is
// spelled out.
TEST(BackendMask, AllowedListText) {
    struct Case {
        uint32_t mask;
        const char * text;
    } cases[] = {
        {0x0u, "cpu"},
        {0x2u, "cpu,metal"},
        {0x1Fu, "cpu,metal,vulkan,cuda,rocm"},
        {0x8000001Eu, "cpu,metal,vulkan,cuda,rocm,other"},
        {0xFFFFFFFEu, "all"},
        {0xFFFFFFFFu, "all"},
    };
    for (const Case & c : cases) {
        // The longest list in the table, "cpu,metal,vulkan,cuda,rocm,other", takes 32 characters
        // and the terminator, so 64 bytes hold it.
        char buf[64];
        mask::format_allowed(c.mask, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << std::hex << c.mask;
    }
}

// Outside the CPU group a module needs its bit in both masks: metal (0x2) passes with env 0x3 but
// not with 0x1, and a stored 0x1 refuses it whatever env says. Names without a bit of their own,
// such as "sycl", "rocm", an empty name or null, fall under "other", the top bit. That is why
// "external" fails with 0x7FFFFFFF.
TEST(BackendMask, ModuleDecisions) {
    struct Case {
        const char * module;
        uint32_t stored;
        uint32_t env;
        bool allowed;
    } cases[] = {
        {"cpu", 0x0u, 0x0u, true},  // the CPU group is always allowed
        {"blas", 0x0u, 0xFFFFFFFFu, true},
        {"ZenDNN", 0x2u, 0x2u, true},
        {"metal", 0xFFFFFFFFu, 0x1u, false},
        {"metal", 0xFFFFFFFFu, 0x3u, true},
        {"metal", 0x1u, 0xFFFFFFFFu, false},
        {"hip", 0xFFFFFFFFu, 0x10u, true},
        {"rocm", 0xFFFFFFFFu, 0x10u, false},  // ROCm registers as "hip"
        {"cuda", 0xFFFFFFFFu, 0x8u, true},
        {"vulkan", 0xFFFFFFFFu, 0x8u, false},
        {"external", 0xFFFFFFFFu, 0xFFFFFFFFu, true},
        {"external", 0x7FFFFFFFu, 0xFFFFFFFFu, false},
        {"sycl", 0xFFFFFFFFu, 0x80000000u, true},
        {"", 0x1Fu, 0xFFFFFFFFu, false},
        {nullptr, 0x80000000u, 0xFFFFFFFFu, true},
        {nullptr, 0x1u, 0xFFFFFFFFu, false},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(mask::module_allowed(c.module, c.stored, c.env), c.allowed)
            << (c.module ? c.module : "(null)") << " stored " << std::hex << c.stored << " env " << c.env;
    }
}

// Flash attention pays off the CPU always, and on it once the scores pass 32 MiB, or the
// caller's own budget.
TEST(FlashPolicy, PaysForScores) {
    // The limit counts score elements, not bytes.
    const int64_t limit = vocrit::flash::kCpuPlainScoreElements;
    // A caller's budget six times the default; with it limit + 1 scores on the CPU stay with plain
    // attention, and the switch comes only at wide + 1.
    const int64_t wide = 6 * limit;
    const struct {
        const char * backend;
        int64_t scores;
        int64_t budget;
        bool flash;
    } cases[] = {
        {nullptr, 1, limit, false},      {"", limit, limit, false},        {"CPU", limit, limit, false},
        {"CPU", limit + 1, limit, true}, {nullptr, limit + 1, limit, true}, {"Metal", 1, limit, true},
        {"Vulkan0", limit, limit, true}, {"CPU", limit + 1, wide, false},   {"CPU", wide, wide, false},
        {"CPU", wide + 1, wide, true},   {"Metal", 1, wide, true},
    };
    // The comparison is strict: exactly the budget is still plain on the CPU, one element more is
    // flash. A null or empty backend name is treated as the CPU, while "Metal" and "Vulkan0" get
    // flash even at or below the budget.
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.backend != nullptr ? c.backend : "(null)") + " " + std::to_string(c.scores) +
                     " of " + std::to_string(c.budget));
        EXPECT_EQ(vocrit::flash::pays_for_scores(c.backend, c.scores, c.budget), c.flash);
        EXPECT_EQ(vocrit::flash::attention_switch(c.backend, c.scores, true, c.budget), c.flash);
        // With the third argument false the answer is no, even for rows where flash would pay.
        EXPECT_FALSE(vocrit::flash::attention_switch(c.backend, c.scores, false, c.budget));
        // Leaving out the budget must give the same answer as passing the default limit, so this
        // is checked just for the rows that use it.
        if (c.budget == limit) EXPECT_EQ(vocrit::flash::pays_for_scores(c.backend, c.scores), c.flash);
    }
}

// The device type is looked at first: a CPU type stays cpu even under the registry name "Metal",
// and a META or unknown type gives none even under "CPU". For GPU and IGPU types the registry name
// picks the kind, and an unrecognised or null name falls back to the general gpu.
TEST(BackendKind, Classification) {
    struct Case {
        int type;
        const char * reg;
        BackendKind kind;
    } cases[] = {
        {GGML_BACKEND_DEVICE_TYPE_CPU, "Metal", BackendKind::cpu},
        {GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", BackendKind::accel},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL", BackendKind::metal},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal", BackendKind::metal},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan", BackendKind::vulkan},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", BackendKind::cuda},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", BackendKind::rocm},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "SYCL", BackendKind::sycl},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "vulkan", BackendKind::gpu},  // case-sensitive
        {GGML_BACKEND_DEVICE_TYPE_GPU, "OpenCL", BackendKind::gpu},
        {GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, BackendKind::gpu},
        {GGML_BACKEND_DEVICE_TYPE_META, "CPU", BackendKind::none},
        {-1, "CPU", BackendKind::none},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(vocrit::classify_backend_type(c.type, c.reg), c.kind) << c.type << " " << (c.reg ? c.reg : "(null)");
    }
    EXPECT_EQ(vocrit::classify_device(nullptr), BackendKind::none);

    // Indexed by the kind's number, so the order here pins the numbering of the enum. 0 and 9 give
    // "unknown", as does -1 below.
    const char * names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", "unknown"};
    for (int k = 0; k <= 9; ++k) {
        EXPECT_STREQ(vocrit::kind_name(static_cast<BackendKind>(k)), names[k]);
    }
    EXPECT_STREQ(vocrit::kind_name(static_cast<BackendKind>(-1)), "unknown");
    EXPECT_FALSE(vocrit::reg_name_is(nullptr, "MTL"));
    EXPECT_FALSE(vocrit::reg_name_is("MTL", nullptr));
    // The comparison is by prefix, so a name with a device number still matches; a name shorter
    // than the prefix doesn't, and null on either side is false.
    EXPECT_TRUE(vocrit::reg_name_is("MTL0", "MTL"));
    EXPECT_FALSE(vocrit::reg_name_is("MT", "MTL"));
}

TEST(BackendKind, GpuProbeOrder) {
    const int cpu = GGML_BACKEND_DEVICE_TYPE_CPU, gpu = GGML_BACKEND_DEVICE_TYPE_GPU;
    const int igpu = GGML_BACKEND_DEVICE_TYPE_IGPU, accel = GGML_BACKEND_DEVICE_TYPE_ACCEL;
    // The result holds positions in the input: first the discrete GPUs (2 and 5), then the
    // integrated ones (0 and 4), each group in its original order. CPU and accelerator devices are
    // left out.
    EXPECT_EQ(vocrit::gpu_probe_order({igpu, cpu, gpu, accel, igpu, gpu}), (std::vector<int>{2, 5, 0, 4}));
    EXPECT_EQ(vocrit::gpu_probe_order({cpu, accel}), std::vector<int>{});
    EXPECT_EQ(vocrit::gpu_probe_order({}), std::vector<int>{});
}

// str() treats an empty variable as unset, while flag() also wants a value that switches on: "0x"
// is returned as text but counts as off, "yes" as on. The inner blocks end each setting before the
// next one starts.
TEST(EnvReaders, StrFlagAndFlashOverrides) {
    {
        ScopedEnv e("VOCRIT_TEST_SOME_SWITCH", "");
        EXPECT_EQ(vocrit::env::str("VOCRIT_TEST_SOME_SWITCH"), nullptr);
        EXPECT_FALSE(vocrit::env::flag("VOCRIT_TEST_SOME_SWITCH"));
    }
    {
        ScopedEnv e("VOCRIT_TEST_SOME_SWITCH", "0x");
        EXPECT_STREQ(vocrit::env::str("VOCRIT_TEST_SOME_SWITCH"), "0x");
        EXPECT_FALSE(vocrit::env::flag("VOCRIT_TEST_SOME_SWITCH"));
    }
    {
        ScopedEnv e("VOCRIT_TEST_SOME_SWITCH", "yes");
        EXPECT_TRUE(vocrit::env::flag("VOCRIT_TEST_SOME_SWITCH"));
    }
    EXPECT_EQ(vocrit::env::str(nullptr), nullptr);

    struct Case {
        const char * no_flash;
        const char * force_flash;
        bool in;
        bool out;
    } cases[] = {
        {nullptr, nullptr, true, true},   {"1", nullptr, true, false}, {nullptr, "1", false, true},
        {"1", "1", false, true},          {nullptr, "0", false, false}, {"0", nullptr, true, true},
    };
    // The force switch wins when both are on: with "1" and "1" a false input becomes true. A value
    // of "0" acts as if the variable were unset, so the input passes through.
    for (const Case & c : cases) {
        ScopedEnv a("VOCRIT_NO_FLASH", c.no_flash), b("VOCRIT_FORCE_FLASH", c.force_flash);
        // Both flags start with the same value and must both come out changed, which shows that
        // the override isn't applied to one of them alone.
        bool x = c.in, y = c.in;
        vocrit::flash::apply_env_overrides(x, y);
        EXPECT_EQ(x, c.out);
        EXPECT_EQ(y, c.out);
    }
}

TEST(Devices, ListingAndInfo) {
    ASSERT_GE(vocrit_device_count(), 1);
    // An index outside 0 to count - 1 gives null; count itself is the first one past the end.
    EXPECT_EQ(vocrit_device_get(-1), nullptr);
    EXPECT_EQ(vocrit_device_get(vocrit_device_count()), nullptr);
    const vocrit_device * cpu = vocrit_device_get(0);
    ASSERT_NE(cpu, nullptr);

    vocrit_device_info info;
    vocrit_device_info_init(&info);
    // The init function fills in the size and leaves the name null; the size must survive the
    // query below unchanged.
    EXPECT_EQ(info.struct_size, 64u);
    EXPECT_EQ(info.name, nullptr);
    ASSERT_EQ(vocrit_device_get_info(cpu, &info), VOCRIT_OK);
    EXPECT_STREQ(info.backend, "cpu");
    EXPECT_STREQ(info.name, "CPU");
    EXPECT_EQ(info.type, 0);
    EXPECT_GT(info.memory_total, 0u);
    EXPECT_EQ(info.struct_size, 64u);

    // Errors, in the order they are checked.
    EXPECT_EQ(vocrit_device_get_info(cpu, nullptr), VOCRIT_ERR_INVALID_ARG);
    vocrit_device_info small;
    vocrit_device_info_init(&small);
    // The device is null as well, so the size error shows that the size is checked before the
    // handle. With 32 the size passes and the same null handle becomes the error.
    small.struct_size = 31;
    EXPECT_EQ(vocrit_device_get_info(nullptr, &small), VOCRIT_ERR_STRUCT_SIZE);
    small.struct_size = 32;
    EXPECT_EQ(vocrit_device_get_info(nullptr, &small), VOCRIT_ERR_INVALID_ARG);
    // A non-null pointer that was never handed out as a device must be refused too, so a null
    // check alone isn't enough.
    int not_a_device = 0;
    EXPECT_EQ(vocrit_device_get_info(reinterpret_cast<const vocrit_device *>(&not_a_device), &small),
              VOCRIT_ERR_INVALID_ARG);
}

// A caller struct of 32 bytes holds the size and the three name strings: its fields stop
// before device_id, so nothing beyond them is written.
TEST(Devices, InfoCopiedUpToCallerSize) {
    const vocrit_device * cpu = vocrit_device_get(0);
    ASSERT_NE(cpu, nullptr);
    for (size_t size : {32u, 40u, 56u, 64u}) {
        // 80 bytes leave 16 beyond the largest size tried, and the 0xAB fill makes a write past
        // the stated size visible. The alignment lets the bytes be used as a struct with pointers.
        alignas(8) unsigned char raw[80];
        std::memset(raw, 0xAB, sizeof raw);
        auto * info = reinterpret_cast<vocrit_device_info *>(raw);
        info->struct_size = size;
        ASSERT_EQ(vocrit_device_get_info(cpu, info), VOCRIT_OK) << size;
        // The caller's size is kept and not replaced by the library's own, so the struct can be
        // passed again as it is.
        EXPECT_EQ(info->struct_size, size);
        EXPECT_STREQ(info->backend, "cpu");
        for (size_t i = size; i < sizeof raw; ++i) {
            ASSERT_EQ(raw[i], 0xAB) << "byte " << i << " written for struct_size " << size;
        }
        // The type is read only when the whole struct was filled; with a smaller size the field
        // may still hold the fill bytes.
        if (size >= 64) {
            EXPECT_EQ(info->type, 0);
        }
    }
}

// The accelerated CPU request counts as available even though no accelerator device exists here.
// Values outside the enum, 7 and -1, answer 0 like a backend that is absent.
TEST(Devices, Availability) {
    struct Case {
        int request;
        int available;
    } cases[] = {
        {VOCRIT_BACKEND_AUTO, 1}, {VOCRIT_BACKEND_CPU, 1}, {VOCRIT_BACKEND_CPU_ACCEL, 1},
        {VOCRIT_BACKEND_METAL, 0}, {VOCRIT_BACKEND_VULKAN, 0}, {VOCRIT_BACKEND_CUDA, 0},
        {VOCRIT_BACKEND_ROCM, 0}, {7, 0}, {-1, 0},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(vocrit_backend_available(c.request), c.available) << c.request;
    }
}

// A known backend that isn't there gives a backend error, a number outside the enum an invalid
// argument; either way the plan stays empty. The automatic row names no log line, so its messages
// aren't checked.
TEST(BackendPlan, RequestsOnThisMachine) {
    struct Case {
        int request;
        vocrit_status status;
        size_t n_backends;
        BackendKind primary_kind;
        const char * line;  // an expected log line (level, text)
        int level;
    } cases[] = {
        {VOCRIT_BACKEND_AUTO, VOCRIT_OK, 1, BackendKind::cpu, nullptr, 0},
        {VOCRIT_BACKEND_CPU, VOCRIT_OK, 1, BackendKind::cpu, "t: using cpu backend (strict)", VOCRIT_LOG_INFO},
        {VOCRIT_BACKEND_CPU_ACCEL, VOCRIT_OK, 1, BackendKind::cpu, "t: using cpu backend (with accel)", VOCRIT_LOG_INFO},
        {VOCRIT_BACKEND_METAL, VOCRIT_ERR_BACKEND, 0, BackendKind::none, "t: metal backend requested but not available",
         VOCRIT_LOG_ERROR},
        {VOCRIT_BACKEND_VULKAN, VOCRIT_ERR_BACKEND, 0, BackendKind::none,
         "t: vulkan backend requested but not available", VOCRIT_LOG_ERROR},
        {VOCRIT_BACKEND_CUDA, VOCRIT_ERR_BACKEND, 0, BackendKind::none, "t: cuda backend requested but not available",
         VOCRIT_LOG_ERROR},
        {VOCRIT_BACKEND_ROCM, VOCRIT_ERR_BACKEND, 0, BackendKind::none, "t: rocm backend requested but not available",
         VOCRIT_LOG_ERROR},
        {7, VOCRIT_ERR_INVALID_ARG, 0, BackendKind::none, "t: invalid vocrit_backend_request value 7", VOCRIT_LOG_ERROR},
        {-3, VOCRIT_ERR_INVALID_ARG, 0, BackendKind::none, "t: invalid vocrit_backend_request value -3",
         VOCRIT_LOG_ERROR},
    };
    for (const Case & c : cases) {
        // Cleared for each row, so a matching line must come from this request and not from an
        // earlier one.
        logs().lines.clear();
        vocrit::BackendPlan plan;
        EXPECT_EQ(vocrit::load_common::init_backends(c.request, nullptr, "t", plan), c.status) << c.request;
        // A request from 0 to 6 is recorded even when its backend is unavailable; values outside
        // that range, such as 7 or -3, leave 0.
        EXPECT_EQ(plan.request, (c.request >= 0 && c.request <= 6) ? c.request : 0);
        ASSERT_EQ(plan.backends.size(), c.n_backends) << c.request;
        EXPECT_EQ(plan.primary_kind, c.primary_kind) << c.request;
        if (c.n_backends > 0) {
            // The primary is one of the plan's own backends, not a separate object, so it must not
            // be freed on its own.
            EXPECT_EQ(plan.primary, plan.backends.back());
            EXPECT_TRUE(ggml_backend_is_cpu(plan.backends.back()));
        } else {
            EXPECT_EQ(plan.primary, nullptr);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(logs().has(c.level, c.line)) << logs().dump();
        }
        // Must leave the plan as if never built, including after a failed request, where there is
        // nothing to free.
        plan.release();
        EXPECT_EQ(plan.primary, nullptr);
        EXPECT_EQ(plan.primary_kind, BackendKind::none);
        EXPECT_TRUE(plan.backends.empty());
    }
}

// A chosen CPU device fits the automatic request and both CPU requests. With a GPU request the two
// arguments contradict each other, which is an invalid argument and not the "not available" error
// given when no device is chosen.
TEST(BackendPlan, ExplicitCpuDevice) {
    const vocrit_device * cpu = vocrit_device_get(0);
    ASSERT_NE(cpu, nullptr);
    struct Case {
        int request;
        vocrit_status status;
        const char * line;
    } cases[] = {
        {VOCRIT_BACKEND_AUTO, VOCRIT_OK, "t: using selected cpu device: CPU"},
        {VOCRIT_BACKEND_CPU, VOCRIT_OK, "t: using selected cpu device: CPU"},
        {VOCRIT_BACKEND_CPU_ACCEL, VOCRIT_OK, "t: using selected cpu device: CPU"},
        {VOCRIT_BACKEND_METAL, VOCRIT_ERR_INVALID_ARG, "t: selected cpu device does not match requested metal backend"},
        {VOCRIT_BACKEND_ROCM, VOCRIT_ERR_INVALID_ARG, "t: selected cpu device does not match requested rocm backend"},
        {9, VOCRIT_ERR_INVALID_ARG, "t: invalid vocrit_backend_request value 9"},
    };
    for (const Case & c : cases) {
        logs().lines.clear();
        vocrit::BackendPlan plan;
        EXPECT_EQ(vocrit::load_common::init_backends(c.request, cpu, "t", plan), c.status) << c.request;
        // Success is reported at info level and refusal at error level, and the line must appear
        // exactly once.
        EXPECT_EQ(logs().count(c.status == VOCRIT_OK ? VOCRIT_LOG_INFO : VOCRIT_LOG_ERROR, c.line), 1) << logs().dump();
        if (c.status == VOCRIT_OK) {
            // The selected CPU backend is the only one.
            ASSERT_EQ(plan.backends.size(), 1u);
            EXPECT_EQ(plan.primary, plan.backends[0]);
            EXPECT_EQ(plan.primary_kind, BackendKind::cpu);
        } else {
            EXPECT_TRUE(plan.backends.empty());
            EXPECT_EQ(plan.primary, nullptr);
        }
    }

    logs().lines.clear();
    vocrit::BackendPlan plan;
    // The address of a local variable stands for a handle that the runtime doesn't know.
    int not_a_device = 0;
    EXPECT_EQ(vocrit::load_common::init_backends(0, reinterpret_cast<const vocrit_device *>(&not_a_device), "t", plan),
              VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs().has(VOCRIT_LOG_ERROR, "t: device handle is not registered with this runtime")) << logs().dump();
}

TEST(BackendPlan, RebuildAndMoveKeepOneOwner) {
    vocrit::BackendPlan plan;
    ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_CPU, nullptr, "t", plan), VOCRIT_OK);
    // A second build releases the first plan's backends instead of leaking them.
    ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_AUTO, nullptr, "t", plan), VOCRIT_OK);
    vocrit_model_load_params params;
    vocrit_model_load_params_init(&params);
    // This overload takes the request from the load parameters; it is the third build into the
    // same plan.
    params.backend = VOCRIT_BACKEND_CPU;
    ASSERT_EQ(vocrit::load_common::init_backends(params, "t", plan), VOCRIT_OK);
    EXPECT_EQ(plan.request, VOCRIT_BACKEND_CPU);

    // The source must be empty after the move, otherwise both plans would hold the same backends
    // and free them twice.
    vocrit::BackendPlan moved(std::move(plan));
    EXPECT_EQ(plan.primary, nullptr);
    EXPECT_TRUE(plan.backends.empty());
    ASSERT_EQ(moved.backends.size(), 1u);
    vocrit::BackendPlan other;
    // Move assignment follows the same rule as move construction: the backend ends up in the
    // target and the source gives up its pointer.
    other = std::move(moved);
    EXPECT_EQ(moved.primary, nullptr);
    EXPECT_EQ(other.backends.size(), 1u);
}

TEST(Release, NullsAndScratch) {
    // Cleanup code may pass handles that were never created, so null must be accepted by all
    // three.
    vocrit::safe_backend_free(nullptr);
    vocrit::safe_buffer_free(nullptr);
    vocrit::safe_sched_free(nullptr);

    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    // The scheduler is built over an array of one backend, so the address of the local handle
    // serves as the array.
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    // No buffer is given and no_alloc is true: ggml takes 1024 bytes of its own for metadata and
    // allocates no tensor data.
    ggml_init_params ip{1024, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    // Both variables are changed in place, and the nulls left in them are what makes the repeated
    // call below possible.
    vocrit::release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
    vocrit::release_compute_scratch(sched, ctx);  // a second release is harmless
    // The backend goes last, because the scheduler was built on it and refers to it until
    // released.
    vocrit::safe_backend_free(cpu);
}

// Run with VOCRIT_TEST_TEARDOWN_THROW set: every guarded free frees, then reports the
// injected failure as a warning without letting it escape.
TEST(Release, TeardownThrowIsContained) {
    ASSERT_NE(vocrit::env::str("VOCRIT_TEST_TEARDOWN_THROW"), nullptr) << "run through ctest";
    // When the test runs alone this is the first call of logs(), so it also installs the capture
    // before anything is freed.
    logs().lines.clear();
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(cpu, 256);
    ASSERT_NE(buf, nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    ggml_context * ctx = ggml_init(ggml_init_params{1024, nullptr, true});

    vocrit::safe_buffer_free(buf);
    // The handles must be null even though the free reported a failure; a handle that was kept
    // could be freed a second time.
    vocrit::release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
    vocrit::safe_backend_free(cpu);
    // One warning is expected for each kind of object released above, each naming the ggml
    // function concerned.
    for (const char * fn : {"ggml_backend_buffer_free", "ggml_backend_sched_free", "ggml_backend_free"}) {
        EXPECT_TRUE(logs().has(VOCRIT_LOG_WARN, std::string(fn) +
                                                    " threw during teardown (contained; resource may leak): "
                                                    "VOCRIT_TEST_TEARDOWN_THROW fault injection"))
            << logs().dump();
    }

    // A whole plan tears down the same way.
    vocrit::BackendPlan plan;
    ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_AUTO, nullptr, "t", plan), VOCRIT_OK);
    // The backend freed above already left a warning with the same text; without clearing, the
    // count of 1 below would be wrong.
    logs().lines.clear();
    plan.release();
    // The automatic plan on this machine holds one backend, so its teardown gives one warning, and
    // the plan must still end up empty.
    EXPECT_EQ(logs().count(VOCRIT_LOG_WARN, "ggml_backend_free threw during teardown"), 1);
    EXPECT_EQ(plan.primary, nullptr);
}
