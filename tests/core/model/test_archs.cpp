#include "test_archs.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "arch/registry.h"
#include "core/model/loader.h"
#include "core/model/loader_kv.h"
#include "core/model/keys.h"
#include "core/model/weights.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "support/test_registry.h"

namespace vocrit::testing {

int TestModel::live = 0;

TestModel::TestModel() { ++live; }

// Runs for half-built models too, hence the null checks: a model without weights has none of the
// three. The buffer goes before the backend it was allocated on.
TestModel::~TestModel() {
    if (weights_buf != nullptr) {
        ggml_backend_buffer_free(weights_buf);
    }
    if (weights_ctx != nullptr) {
        ggml_free(weights_ctx);
    }
    if (cpu != nullptr) {
        ggml_backend_free(cpu);
    }
    --live;
}

namespace {

// Every tensor of the file, allocated on a CPU backend and filled from the file.
vocrit_status load_weights(Loader & l, TestModel & m) {
    // Each resource is stored in the model as soon as it exists, so the destructor releases it if
    // a later step fails.
    m.cpu = ggml_backend_cpu_init();
    m.backend = m.cpu;
    m.backend_name = "CPU";
    const int64_t n = gguf_get_n_tensors(l.gguf);
    ggml_init_params ip{};
    // The context holds tensor headers only, as the data lives in the backend buffer. The extra
    // slot keeps the size above zero for a file without tensors.
    ip.mem_size = static_cast<size_t>(n + 1) * ggml_tensor_overhead();
    ip.no_alloc = true;
    m.weights_ctx = ggml_init(ip);
    for (int64_t i = 0; i < n; ++i) {
        // Passing four extents is right for any rank, since ggml fills the unused ones with 1.
        ggml_tensor * t =
            ggml_new_tensor(m.weights_ctx, gguf_get_tensor_type(l.gguf, i), 4, gguf_get_tensor_ne(l.gguf, i));
        // Names are required: the streaming step finds each tensor's data in the file by name.
        ggml_set_name(t, gguf_get_tensor_name(l.gguf, i));
    }
    m.weights_buf = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.cpu);
    return load_common::stream_tensor_data(l.path, l.gguf, m.weights_ctx, "test");
}

vocrit_status test_load(Loader & l, const vocrit_model_load_params * params, vocrit_model ** out) {
    if (params == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;  // the core always hands a complete struct
    }
    auto m = std::make_unique<TestModel>();
    m->arch = find_arch(l.arch.c_str());
    m->variant = l.variant;
    int32_t roles = 0, status = 0, features = 0;
    bool throws = false, no_model = false, weights = false;
    const char * tag = l.arch.c_str();
    const gguf_context * g = l.gguf;
    // The initialiser list is evaluated in full before the loop starts, so all the keys are read
    // even if the first one fails. The loop then picks the first error in list order. Returning
    // here leaves `out` untouched and frees the model.
    for (vocrit_status st : {read_optional_int32_kv(g, "test.roles", tag, 0, roles),
                             read_optional_int32_kv(g, "test.status", tag, 0, status),
                             read_optional_int32_kv(g, "test.features", tag, 0, features),
                             read_optional_bool_kv(g, "test.throw", tag, false, throws),
                             read_optional_bool_kv(g, "test.no_model", tag, false, no_model),
                             read_optional_bool_kv(g, "test.weights", tag, false, weights),
                             read_capability_kv(g, m->caps), read_languages_kv(g, *m)}) {
        if (st != VOCRIT_OK) {
            return st;
        }
    }
    m->caps.sample_rate = 16000;
    m->roles = static_cast<uint32_t>(roles);
    m->features = static_cast<uint32_t>(features);
    if (no_model) {
        return VOCRIT_OK;
    }
    // A requested failure status wins over loading, so its result is not overwritten by that of
    // the weights.
    if (weights && status == VOCRIT_OK) {
        status = load_weights(l, *m);
    }
    *out = m.release();
    // Comes after the release, so the model already belongs to the caller when the exception
    // leaves the hook.
    if (throws) {
        throw std::runtime_error("test load hook failure");
    }
    return status;
}

// This hook and the next exist so that their pointers are non-null, which is what the ASR role
// check asks for.
vocrit_status test_init_context(vocrit_model *, const vocrit_session_params *, vocrit_session **) {
    return VOCRIT_ERR_NOT_IMPLEMENTED;
}
vocrit_status test_run(vocrit_session *, const float *, int, const vocrit_run_params *) {
    return VOCRIT_ERR_NOT_IMPLEMENTED;
}
bool test_accepts(const vocrit_model *, vocrit_ext_slot slot, uint32_t kind) {
    return slot == VOCRIT_EXT_SLOT_RUN && kind == VOCRIT_EXT_KIND('T', 'E', 'S', 'T');
}

// Empty tables are enough, because the role check looks at whether a record points to a table.
const DiarizeOps k_diarize_ops{};
const LangidOps k_langid_ops{};
const VadOps k_vad_ops{};

}  // namespace

namespace {
Arch with_load(const char * name) {
    Arch a{};
    a.name = name;
    a.load = test_load;
    return a;
}
}  // namespace

// A namespace-scope const is normally local to its file; the extern declarations in the header
// give these records external linkage.
const Arch k_test_asr = [] {
    Arch a = with_load("test_asr");
    a.init_context = test_init_context;
    a.run = test_run;
    a.accepts_ext_kind = test_accepts;
    return a;
}();
const Arch k_test_bare = with_load("test_bare");
const Arch k_test_ops = [] {
    Arch a = with_load("test_ops");
    a.diarize_ops = &k_diarize_ops;
    a.langid_ops = &k_langid_ops;
    a.vad_ops = &k_vad_ops;
    return a;
}();
const Arch k_test_noload = [] {
    Arch a{};
    a.name = "test_noload";
    return a;
}();

void register_test_archs() {
    // The lambda runs on the first call only, so each fixture can call this in `SetUp` without
    // registering a record twice.
    static const bool once = [] {
        for (const Arch * a : {&k_test_asr, &k_test_bare, &k_test_ops, &k_test_noload}) {
            register_arch(a);
        }
        return true;
    }();
    (void)once;
}

}  // namespace vocrit::testing
