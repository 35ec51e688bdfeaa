// The allowed-backend mask as a process lives it: VOCRIT_BACKENDS read once, the freeze at
// the first registration, and backend modules loaded from a directory through the filter.
// Every test needs a fresh process (ctest runs each one alone with its own environment,
// see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/backend/mask.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "vocrit.h"

namespace {

LogCapture & logs() {
    static LogCapture c;
    return c;
}

std::string env_or(const char * name, const char * fallback) {
    const char * v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

vocrit_backend_init_params with_mask(uint32_t mask) {
    vocrit_backend_init_params p;
    vocrit_backend_init_params_init(&p);
    p.allowed_backends = mask;
    return p;
}

std::string fixed_line(uint32_t current, uint32_t wanted) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "vocrit_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were registered "
                  "earlier in this process); cannot change it to 0x%08x",
                  current, wanted);
    return buf;
}

bool has_device(const char * name) {
    for (int i = 0; i < vocrit_device_count(); ++i) {
        vocrit_device_info info;
        vocrit_device_info_init(&info);
        if (vocrit_device_get_info(vocrit_device_get(i), &info) == VOCRIT_OK && std::string(info.name) == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

// VOCRIT_BACKENDS as set by ctest; EXPECT_MASK is the effective mask, EXPECT_ALLOWS the list
// of the unknown-name line (unset: no such line).
TEST(EnvMask, Scenario) {
    if (std::getenv("EXPECT_UNSET") != nullptr) {
        unsetenv("VOCRIT_BACKENDS");
    }
    logs().install();
    const uint32_t expected = static_cast<uint32_t>(std::stoul(env_or("EXPECT_MASK", "0"), nullptr, 16));
    EXPECT_EQ(vocrit_allowed_backends(), expected);
    EXPECT_EQ(vocrit_allowed_backends(), expected);

    const std::string allows = env_or("EXPECT_ALLOWS", "");
    if (allows.empty()) {
        EXPECT_EQ(logs().count(VOCRIT_LOG_ERROR, "VOCRIT_BACKENDS="), 0) << logs().dump();
    } else {
        const std::string line = "VOCRIT_BACKENDS='" + env_or("VOCRIT_BACKENDS", "") +
                                 "': unknown backend name(s) ignored; it now allows: " + allows +
                                 " (valid: cpu, metal, vulkan, cuda, rocm, other, all)";
        EXPECT_TRUE(logs().has(VOCRIT_LOG_ERROR, line)) << logs().dump();
        EXPECT_EQ(logs().count(VOCRIT_LOG_ERROR, "VOCRIT_BACKENDS="), 1) << "read once per process";
    }

    // The CPU group always registers.
    EXPECT_GE(vocrit_device_count(), 1);
    EXPECT_EQ(vocrit_backend_available(VOCRIT_BACKEND_CPU), 1);

    // The filter's decisions, module by module; each refusal leaves one debug line.
    struct Module {
        const char * name;
        uint32_t bit;
    } modules[] = {
        {"cpu", 0x1}, {"blas", 0x1}, {"zendnn", 0x1}, {"metal", 0x2}, {"vulkan", 0x4},
        {"cuda", 0x8}, {"hip", 0x10}, {"external", 0x80000000u}, {"", 0x80000000u},
    };
    logs().lines.clear();
    int refused = 0;
    for (const Module & m : modules) {
        const bool allowed = (m.bit & expected) != 0;
        EXPECT_EQ(vocrit::backend_mask::backend_reg_filter(m.name), allowed) << m.name;
        if (!allowed) {
            ++refused;
            EXPECT_TRUE(logs().has(VOCRIT_LOG_DEBUG, std::string("backend '") + m.name +
                                                         "' not registered: excluded by allowed-backend mask"))
                << logs().dump();
        }
    }
    EXPECT_EQ(static_cast<int>(logs().lines.size()), refused);
}

// Restricting before anything touches the registry: the mask takes, then stays.
TEST(Freeze, BeforeRegistry) {
    vocrit_backend_init_params p = with_mask(VOCRIT_BACKEND_MASK_CPU);
    ASSERT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);  // the CPU device exists
    EXPECT_EQ(vocrit_allowed_backends(), 1u);

    // A refused module is dropped quietly when no callback listens...
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_load("/nonexistent/libggml-extra.so"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // ...and reported at debug level to one that does.
    logs().install();
    EXPECT_EQ(ggml_backend_load("/nonexistent/libggml-extra.so"), nullptr);
    EXPECT_TRUE(logs().has(VOCRIT_LOG_DEBUG, "backend 'external' not registered: excluded by allowed-backend mask"))
        << logs().dump();

    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    logs().lines.clear();
    p = with_mask(VOCRIT_BACKEND_MASK_CPU | VOCRIT_BACKEND_MASK_METAL);
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_ERR_BACKEND);
    EXPECT_TRUE(logs().has(VOCRIT_LOG_ERROR, fixed_line(0x1, 0x3))) << logs().dump();
    EXPECT_EQ(vocrit_init_backends_ex(nullptr), VOCRIT_ERR_BACKEND);  // the default allows all
    EXPECT_EQ(vocrit_allowed_backends(), 1u);

    // The mask is read from a struct of 20 bytes; below that the struct is refused.
    p = with_mask(VOCRIT_BACKEND_MASK_CPU);
    p.struct_size = 20;
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    p.struct_size = 19;
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_ERR_STRUCT_SIZE);

    EXPECT_EQ(vocrit_init_backends_default(), VOCRIT_OK);
}

// After the first registry use the mask is fixed at its default; only requests with the same
// effective value are accepted. Under VOCRIT_BACKENDS=cpu every request has the same one.
TEST(Freeze, AfterRegistry) {
    logs().install();
    ASSERT_GE(vocrit_device_count(), 1);
    const bool cpu_only_env = env_or("VOCRIT_BACKENDS", "") == "cpu";
    const uint32_t fixed = cpu_only_env ? 0x1u : 0xFFFFFFFFu;
    EXPECT_EQ(vocrit_allowed_backends(), fixed);

    EXPECT_EQ(vocrit_init_backends_ex(nullptr), VOCRIT_OK);
    vocrit_backend_init_params p = with_mask(VOCRIT_BACKEND_MASK_ALL);
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    p = with_mask(0);
    if (cpu_only_env) {
        EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    } else {
        EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_ERR_BACKEND);
        EXPECT_TRUE(logs().has(VOCRIT_LOG_ERROR, fixed_line(0xFFFFFFFFu, 0x1))) << logs().dump();
    }
    EXPECT_EQ(vocrit_allowed_backends(), fixed);
}

// FAKE_MODULE_DIR holds libggml-vulkan.so, a module with one fake Vulkan GPU "FakeVulkan0".
TEST(ModuleDir, LoadOnce) {
    logs().install();
    const std::string dir = env_or("FAKE_MODULE_DIR", "");
    ASSERT_FALSE(dir.empty()) << "run through ctest";
    const std::string file = dir + "/libggml-vulkan.so";

    EXPECT_EQ(vocrit_init_backends(""), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_init_backends(nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_init_backends(file.c_str()), VOCRIT_ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(logs().has(VOCRIT_LOG_ERROR, "vocrit_init_backends: " + file + " is not an existing directory"));
    EXPECT_EQ(vocrit_init_backends("/nonexistent/modules"), VOCRIT_ERR_FILE_NOT_FOUND);
    vocrit_backend_init_params p;
    vocrit_backend_init_params_init(&p);
    p.module_dir = "";
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_ERR_INVALID_ARG);

    const int before = vocrit_device_count();
    EXPECT_FALSE(has_device("FakeVulkan0"));
    ASSERT_EQ(vocrit_init_backends(dir.c_str()), VOCRIT_OK);
    EXPECT_EQ(vocrit_device_count(), before + 1);
    EXPECT_TRUE(has_device("FakeVulkan0"));
    EXPECT_EQ(vocrit_backend_available(VOCRIT_BACKEND_VULKAN), 1);

    // The same directory, however spelled, is scanned once.
    p.module_dir = dir.c_str();
    EXPECT_EQ(vocrit_init_backends_ex(&p), VOCRIT_OK);
    EXPECT_EQ(vocrit_init_backends((dir + "/.").c_str()), VOCRIT_OK);
    EXPECT_EQ(vocrit_init_backends((dir + "/../modules").c_str()), VOCRIT_OK);
    EXPECT_EQ(vocrit_device_count(), before + 1);
    EXPECT_EQ(logs().count(VOCRIT_LOG_INFO, "compute device(s) registered after scanning"), 1) << logs().dump();
    EXPECT_TRUE(logs().has(VOCRIT_LOG_INFO, "vocrit_init_backends: 2 compute device(s) registered after scanning " +
                                                dir + ": CPU, FakeVulkan0"))
        << logs().dump();
}

// With VOCRIT_BACKENDS=cpu the Vulkan module is refused before it is even opened.
TEST(ModuleDir, RefusedModuleNeverRegisters) {
    logs().install();
    const std::string dir = env_or("FAKE_MODULE_DIR", "");
    ASSERT_FALSE(dir.empty()) << "run through ctest";
    ASSERT_EQ(vocrit_init_backends(dir.c_str()), VOCRIT_OK);
    EXPECT_FALSE(has_device("FakeVulkan0"));
    EXPECT_EQ(vocrit_backend_available(VOCRIT_BACKEND_VULKAN), 0);
    EXPECT_TRUE(logs().has(VOCRIT_LOG_DEBUG, "backend 'vulkan' not registered: excluded by allowed-backend mask"))
        << logs().dump();
    EXPECT_TRUE(logs().has(VOCRIT_LOG_INFO,
                           "vocrit_init_backends: 1 compute device(s) registered after scanning " + dir + ": CPU"))
        << logs().dump();

    // Loading it by path is refused too ("external").
    EXPECT_EQ(ggml_backend_load((dir + "/libggml-vulkan.so").c_str()), nullptr);
    EXPECT_FALSE(has_device("FakeVulkan0"));
}

// A module named by path counts as "other", which the default mask allows.
TEST(ModuleDir, ExternalByPath) {
    const std::string dir = env_or("FAKE_MODULE_DIR", "");
    ASSERT_FALSE(dir.empty()) << "run through ctest";
    EXPECT_NE(ggml_backend_load((dir + "/libggml-vulkan.so").c_str()), nullptr);
    EXPECT_TRUE(has_device("FakeVulkan0"));
}
