// Backend plans on a machine with a (fake) Metal GPU and a (fake) accelerator next to the
// CPU. The fault-injection switches are read at every use, but each scenario still runs in a
// process of its own with its switch set by ctest (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "core/backend/backend.h"
#include "core/model/model.h"
#include "fake_devices.h"
#include "ggml-cpu.h"
#include "log_capture.h"
#include "vocrit.h"

using vocrit::BackendKind;
using vocrit::BackendPlan;

namespace {

// The two empty braces are the device and registry entries that make_registry fills in. They point
// back into this object, so it needs static storage: once registered, ggml may read it for the
// rest of the process.
fake::Registry g_metal{"MTL", {"FakeMetal0", "fake metal", "FakeMetal0", "0000:01:00.0", GGML_BACKEND_DEVICE_TYPE_GPU,
                               1000, 2000}, {}, {}};
// The null description and null device id are deliberate inputs: DeviceInfo expects the first to
// come back as an empty string and the second to stay null.
fake::Registry g_accel{"FakeAccel", {"FakeAccel0", nullptr, "FakeAccel0", nullptr, GGML_BACKEND_DEVICE_TYPE_ACCEL, 0,
                                     0}, {}, {}};
// A device of a type the engine does not know, without a name of its own.
fake::Registry g_odd{"Odd", {nullptr, nullptr, "OddProps", nullptr, 7, 0, 0}, {}, {}};

// One capture serves the whole process, built on first use, so lines logged in one scenario stay
// until something clears them.
LogCapture & logs() {
    static LogCapture c;
    return c;
}

class FakeDevices : public testing::Test {
protected:
    // Runs once for the suite because ggml's device registry is process-wide and registering per
    // test would list the fakes again. Each make_registry call must come before any use of dev()
    // on the same object.
    static void SetUpTestSuite() {
        logs().install();
        ggml_backend_register(fake::make_registry(g_metal));
        ggml_backend_register(fake::make_registry(g_accel));
        ggml_backend_register(fake::make_registry(g_odd));
    }
    void SetUp() override { logs().lines.clear(); }

    static const vocrit_device * dev(fake::Registry & r) { return vocrit::as_public_device(&r.device); }
    // The real CPU device, looked up by type. None of the fakes has the CPU type, so none can be
    // returned here.
    static const vocrit_device * cpu_dev() {
        return vocrit::as_public_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    }

    // Checks the plan's list: one entry per expected kind, the CPU (a real CPU backend) last.
    static void expect_plan(const BackendPlan & plan, std::vector<const char *> kinds, BackendKind primary_kind) {
        // The size check comes first because back() and front() below are undefined on an empty
        // vector. A failed ASSERT leaves only this helper, and the calling test carries on.
        ASSERT_EQ(plan.backends.size(), kinds.size()) << logs().dump();
        EXPECT_EQ(plan.primary_kind, primary_kind);
        EXPECT_EQ(std::string(kinds.back()), "cpu");
        // A GPU primary heads the list, while a CPU primary closes it. For accel then cpu the
        // primary is therefore the entry at index 1, and the accelerator ahead of it is only a
        // helper.
        EXPECT_EQ(plan.primary, primary_kind == BackendKind::cpu ? plan.backends.back() : plan.backends.front());
        for (size_t i = 0; i < plan.backends.size(); ++i) {
            ASSERT_NE(plan.backends[i], nullptr);
            // Compares each entry with those before it, so a list of three makes three
            // comparisons.
            for (size_t j = 0; j < i; ++j) {
                EXPECT_NE(plan.backends[i], plan.backends[j]) << "a backend listed twice";
            }
        }
    }
};

}  // namespace

// Needs a process with no fault switch set, since the expected plans count on both the Metal and
// the accelerator fake initialising.
TEST_F(FakeDevices, Default) {
    EXPECT_EQ(vocrit_backend_available(VOCRIT_BACKEND_METAL), 1);
    EXPECT_EQ(vocrit_backend_available(VOCRIT_BACKEND_VULKAN), 0);
    EXPECT_EQ(vocrit_backend_available(VOCRIT_BACKEND_CPU_ACCEL), vocrit_backend_available(VOCRIT_BACKEND_CPU));
    // This 7 is a request number, unrelated to the device type 7 that g_odd carries.
    EXPECT_EQ(vocrit_backend_available(7), 0);

    // A null device leaves the choice to the request. The kinds and primary are read only for rows
    // that succeed, and lines lists messages that must be present, so an empty list checks nothing
    // about the log.
    struct Case {
        int request;
        const vocrit_device * device;
        vocrit_status status;
        std::vector<const char *> kinds;
        BackendKind primary;
        std::vector<std::pair<int, std::string>> lines;
    } cases[] = {
        {VOCRIT_BACKEND_AUTO, nullptr, VOCRIT_OK, {"metal", "accel", "cpu"}, BackendKind::metal,
         {{VOCRIT_LOG_INFO, "t: using metal backend: FakeMetal0"}, {VOCRIT_LOG_INFO, "t: using accel backend: FakeAccel0"}}},
        {VOCRIT_BACKEND_METAL, nullptr, VOCRIT_OK, {"metal", "accel", "cpu"}, BackendKind::metal,
         {{VOCRIT_LOG_INFO, "t: using metal backend: FakeMetal0"}}},
        {VOCRIT_BACKEND_CPU, nullptr, VOCRIT_OK, {"cpu"}, BackendKind::cpu, {}},
        {VOCRIT_BACKEND_CPU_ACCEL, nullptr, VOCRIT_OK, {"accel", "cpu"}, BackendKind::cpu,
         {{VOCRIT_LOG_INFO, "t: using accel backend: FakeAccel0"}}},
        {VOCRIT_BACKEND_VULKAN, nullptr, VOCRIT_ERR_BACKEND, {}, BackendKind::none,
         {{VOCRIT_LOG_ERROR, "t: vulkan backend requested but not available"}}},
        {VOCRIT_BACKEND_AUTO, dev(g_metal), VOCRIT_OK, {"metal", "accel", "cpu"}, BackendKind::metal,
         {{VOCRIT_LOG_INFO, "t: using selected metal device: FakeMetal0"}}},
        {VOCRIT_BACKEND_METAL, dev(g_metal), VOCRIT_OK, {"metal", "accel", "cpu"}, BackendKind::metal, {}},
        {VOCRIT_BACKEND_CPU, dev(g_metal), VOCRIT_ERR_INVALID_ARG, {}, BackendKind::none,
         {{VOCRIT_LOG_ERROR, "t: selected metal device does not match requested cpu backend"}}},
        {VOCRIT_BACKEND_AUTO, dev(g_accel), VOCRIT_ERR_INVALID_ARG, {}, BackendKind::none,
         {{VOCRIT_LOG_ERROR, "t: accelerator device FakeAccel0 cannot be a model primary"}}},
        {VOCRIT_BACKEND_CPU_ACCEL, cpu_dev(), VOCRIT_OK, {"accel", "cpu"}, BackendKind::cpu,
         {{VOCRIT_LOG_INFO, "t: using selected cpu device: CPU"}}},
        {VOCRIT_BACKEND_CPU, cpu_dev(), VOCRIT_OK, {"cpu"}, BackendKind::cpu, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request) + (c.device ? " with a device" : ""));
        // Rows share expected messages: the accelerator line is wanted by both the automatic and
        // the CPU_ACCEL request, so a leftover from one row could satisfy another.
        logs().lines.clear();
        BackendPlan plan;
        ASSERT_EQ(vocrit::load_common::init_backends(c.request, c.device, "t", plan), c.status) << logs().dump();
        if (c.status == VOCRIT_OK) {
            expect_plan(plan, c.kinds, c.primary);
        } else {
            // A refused request must hand back nothing, not even the CPU, and each row starts with
            // a fresh plan so earlier backends cannot blur this.
            EXPECT_TRUE(plan.backends.empty());
            EXPECT_EQ(plan.primary, nullptr);
        }
        for (const auto & l : c.lines) {
            EXPECT_TRUE(logs().has(l.first, l.second)) << l.second << "\n" << logs().dump();
        }
    }
}

TEST_F(FakeDevices, DeviceInfo) {
    vocrit_device_info info;
    // The struct is initialised again before each query, so a value left from the previous device
    // cannot pass as an answer for the next.
    vocrit_device_info_init(&info);
    ASSERT_EQ(vocrit_device_get_info(dev(g_metal), &info), VOCRIT_OK);
    EXPECT_STREQ(info.name, "FakeMetal0");
    EXPECT_STREQ(info.description, "fake metal");
    EXPECT_STREQ(info.backend, "metal");
    EXPECT_STREQ(info.device_id, "0000:01:00.0");
    EXPECT_EQ(info.memory_total, 2000u);
    EXPECT_EQ(info.memory_free, 1000u);
    EXPECT_EQ(info.type, 1);

    vocrit_device_info_init(&info);
    ASSERT_EQ(vocrit_device_get_info(dev(g_accel), &info), VOCRIT_OK);
    EXPECT_STREQ(info.description, "");  // none from the device, none in its properties
    EXPECT_STREQ(info.backend, "accel");
    EXPECT_EQ(info.device_id, nullptr);
    EXPECT_EQ(info.type, 3);

    vocrit_device_info_init(&info);
    ASSERT_EQ(vocrit_device_get_info(dev(g_odd), &info), VOCRIT_OK);
    // The device's own name is null, so the name has to come from its properties.
    EXPECT_STREQ(info.name, "OddProps");
    EXPECT_STREQ(info.backend, "unknown");
    EXPECT_EQ(info.type, 1);  // types beyond accelerator read as GPU
}

// VOCRIT_TEST_METAL_NO_SIMDGROUP_MM=FakeMetal: auto mode skips the weak GPU, an explicit Metal
// request or device still takes it with a warning.
TEST_F(FakeDevices, WeakMetal) {
    const std::string weak = "t: Metal device \"FakeMetal0\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                             "transcription may be incorrect and very slow";
    {
        BackendPlan plan;
        ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_AUTO, nullptr, "t", plan), VOCRIT_OK);
        // With the GPU skipped the accelerator stays in the plan but cannot lead it, so the CPU
        // becomes primary.
        expect_plan(plan, {"accel", "cpu"}, BackendKind::cpu);
        EXPECT_TRUE(logs().has(VOCRIT_LOG_WARN,
                               "t: skipping Metal device \"FakeMetal0\": no simdgroup matrix multiply (pre-Apple7 GPU)"))
            << logs().dump();
    }
    // The cast gives both list elements one type; a bare nullptr next to a pointer would not
    // deduce.
    for (const vocrit_device * d : {static_cast<const vocrit_device *>(nullptr), dev(g_metal)}) {
        logs().lines.clear();
        BackendPlan plan;
        ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_METAL, d, "t", plan), VOCRIT_OK);
        expect_plan(plan, {"metal", "accel", "cpu"}, BackendKind::metal);
        EXPECT_TRUE(logs().has(VOCRIT_LOG_WARN, weak)) << logs().dump();
    }
    // With a null first argument the answer has to come from the device. The switch value matches
    // FakeMetal0 but not FakeAccel0.
    EXPECT_FALSE(vocrit::load_common::metal_backend_lacks_simdgroup_mm(nullptr, &g_accel.device));
    EXPECT_TRUE(vocrit::load_common::metal_backend_lacks_simdgroup_mm(nullptr, &g_metal.device));
}

// VOCRIT_TEST_DEV_INIT_THROW=*: every device initialisation throws; only the CPU backend,
// which does not go through device initialisation, is left.
TEST_F(FakeDevices, InitThrowAll) {
    {
        BackendPlan plan;
        ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_AUTO, nullptr, "t", plan), VOCRIT_OK);
        expect_plan(plan, {"cpu"}, BackendKind::cpu);
        for (const char * name : {"FakeMetal0", "FakeAccel0"}) {
            EXPECT_TRUE(logs().has(VOCRIT_LOG_WARN, std::string("t: device \"") + name +
                                                        "\" init threw: VOCRIT_TEST_DEV_INIT_THROW fault injection - "
                                                        "skipping it"))
                << logs().dump();
        }
    }
    // Automatic mode falls back to the CPU, but an explicit Metal request or a selected device
    // must fail. The last row shows that selecting the CPU device does go through device
    // initialisation, unlike the CPU backend added by default.
    struct Case {
        int request;
        const vocrit_device * device;
        const char * line;
    } cases[] = {
        {VOCRIT_BACKEND_METAL, nullptr, "t: metal backend requested but not available"},
        {VOCRIT_BACKEND_AUTO, dev(g_metal), "t: failed to initialize selected device FakeMetal0"},
        {VOCRIT_BACKEND_CPU, cpu_dev(), "t: failed to initialize selected device CPU"},
    };
    for (const Case & c : cases) {
        logs().lines.clear();
        BackendPlan plan;
        EXPECT_EQ(vocrit::load_common::init_backends(c.request, c.device, "t", plan), VOCRIT_ERR_BACKEND);
        EXPECT_TRUE(plan.backends.empty());
        EXPECT_TRUE(logs().has(VOCRIT_LOG_ERROR, c.line)) << logs().dump();
    }
}

// VOCRIT_TEST_DEV_INIT_THROW=Accel: only devices whose name contains it fail.
TEST_F(FakeDevices, InitThrowNamed) {
    BackendPlan plan;
    ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_AUTO, nullptr, "t", plan), VOCRIT_OK);
    expect_plan(plan, {"metal", "cpu"}, BackendKind::metal);
    // Reuses the plan that already holds two backends. Expecting a single entry afterwards means
    // the call must replace the old list, not append to it.
    ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_CPU_ACCEL, nullptr, "t", plan), VOCRIT_OK);
    expect_plan(plan, {"cpu"}, BackendKind::cpu);
    // The log is not cleared between the two calls, and each warns once about the accelerator,
    // giving two.
    EXPECT_EQ(logs().count(VOCRIT_LOG_WARN, "t: device \"FakeAccel0\" init threw"), 2) << logs().dump();
}

TEST_F(FakeDevices, ModelDevice) {
    EXPECT_EQ(vocrit_model_device(nullptr), nullptr);
    vocrit_model model;
    EXPECT_EQ(vocrit_model_device(&model), nullptr);  // no primary backend

    BackendPlan plan;
    ASSERT_EQ(vocrit::load_common::init_backends(VOCRIT_BACKEND_CPU, nullptr, "t", plan), VOCRIT_OK);
    model.backend = plan.primary;
    EXPECT_EQ(vocrit_model_device(&model), cpu_dev());

    // A backend on a device the registry does not hold.
    fake::Registry stray{"Stray", {"Stray0", nullptr, "Stray0", nullptr, GGML_BACKEND_DEVICE_TYPE_GPU, 0, 0}, {}, {}};
    // Filled in but never passed to ggml_backend_register, which is what keeps it out of the
    // registry.
    fake::make_registry(stray);
    ggml_backend_dev_t real = plan.primary->device;
    plan.primary->device = &stray.device;
    EXPECT_EQ(vocrit_model_device(&model), nullptr);
    // The real device must be put back before the test ends: stray is destroyed before plan, so
    // the backend would otherwise be left pointing at a dead object. The check above is an EXPECT,
    // so a failure still reaches this line.
    plan.primary->device = real;
}
