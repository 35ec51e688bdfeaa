// Typed readers of GGUF keys. ggml's own getters abort on a type mismatch, so every reader
// checks the stored type first: a malformed file ends in a status, never an abort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

enum class KvResult : int { absent = 0, read = 1, wrong_type = 2 };

// The out value is written only on KvResult::read. A null context or key reads as absent.
KvResult read_string_kv(const gguf_context * g, const char * key, std::string & out);
KvResult read_bool_kv(const gguf_context * g, const char * key, bool & out);
KvResult read_uint32_kv(const gguf_context * g, const char * key, uint32_t & out);
KvResult read_int32_kv(const gguf_context * g, const char * key, int32_t & out);
KvResult read_float32_kv(const gguf_context * g, const char * key, float & out);
// An i32 or u32 value.
KvResult read_token_id_kv(const gguf_context * g, const char * key, int & out);
// Replaces `out` with the array's strings in file order.
KvResult read_string_array_kv(const gguf_context * g, const char * key, std::vector<std::string> & out);
// Replaces `out` with the array's values.
KvResult read_int32_array_kv(const gguf_context * g, const char * key, std::vector<int32_t> & out);

// The largest u32 key value read into an int (a size, count, position, window, stride or id):
// 2^24, far above any real model's value, and small enough that the sums and small multiples
// the checks and graphs take of such values cannot wrap an int. Values above it up to
// 2147483647 are refused; a value above 2147483647 reads, as it always has, as the negative
// int of the same bits, which the readers' positivity checks refuse (and -1 stays "none").
constexpr uint32_t k_max_u32_kv = 1u << 24;

// A read u32 value as an int under the bound above: in range, out is written and 0 returned;
// otherwise "<tag>: <key> = <value> is out of range (at most 16777216)" is logged and 4
// returned, out untouched.
vocrit_status u32_kv_to_int(const char * tag, const char * key, uint32_t value, int32_t & out);

// Required keys: a missing or mistyped key logs
// "<tag>: required KV "<key>" missing or wrong type" and gives 4; out is then untouched.
// read_required_u32_kv converts through u32_kv_to_int.
vocrit_status read_required_u32_kv(const gguf_context * g, const char * key, const char * tag, int & out);
vocrit_status read_required_f32_kv(const gguf_context * g, const char * key, const char * tag, float & out);
vocrit_status read_required_string_kv(const gguf_context * g, const char * key, const char * tag,
                                      std::string & out);

// Norm epsilons, read through these alone: ggml's norm kernels abort on a negative or NaN
// epsilon and an infinite one wipes every row. Such a value is refused with
// "<tag>: norm epsilon "<key>" must be finite and not negative (got <value>)" and 4; a missing
// or mistyped key fails like any other required (or optional) key. Out is written only on 0.
vocrit_status read_required_norm_eps_kv(const gguf_context * g, const char * key, const char * tag, float & out);
// An absent key stores `def`.
vocrit_status read_optional_norm_eps_kv(const gguf_context * g, const char * key, const char * tag, float def,
                                        float & out);

// Optional keys: absent stores the default; a mistyped key logs
// "<tag>: optional KV "<key>" has wrong type" and gives 4 with out untouched.
vocrit_status read_optional_bool_kv(const gguf_context * g, const char * key, const char * tag, bool def,
                                    bool & out);
vocrit_status read_optional_int32_kv(const gguf_context * g, const char * key, const char * tag, int32_t def,
                                     int32_t & out);
vocrit_status read_optional_string_kv(const gguf_context * g, const char * key, const char * tag, const char * def,
                                      std::string & out);

}  // namespace vocrit
