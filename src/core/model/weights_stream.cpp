// Tensor data from the model file: streamed into backend buffers, or read into host memory.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/base/log.h"
#include "core/model/weights.h"

namespace vocrit::load_common {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen does not reach
// fclose.
struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Seeks to the file's data section plus `offset`; false when that position is unreachable.
bool seek_data(FILE * f, size_t data_offset, size_t offset) {
    // The limit is tested by subtraction because the sum of the two offsets could wrap. If the
    // largest position were 100 and the data section began at 60, an offset of 40 would pass and
    // 41 would be refused.
    const auto max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (data_offset > max_off || offset > max_off - data_offset) {
        return false;
    }
    return ::fseeko(f, static_cast<off_t>(data_offset + offset), SEEK_SET) == 0;
}

// Gives the log lines a string to print when the tag is null.
const char * str(const char * s) { return s != nullptr ? s : ""; }

}  // namespace

// Walks the context, not the file, so tensors that only the file has are ignored. The tensors must
// have been allocated first. A failure part way leaves the earlier tensors filled and the later
// ones without their data, so the caller has to give up the load.
vocrit_status stream_tensor_data(const std::string & path, const gguf_context * gguf, ggml_context * ctx,
                                 const char * tag) {
    const char * t = str(tag);
    if (gguf == nullptr || ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen %s for tensor data", t, path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // GGUF stores tensor offsets relative to the data section, so this is added to each of them.
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<unsigned char> staging;

    for (ggml_tensor * tensor = ggml_get_first_tensor(ctx); tensor != nullptr;
         tensor = ggml_get_next_tensor(ctx, tensor)) {
        const char * name = ggml_get_name(tensor);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", t, name);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // The bytes are copied as they are: the file's tensor must be exactly what the
        // architecture allocated, or the weights would be silently wrong.
        const size_t nbytes = ggml_nbytes(tensor);
        // Size alone would not be enough: F16 and BF16 both take 2 bytes an element, so one could
        // be read as the other.
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        const size_t file_bytes = gguf_get_tensor_size(gguf, id);
        if (file_type != tensor->type || file_bytes != nbytes) {
            log_msg(VOCRIT_LOG_ERROR,
                    "%s: tensor \"%s\" in the file is %s with %zu bytes, but %s with %zu bytes is expected", t, name,
                    ggml_type_name(file_type), file_bytes, ggml_type_name(tensor->type), nbytes);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // A view's memory belongs to the tensor it looks into, so that tensor's buffer is the one
        // to test.
        const ggml_backend_buffer_t buf = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
        if (nbytes > 0 && (buf == nullptr || tensor->data == nullptr)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" has no backend buffer", t, name);
            return VOCRIT_ERR_BACKEND;
        }
        if (!seek_data(f.get(), data_offset, gguf_get_tensor_offset(gguf, id))) {
            log_msg(VOCRIT_LOG_ERROR, "%s: seek failed for tensor \"%s\"", t, name);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        // Growing at least twofold keeps reallocations few when sizes creep up: with 10 MB held, a
        // 12 MB tensor makes it 20 MB. The buffer does not shrink, so after a large tensor its
        // tail holds old bytes, and the read and the copy below are both limited to nbytes.
        if (nbytes > staging.size()) {
            staging.resize(std::max(nbytes, 2 * staging.size()));
        }
        if (std::fread(staging.data(), 1, nbytes, f.get()) != nbytes) {
            log_msg(VOCRIT_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", t, name, nbytes);
            return VOCRIT_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(tensor, staging.data(), 0, nbytes);
    }
    return VOCRIT_OK;
}

// Type and size are checked from the GGUF metadata before the file is opened. `out` is cleared
// first and again after a short read, so it holds data only when the result is F32_TENSOR_READ.
int read_f32_tensor_checked(const gguf_context * gguf, const std::string & path, const char * name,
                            size_t expected_elements, const char * tag, std::vector<float> & out) {
    const char * t = str(tag);
    out.clear();
    // A missing context or name counts as absent, not as an error, so callers that accept absent
    // carry on without a log line.
    if (gguf == nullptr || name == nullptr) {
        return F32_TENSOR_ABSENT;
    }
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) {
        return F32_TENSOR_ABSENT;
    }
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", t, name, static_cast<int>(type),
                static_cast<int>(GGML_TYPE_F32));
        return F32_TENSOR_WRONG_TYPE;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    // An empty tensor is refused too, even when the caller takes any count. Otherwise the bytes
    // must make whole floats: 12 bytes are 3 elements, 10 bytes are an error.
    if (size == 0 || size % sizeof(float) != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", t, name, size,
                sizeof(float));
        return F32_TENSOR_WRONG_SIZE;
    }
    // The division is exact after the test above: 1028 bytes are 257 elements, which fails an
    // expected 256.
    if (expected_elements != 0 && size / sizeof(float) != expected_elements) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", t, name, size / sizeof(float),
                expected_elements);
        return F32_TENSOR_WRONG_SIZE;
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", t, path.c_str(), name);
        return F32_TENSOR_IO_ERROR;
    }
    if (!seek_data(f.get(), gguf_get_data_offset(gguf), gguf_get_tensor_offset(gguf, id))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: seek failed for tensor \"%s\"", t, name);
        return F32_TENSOR_IO_ERROR;
    }
    // The vector is sized only once the position is reached, and its bytes equal `size` exactly,
    // so the read fills it without running past the end.
    out.resize(size / sizeof(float));
    const size_t got = std::fread(out.data(), 1, size, f.get());
    if (got != size) {
        log_msg(VOCRIT_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", t, name, got, size);
        out.clear();
        return F32_TENSOR_IO_ERROR;
    }
    return F32_TENSOR_READ;
}

}  // namespace vocrit::load_common
