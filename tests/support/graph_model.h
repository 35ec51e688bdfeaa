// A tiny model loaded on the CPU for graph tests: the fixture that wrote it (one encoder block),
// the values the file holds, and a CPU backend of the test's own to compute graphs on.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "support/gguf_fixture.h"
#include "support/loaded_model.h"

namespace vocrit::testing {

// `Fx` is the fixture (with `enc_layers`), `Model` the architecture's model class.
template <class Fx, class Model>
struct GraphModel : LoadedModel {
    GraphModel() {
        fx.enc_layers = 1;
        vals = fx.fixture();
        load_on_cpu(fx, *this);
        backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    ~GraphModel() { ggml_backend_free(backend); }
    const Model & m() const { return *static_cast<const Model *>(model); }
    // The values the file holds for tensor `name`.
    const std::vector<float> & v(const std::string & name) const { return vals.values(name); }

    Fx fx;
    GgufFixture vals;
    ggml_backend_t backend = nullptr;
};

}  // namespace vocrit::testing
