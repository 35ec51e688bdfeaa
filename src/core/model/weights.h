// Weight-loading helpers for the architectures' load hooks: tensor lookup with type and
// shape checks, streaming of tensor data from the model file into backend buffers, small
// F32 tables read into host memory, and F32 copies of F16 pointwise-convolution weights
// for the CPU backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "vocrit.h"

struct vocrit_model;

namespace vocrit {

struct BackendPlan;

namespace weights {

// The named tensor of `ctx` when its type is one of `allowed` and its extents are exactly
// `expected_ne` (1 to 4 values; every further extent must be 1); otherwise null after one
// error line naming the tag, the tensor and what did not match.
ggml_tensor * find_tensor(ggml_context * ctx, const char * name, const std::vector<ggml_type> & allowed,
                          const std::vector<int64_t> & expected_ne, const char * tag);

}  // namespace weights

namespace load_common {

// Takes the plan's primary backend as the model's (`backend`, `backend_name`) and allocates
// every tensor of `weight_ctx` in one weight buffer on it, handed out in `buffer` for the
// model to free. 0, or 5 after one error line naming the tag when the buffer cannot be had.
vocrit_status place_weights(vocrit_model & model, const BackendPlan & plan, ggml_context * weight_ctx,
                            const char * tag, ggml_backend_buffer_t & buffer);

// The same after building `plan` from the load parameters (the defaults when null); the
// status of init_backends when that fails.
vocrit_status place_weights(vocrit_model & model, const vocrit_model_load_params * params, BackendPlan & plan,
                            ggml_context * weight_ctx, const char * tag, ggml_backend_buffer_t & buffer);

// Owns a GGUF context of the model file until the load hook returns, however it returns.
struct GgufFile {
    gguf_context * g = nullptr;
    GgufFile() = default;
    GgufFile(const GgufFile &) = delete;
    GgufFile & operator=(const GgufFile &) = delete;
    ~GgufFile() {
        if (g != nullptr) gguf_free(g);
    }
};

// Reopens the model file at `path` for its tensors: their descriptions (no data) go into a new
// context in `*weight_ctx`, the file's GGUF context into `file`. 0, or 4 after one error line
// naming the tag and the path.
vocrit_status reopen_for_tensors(const std::string & path, const char * tag, ggml_context ** weight_ctx,
                                 GgufFile & file);

// The same without the error line, for a caller that says it in its own words: false when the
// file cannot be reopened.
bool reopen_tensors(const std::string & path, ggml_context ** weight_ctx, GgufFile & file);

// Fills every tensor of `ctx` (already allocated in backend buffers) with its data from the
// model file, one tensor at a time through one reused host buffer. A tensor missing from the
// file, of another type or size than the file's, or whose data the file does not hold gives 4.
vocrit_status stream_tensor_data(const std::string & path, const gguf_context * gguf, ggml_context * ctx,
                                 const char * tag);

// A model's whole tensor load: reopen_for_tensors into `*weight_ctx`, then `build(*weight_ctx)`
// (the architecture's catalogue, giving a status), place_weights on `plan` made from the load
// parameters, and stream_tensor_data; the first failure's status.
template <class Build>
vocrit_status load_tensors(const std::string & path, vocrit_model & model, const vocrit_model_load_params * params,
                           BackendPlan & plan, ggml_context ** weight_ctx, ggml_backend_buffer_t & buffer,
                           const char * tag, Build && build) {
    GgufFile file;
    vocrit_status st = reopen_for_tensors(path, tag, weight_ctx, file);
    if (st != VOCRIT_OK) return st;
    st = build(*weight_ctx);
    if (st != VOCRIT_OK) return st;
    st = place_weights(model, params, plan, *weight_ctx, tag, buffer);
    if (st != VOCRIT_OK) return st;
    return stream_tensor_data(path, file.g, *weight_ctx, tag);
}

// Results of read_f32_tensor_checked; callers accept read and absent.
enum F32TensorResult : int {
    F32_TENSOR_READ = 0,
    F32_TENSOR_ABSENT = 1,      // not in the file; no log line
    F32_TENSOR_WRONG_TYPE = 2,
    F32_TENSOR_WRONG_SIZE = 3,
    F32_TENSOR_IO_ERROR = 4,
};

// Reads an F32 tensor of the file into host memory; `expected_elements` 0 takes any count.
int read_f32_tensor_checked(const gguf_context * gguf, const std::string & path, const char * name,
                            size_t expected_elements, const char * tag, std::vector<float> & out);

// One F16 weight to promote: `*dest` is redirected to the F32 copy of `src`.
struct ConvPwF32Slot {
    ggml_tensor ** dest;
    ggml_tensor * src;
};

// What promote_to_f32 converts, where, and the lines it logs (printf formats; `done` takes the
// count as %zu). Null lines are not logged.
struct PromoteF32Options {
    ggml_type src_type = GGML_TYPE_F16;
    bool cpu_only = true;                 // false: on any primary backend
    const char * buffer_failed = nullptr;  // error, the buffer cannot be had (status 7)
    const char * no_conversion = nullptr;  // warning, ggml has no to-float for the type (status 0, nothing done)
    const char * done = nullptr;           // info, after the copies
};

// Makes F32 copies of the slots' tensors (all of opts.src_type) in a context and buffer of
// their own on the plan's primary backend (handed out for the model to free; the sources stay
// where they are) and redirects the slots to them. Does nothing for an empty list, and with
// cpu_only on other backends. 1 for a source of another type or without data, 7 when the
// context, a tensor or the buffer cannot be made.
vocrit_status promote_to_f32(const BackendPlan & plan, const std::vector<ConvPwF32Slot> & slots,
                             const PromoteF32Options & opts, const char * tag, ggml_context ** out_ctx,
                             ggml_backend_buffer_t * out_buf);

// On a CPU primary backend, makes F32 copies of the slots' F16 tensors in a context and
// buffer of their own (handed out for the model to free) and redirects the slots to them.
// Does nothing on other backends or for an empty list.
vocrit_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, const std::vector<ConvPwF32Slot> & slots,
                                                const char * tag, ggml_context ** out_ctx,
                                                ggml_backend_buffer_t * out_buf);

}  // namespace load_common
}  // namespace vocrit
