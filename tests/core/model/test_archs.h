// Architecture records for the loader tests. Their load hook is steered by keys of the
// fixture file:
//   "test.roles"     i32   roles the hook sets (default 0)
//   "test.status"    i32   status the hook returns after building the model (default 0)
//   "test.throw"     bool  the hook throws after storing the model
//   "test.no_model"  bool  the hook reports success without a model
//   "test.weights"   bool  the hook loads every tensor of the file onto a CPU backend
//   "test.features"  i32   feature word
#pragma once

#include "core/model/arch.h"
#include "core/model/model.h"
#include "ggml-backend.h"

namespace vocrit::testing {

// The model class of the test records; counts live instances so tests can see that a failed
// load leaves nothing behind.
struct TestModel : vocrit_model {
    TestModel();
    ~TestModel() override;
    static int live;

    ggml_backend_t cpu = nullptr;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buf = nullptr;
};

extern const Arch k_test_asr;     // "test_asr": load, init_context, run, accepts_ext_kind ("TEST", run slot)
extern const Arch k_test_bare;    // "test_bare": load only
extern const Arch k_test_ops;     // "test_ops": load and the three operation tables
extern const Arch k_test_noload;  // "test_noload": a name and nothing else

// Registers the four records for the whole test program.
void register_test_archs();

}  // namespace vocrit::testing
