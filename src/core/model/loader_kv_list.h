// What every hyper-parameter reader repeats around the typed key readers: one rejection line
// with status 4, an early return on the first failed read, and a list of required u32 keys
// read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

// Logs one error line (a printf format) and gives VOCRIT_ERR_GGUF_LOAD.
vocrit_status kv_reject(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// Returns the status of `expr` from the enclosing function unless it is VOCRIT_OK.
#define VOCRIT_KV_TRY(expr)                     \
    do {                                        \
        const vocrit_status kv_st_ = (expr);    \
        if (kv_st_ != VOCRIT_OK) return kv_st_; \
    } while (0)

// A required u32 key and where its value goes.
struct U32Key {
    const char * key;
    int32_t * out;
};

// Reads the keys in order through read_required_u32_kv; stops at the first that fails, with
// its status (the earlier outputs stay written).
vocrit_status read_required_u32s(const gguf_context * g, const char * tag, const U32Key * keys, size_t n);
vocrit_status read_required_u32s(const gguf_context * g, const char * tag, std::initializer_list<U32Key> keys);

// A required u32 count: read_required_u32_kv's bound, and a value that would read as a
// negative size is refused too, with "<tag>: <key> = <value> is out of range (at most
// 16777216)" and 4 (out then holds the negative reading).
vocrit_status read_required_count(const gguf_context * g, const char * tag, const char * key, int32_t & out);

// A layer count read from the file: every layer has tensors of its own, so a count above the
// file's tensor count is a corrupt file, refused with
// "<tag>: \"<key>\" = <n> is more layers than the file's <m> tensors" and 4 before per-layer
// records are sized from it. Counts below 1 are left to the reader's own rules.
vocrit_status check_layer_count(const gguf_context * g, const char * tag, const char * key, int32_t n);

// An optional u32 key: absent leaves `out` as it is; a value of another type is rejected with
// "<tag>: \"<key>\" has wrong type"; a read value converts through u32_kv_to_int.
vocrit_status read_optional_u32(const gguf_context * g, const char * tag, const char * key, int32_t & out);

}  // namespace vocrit
