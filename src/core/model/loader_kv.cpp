/*
 * Reads typed values out of GGUF metadata in two layers. The raw readers find a key, compare its
 * stored type and only then call the ggml getter, answering with a KvResult. The required and
 * optional readers build on them: they turn that result into a status, log a failure under the
 * caller's tag, fill in defaults and apply range rules to sizes and norm epsilons. No state is
 * kept between calls, and a key index is meaningful only for the context it was found in.
 */
#include "core/model/loader_kv.h"

#include <cmath>
#include <cstdint>

#include "core/base/log.h"

namespace vocrit {
namespace {

// The -1 for a null argument is also what gguf_find_key gives for an unknown key, so callers need
// a single negative test for both cases.
int64_t find_key(const gguf_context * g, const char * key) {
    if (g == nullptr || key == nullptr) {
        return -1;
    }
    return gguf_find_key(g, key);
}

// Looks the key up and checks its scalar type: absent, wrong_type, or read with `id` set.
KvResult locate_scalar(const gguf_context * g, const char * key, gguf_type want, int64_t & id) {
    id = find_key(g, key);
    if (id < 0) {
        return KvResult::absent;
    }
    return gguf_get_kv_type(g, id) == want ? KvResult::read : KvResult::wrong_type;
}

// A scalar of the `want` type through its ggml getter; out is written only on read.
template <class T, class Get>
KvResult read_scalar(const gguf_context * g, const char * key, gguf_type want, Get get, T & out) {
    // The index stays local and is used only after a read result, because an absent key leaves it
    // at -1, which the getters do not accept.
    int64_t id;
    const KvResult r = locate_scalar(g, key, want, id);
    if (r == KvResult::read) {
        out = get(g, id);
    }
    return r;
}

KvResult locate_array(const gguf_context * g, const char * key, gguf_type want, int64_t & id) {
    id = find_key(g, key);
    if (id < 0) {
        return KvResult::absent;
    }
    // The order of the two tests matters: gguf_get_arr_type asserts that the key holds an array,
    // so a scalar key has to be turned away by the first test before the element type is asked
    // for.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != want) {
        return KvResult::wrong_type;
    }
    return KvResult::read;
}

// Passing a null pointer to a printf %s is undefined, so log arguments go through this substitute.
const char * text(const char * s) { return s != nullptr ? s : "(null)"; }

vocrit_status required_failed(const char * tag, const char * key) {
    log_msg(VOCRIT_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", text(tag), text(key));
    return VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status optional_wrong(const char * tag, const char * key) {
    log_msg(VOCRIT_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", text(tag), text(key));
    return VOCRIT_ERR_GGUF_LOAD;
}

// The common shape of the optional readers.
template <class T, class Reader>
vocrit_status read_optional(const gguf_context * g, const char * key, const char * tag, const T & def, T & out,
                            Reader reader) {
    // Reading into a scratch value keeps the caller's variable unchanged when the type is wrong.
    // The default is stored only for an absent key, so a mistyped key is an error and never
    // quietly becomes the default.
    T value{};
    switch (reader(g, key, value)) {
        case KvResult::absent:
            out = def;
            return VOCRIT_OK;
        case KvResult::read:
            out = value;
            return VOCRIT_OK;
        case KvResult::wrong_type:
            break;
    }
    return optional_wrong(tag, key);
}

// A read epsilon that the norm kernels can take, or the refusal.
vocrit_status checked_norm_eps(const char * tag, const char * key, float value, float & out) {
    // The isfinite test is needed besides the sign test because NaN < 0 is false. Zero passes, as
    // does 1e-5, while -1e-5 and infinity are refused.
    if (!std::isfinite(value) || value < 0.0f) {
        log_msg(VOCRIT_LOG_ERROR, "%s: norm epsilon \"%s\" must be finite and not negative (got %g)", text(tag),
                text(key), static_cast<double>(value));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = value;
    return VOCRIT_OK;
}

}  // namespace

KvResult read_string_kv(const gguf_context * g, const char * key, std::string & out) {
    int64_t id;
    const KvResult r = locate_scalar(g, key, GGUF_TYPE_STRING, id);
    if (r != KvResult::read) {
        return r;
    }
    const char * v = gguf_get_val_str(g, id);
    // A null string behind a correctly typed key is reported as wrong_type, since assigning it to
    // a std::string would be undefined.
    if (v == nullptr) {
        return KvResult::wrong_type;
    }
    out = v;
    return KvResult::read;
}

KvResult read_bool_kv(const gguf_context * g, const char * key, bool & out) {
    return read_scalar(g, key, GGUF_TYPE_BOOL, gguf_get_val_bool, out);
}

KvResult read_uint32_kv(const gguf_context * g, const char * key, uint32_t & out) {
    return read_scalar(g, key, GGUF_TYPE_UINT32, gguf_get_val_u32, out);
}

KvResult read_int32_kv(const gguf_context * g, const char * key, int32_t & out) {
    return read_scalar(g, key, GGUF_TYPE_INT32, gguf_get_val_i32, out);
}

KvResult read_float32_kv(const gguf_context * g, const char * key, float & out) {
    return read_scalar(g, key, GGUF_TYPE_FLOAT32, gguf_get_val_f32, out);
}

// Accepts either integer type, so it cannot use read_scalar, which compares against one wanted
// type. The range limit of u32_kv_to_int is not applied here.
KvResult read_token_id_kv(const gguf_context * g, const char * key, int & out) {
    const int64_t id = find_key(g, key);
    if (id < 0) {
        return KvResult::absent;
    }
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_INT32:
            out = gguf_get_val_i32(g, id);
            return KvResult::read;
        case GGUF_TYPE_UINT32:
            // A stored 4294967295 becomes -1 through this cast.
            out = static_cast<int>(gguf_get_val_u32(g, id));
            return KvResult::read;
        default:
            return KvResult::wrong_type;
    }
}

KvResult read_string_array_kv(const gguf_context * g, const char * key, std::vector<std::string> & out) {
    int64_t id;
    const KvResult r = locate_array(g, key, GGUF_TYPE_STRING, id);
    if (r != KvResult::read) {
        return r;
    }
    const size_t n = gguf_get_arr_n(g, id);
    // The strings are gathered aside and moved into out at the end, so a null element halfway
    // through leaves the caller's list as it was.
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char * s = gguf_get_arr_str(g, id, i);
        if (s == nullptr) {
            return KvResult::wrong_type;
        }
        values.emplace_back(s);
    }
    out = std::move(values);
    return KvResult::read;
}

KvResult read_int32_array_kv(const gguf_context * g, const char * key, std::vector<int32_t> & out) {
    int64_t id;
    const KvResult r = locate_array(g, key, GGUF_TYPE_INT32, id);
    if (r != KvResult::read) {
        return r;
    }
    const size_t n = gguf_get_arr_n(g, id);
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(g, id));
    // Null data is acceptable for an empty array: assign then gets an empty range and clears out,
    // and the result is still a read.
    if (n > 0 && data == nullptr) {
        return KvResult::wrong_type;
    }
    out.assign(data, data + n);
    return KvResult::read;
}

vocrit_status u32_kv_to_int(const char * tag, const char * key, uint32_t value, int32_t & out) {
    // Only the middle band is refused. 16777216 is stored as it is, 16777217 and 2147483647 are
    // errors, and 4294967295 skips this test and is stored as -1, so a caller that needs a size
    // must still check the sign.
    if (value > k_max_u32_kv && value <= static_cast<uint32_t>(INT32_MAX)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %s = %u is out of range (at most %u)", text(tag), text(key), value,
                k_max_u32_kv);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = static_cast<int32_t>(value);
    return VOCRIT_OK;
}

vocrit_status read_required_u32_kv(const gguf_context * g, const char * key, const char * tag, int & out) {
    uint32_t v = 0;
    if (read_uint32_kv(g, key, v) != KvResult::read) {
        return required_failed(tag, key);
    }
    return u32_kv_to_int(tag, key, v, out);
}

vocrit_status read_required_f32_kv(const gguf_context * g, const char * key, const char * tag, float & out) {
    // The caller's variable can be passed straight down because the raw reader writes it only on a
    // read.
    if (read_float32_kv(g, key, out) != KvResult::read) {
        return required_failed(tag, key);
    }
    return VOCRIT_OK;
}

vocrit_status read_required_string_kv(const gguf_context * g, const char * key, const char * tag,
                                      std::string & out) {
    if (read_string_kv(g, key, out) != KvResult::read) {
        return required_failed(tag, key);
    }
    return VOCRIT_OK;
}

vocrit_status read_required_norm_eps_kv(const gguf_context * g, const char * key, const char * tag, float & out) {
    float value = 0.0f;
    if (read_float32_kv(g, key, value) != KvResult::read) {
        return required_failed(tag, key);
    }
    return checked_norm_eps(tag, key, value, out);
}

vocrit_status read_optional_norm_eps_kv(const gguf_context * g, const char * key, const char * tag, float def,
                                        float & out) {
    // Starting from def lets the absent and read cases share one path: an absent key leaves value
    // alone. The default therefore goes through the same check, and a negative or non-finite def
    // is refused too.
    float value = def;
    switch (read_float32_kv(g, key, value)) {
        case KvResult::absent:
        case KvResult::read:
            return checked_norm_eps(tag, key, value, out);
        case KvResult::wrong_type:
            break;
    }
    return optional_wrong(tag, key);
}

vocrit_status read_optional_bool_kv(const gguf_context * g, const char * key, const char * tag, bool def,
                                    bool & out) {
    return read_optional(g, key, tag, def, out, read_bool_kv);
}

vocrit_status read_optional_int32_kv(const gguf_context * g, const char * key, const char * tag, int32_t def,
                                     int32_t & out) {
    return read_optional(g, key, tag, def, out, read_int32_kv);
}

vocrit_status read_optional_string_kv(const gguf_context * g, const char * key, const char * tag, const char * def,
                                      std::string & out) {
    // A null default becomes an empty string here, as building a std::string from a null pointer
    // is undefined.
    return read_optional(g, key, tag, std::string(def != nullptr ? def : ""), out, read_string_kv);
}

}  // namespace vocrit
