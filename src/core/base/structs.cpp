// Default-filling init functions, the struct-size table and extension-block checks.
#include "core/base/abi.h"
#include "vocrit.h"

namespace {

using vocrit::abi::zero_with_size;

// Declared sizes by index. Indices 24..28 stand for structs no function of this system
// takes; their sizes keep the table's published shape.
constexpr size_t k_struct_sizes[29] = {
    24, 24, 104, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 64, 32,
    24, 16, 16, 16, 24, 16, 24, 16, 40, 16, 16, 40, 32, 24,
};

}  // namespace

extern "C" {

VOCRIT_API size_t vocrit_abi_struct_size(int index) {
    // A negative index turns into a huge unsigned value, so -1 and 29 both give 0, while 2 gives
    // 104 and 28 gives 24.
    const auto i = static_cast<unsigned>(index);
    return i < 29 ? k_struct_sizes[i] : 0;
}

VOCRIT_API size_t vocrit_abi_struct_align(int index) {
    // Shares the range of the size table, so an index has an alignment exactly when it has a size;
    // the static_asserts in abi.h hold the structs listed there to 8.
    return static_cast<unsigned>(index) < 29 ? 8 : 0;
}

// The whole declared struct is written without reading its old struct_size, so p must point to
// that many bytes.
VOCRIT_API void vocrit_model_load_params_init(vocrit_model_load_params * p) { zero_with_size(p); }
VOCRIT_API void vocrit_session_params_init(vocrit_session_params * p) { zero_with_size(p); }
VOCRIT_API void vocrit_run_params_init(vocrit_run_params * p) {
    // zero_with_size hands back its argument, so a null p skips the assignments. They must follow
    // the call, which clears the entire struct.
    if (zero_with_size(p)) {
        p->timestamps = VOCRIT_TIMESTAMPS_AUTO;
        p->speculative_tokens = -1;
    }
}
VOCRIT_API void vocrit_stream_params_init(vocrit_stream_params * p) { zero_with_size(p); }
VOCRIT_API void vocrit_capabilities_init(vocrit_capabilities * p) { zero_with_size(p); }
VOCRIT_API void vocrit_timings_init(vocrit_timings * p) { zero_with_size(p); }
VOCRIT_API void vocrit_session_limits_init(vocrit_session_limits * p) { zero_with_size(p); }
VOCRIT_API void vocrit_stream_update_init(vocrit_stream_update * p) { zero_with_size(p); }
VOCRIT_API void vocrit_stream_text_init(vocrit_stream_text * p) { zero_with_size(p); }
VOCRIT_API void vocrit_segment_init(vocrit_segment * p) { zero_with_size(p); }
VOCRIT_API void vocrit_word_init(vocrit_word * p) { zero_with_size(p); }
VOCRIT_API void vocrit_token_init(vocrit_token * p) { zero_with_size(p); }
VOCRIT_API void vocrit_speaker_segment_init(vocrit_speaker_segment * p) { zero_with_size(p); }

// A null block means the extension is absent and passes. The size is not capped, so a block longer
// than min_size passes too.
VOCRIT_API vocrit_status vocrit_ext_check(const vocrit_ext_header * block, uint32_t expected_kind, uint64_t min_size) {
    if (block == nullptr) {
        return VOCRIT_OK;
    }
    if (block->size < sizeof(vocrit_ext_header)) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    // The kind is compared before min_size, so a complete header of the wrong kind reports an
    // invalid argument even when the block is also too short for the expected kind.
    if (block->kind != expected_kind) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (block->size < min_size) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    return VOCRIT_OK;
}

}  // extern "C"
