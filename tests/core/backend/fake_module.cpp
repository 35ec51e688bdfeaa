// A loadable backend module (installed as libggml-vulkan.so in a test directory) that
// registers one fake Vulkan GPU, for testing module loading through the registration filter.
#include "fake_devices.h"

extern "C" __attribute__((visibility("default"))) ggml_backend_reg_t ggml_backend_init(void) {
    static fake::Registry r{"Vulkan-fake", {"FakeVulkan0", "fake module device", "FakeVulkan0", nullptr,
                                            GGML_BACKEND_DEVICE_TYPE_GPU, 1, 2}, {}, {}};
    return fake::make_registry(r);
}
