/*
 * Opens a GGUF model file's metadata and holds the context, the architecture and variant names and
 * the string keys for a load hook to read. The context belongs to the loader until release_gguf
 * hands it over; open may be called again and then frees the earlier context before reading the
 * new file.
 */
#include "core/model/loader.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/model/loader_kv.h"

namespace vocrit {

Loader::~Loader() {
    if (gguf != nullptr) {
        gguf_free(gguf);
    }
}

gguf_context * Loader::release_gguf() {
    // Clearing the member keeps the destructor from freeing a context that the caller now owns.
    gguf_context * g = gguf;
    gguf = nullptr;
    return g;
}

vocrit_status Loader::open(const char * file) {
    if (file == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    path = file;
    struct stat st;
    // Other stat errors go on to gguf_init_from_file, whose failure gives 4 instead of 3.
    if (::stat(file, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return VOCRIT_ERR_FILE_NOT_FOUND;
    }
    if (gguf != nullptr) {
        gguf_free(gguf);
        gguf = nullptr;
    }
    strings.clear();
    arch.clear();
    variant.clear();

    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf = gguf_init_from_file(file, params);
    if (gguf == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (read_string_kv(gguf, "general.architecture", arch) != KvResult::read) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (read_string_kv(gguf, "stt.variant", variant) == KvResult::wrong_type) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int64_t n = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n; ++i) {
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) {
            continue;
        }
        const char * key = gguf_get_key(gguf, i);
        const char * value = gguf_get_val_str(gguf, i);
        if (key != nullptr && value != nullptr) {
            // If a key repeats, emplace keeps the first value.
            strings.emplace(key, value);
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
