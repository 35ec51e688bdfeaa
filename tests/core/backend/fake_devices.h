// Stand-in ggml devices for backend-selection tests: a registry name and a device type decide
// how the engine classifies a device, so a "MTL" registry with a GPU device stands in for a
// Metal GPU on machines without one. Initialising a fake device gives a real CPU backend, so
// plans built on them can be freed like any other.
#pragma once

#include <cstring>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"

namespace fake {

struct DeviceTraits {
    const char * name;         // may be null
    const char * description;  // may be null
    const char * props_name;
    const char * device_id;
    int type;  // ggml device type (values beyond the enum allowed)
    size_t memory_free;
    size_t memory_total;
};

struct Registry {
    const char * name;
    DeviceTraits traits;
    ggml_backend_device device;
    ggml_backend_reg reg;
};

inline const DeviceTraits & traits_of(ggml_backend_dev_t dev) { return static_cast<Registry *>(dev->context)->traits; }

inline ggml_backend_reg_t make_registry(Registry & r) {
    ggml_backend_device_i di{};
    di.get_name = [](ggml_backend_dev_t d) { return traits_of(d).name; };
    di.get_description = [](ggml_backend_dev_t d) { return traits_of(d).description; };
    di.get_memory = [](ggml_backend_dev_t d, size_t * free, size_t * total) {
        *free = traits_of(d).memory_free;
        *total = traits_of(d).memory_total;
    };
    di.get_type = [](ggml_backend_dev_t d) { return static_cast<enum ggml_backend_dev_type>(traits_of(d).type); };
    di.get_props = [](ggml_backend_dev_t d, ggml_backend_dev_props * p) {
        const DeviceTraits & s = traits_of(d);
        p->name = s.props_name;
        p->description = "";
        p->memory_free = s.memory_free;
        p->memory_total = s.memory_total;
        p->type = static_cast<enum ggml_backend_dev_type>(s.type);
        p->device_id = s.device_id;
    };
    di.init_backend = [](ggml_backend_dev_t, const char *) {
        return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    };
    di.supports_op = [](ggml_backend_dev_t, const ggml_tensor *) { return false; };
    di.supports_buft = [](ggml_backend_dev_t, ggml_backend_buffer_type_t) { return false; };
    r.device = ggml_backend_device{di, &r.reg, &r};

    ggml_backend_reg_i ri{};
    ri.get_name = [](ggml_backend_reg_t g) { return static_cast<Registry *>(g->context)->name; };
    ri.get_device_count = [](ggml_backend_reg_t) -> size_t { return 1; };
    ri.get_device = [](ggml_backend_reg_t g, size_t) { return &static_cast<Registry *>(g->context)->device; };
    r.reg = ggml_backend_reg{GGML_BACKEND_API_VERSION, ri, &r};
    return &r.reg;
}

}  // namespace fake
