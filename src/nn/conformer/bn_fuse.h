// Batch normalisation of the conformer convolution modules folded, once at load, into a
// per-channel scale and shift held in a buffer of their own.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::conformer {

// One block's statistics (F32 tensors of C values in backend buffers) and where its fused
// scale and shift go.
struct BatchNormSlot {
    ggml_tensor * gamma = nullptr;
    ggml_tensor * beta = nullptr;
    ggml_tensor * mean = nullptr;
    ggml_tensor * var = nullptr;
    ggml_tensor ** scale = nullptr;
    ggml_tensor ** shift = nullptr;
};

// scale = gamma / sqrt(var + 1e-5), shift = fma(-mean, scale, beta), the two rows of one [C, 2]
// tensor per block (each a view of it), made in a new context
// allocated on `backend` (handed out for the model to free). 0; 7 when the context or buffer
// cannot be made; 4 (after an error line naming the tag, the block and the channel) for
// statistics that are missing, not F32 of C values, or a variance that is negative or NaN.
// Nothing is handed out on failure. An empty list does nothing.
vocrit_status fuse_batch_norm_slots(ggml_backend_t backend, const std::vector<BatchNormSlot> & slots, int64_t channels,
                                    const char * tag, ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out);

}  // namespace vocrit::conformer
