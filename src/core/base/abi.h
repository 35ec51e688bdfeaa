// Size-versioned caller structs: copy-in over defaults, copy-out of results, and the
// table behind vocrit_abi_struct_size.
#pragma once

#include <cstddef>
#include <cstring>

#include "vocrit.h"

namespace vocrit::abi {

// Declared sizes and minimum sizes of the public structs.
template <class T> struct Limits;
#define VOCRIT_ABI_LIMITS(T, declared, minimum)                                \
    template <> struct Limits<T> {                                             \
        static constexpr size_t size = declared;                               \
        static constexpr size_t min = minimum;                                 \
    };                                                                         \
    static_assert(sizeof(T) == declared, #T " has the wrong size");            \
    static_assert(alignof(T) == 8, #T " must be 8-byte aligned")

VOCRIT_ABI_LIMITS(vocrit_model_load_params, 24, 24);
VOCRIT_ABI_LIMITS(vocrit_session_params, 24, 16);
VOCRIT_ABI_LIMITS(vocrit_run_params, 104, 68);
VOCRIT_ABI_LIMITS(vocrit_stream_params, 24, 16);
VOCRIT_ABI_LIMITS(vocrit_capabilities, 56, 31);
VOCRIT_ABI_LIMITS(vocrit_timings, 24, 24);
VOCRIT_ABI_LIMITS(vocrit_session_limits, 32, 32);
VOCRIT_ABI_LIMITS(vocrit_segment, 56, 48);
VOCRIT_ABI_LIMITS(vocrit_word, 48, 48);
VOCRIT_ABI_LIMITS(vocrit_token, 48, 48);
VOCRIT_ABI_LIMITS(vocrit_speaker_segment, 32, 32);
VOCRIT_ABI_LIMITS(vocrit_stream_update, 48, 40);
VOCRIT_ABI_LIMITS(vocrit_stream_text, 64, 64);
VOCRIT_ABI_LIMITS(vocrit_device_info, 64, 32);
VOCRIT_ABI_LIMITS(vocrit_backend_init_params, 24, 20);
VOCRIT_ABI_LIMITS(vocrit_diarize_info, 16, 16);
VOCRIT_ABI_LIMITS(vocrit_diarize_session_params, 16, 12);
VOCRIT_ABI_LIMITS(vocrit_diarize_params, 16, 16);
VOCRIT_ABI_LIMITS(vocrit_langid_info, 24, 24);
VOCRIT_ABI_LIMITS(vocrit_langid_session_params, 16, 12);
VOCRIT_ABI_LIMITS(vocrit_langid_params, 24, 20);
VOCRIT_ABI_LIMITS(vocrit_langid_result, 16, 16);
VOCRIT_ABI_LIMITS(vocrit_langid_candidate, 40, 40);

// Parameter struct (input): `out` must already hold the defaults. Null keeps them;
// below the minimum gives 14; otherwise min(struct_size, declared) bytes are copied over.
// Caller bytes copied over bool members may be any value: fix them up with `normalize`.
template <class T>
vocrit_status copy_in(const T * caller, T & out) {
    if (caller == nullptr) {
        return VOCRIT_OK;
    }
    const uint64_t n = caller->struct_size;
    if (n < Limits<T>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    std::memcpy(static_cast<void *>(&out), caller, n < Limits<T>::size ? static_cast<size_t>(n) : Limits<T>::size);
    return VOCRIT_OK;
}

// Result struct (output): null is 1, below the minimum 14; `filled` is a complete private
// struct; the caller's struct_size is kept and min(struct_size, declared) bytes go back.
template <class T>
vocrit_status copy_out(T * caller, const T & filled) {
    if (caller == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const uint64_t n = caller->struct_size;
    if (n < Limits<T>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    T copy = filled;
    copy.struct_size = n;
    std::memcpy(static_cast<void *>(caller), &copy, n < Limits<T>::size ? static_cast<size_t>(n) : Limits<T>::size);
    return VOCRIT_OK;
}

// A struct with every byte zero, padding included, so nothing uninitialised is copied out.
template <class T>
T zeroed() {
    T t;
    std::memset(static_cast<void *>(&t), 0, sizeof t);
    return t;
}

// What every default-filling init function starts from: all bytes zero and struct_size at
// the declared size. Null is left alone and returned.
template <class T>
T * zero_with_size(T * p) {
    if (p != nullptr) {
        *p = zeroed<T>();
        p->struct_size = Limits<T>::size;
    }
    return p;
}

// The element-getter pattern: a missing or undersized struct is the only error; a null
// list or an index outside it leaves the struct zeroed and returns 0.
template <class T, class List, class Fill>
vocrit_status copy_out_element(T * out, const List * list, int index, Fill fill) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (out->struct_size < Limits<T>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    T filled = zeroed<T>();
    if (list != nullptr && index >= 0 && static_cast<size_t>(index) < list->size()) {
        fill(filled, (*list)[static_cast<size_t>(index)]);
    }
    return copy_out(out, filled);
}

// A bool member that received a caller byte: any non-zero byte means true.
inline bool byte_bool(const bool & member) {
    unsigned char b;
    std::memcpy(&b, &member, 1);
    return b != 0;
}
inline void normalize_bool(bool & member) {
    const bool v = byte_bool(member);
    std::memcpy(&member, &v, 1);
}

}  // namespace vocrit::abi
