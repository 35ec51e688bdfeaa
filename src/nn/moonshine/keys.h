// Key readers of the Moonshine family's hyper-parameter records, logging under the
// architecture's tag.
#pragma once

#include <vector>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::moonshine {

// Absent → def; present as u32 (f32) → its value; any other type → "<tag>: KV <key> has wrong
// type" and 4.
vocrit_status read_optional_u32_kv(const gguf_context * g, const char * key, int def, int & out, const char * tag);
vocrit_status read_optional_f32_kv(const gguf_context * g, const char * key, float def, float & out,
                                   const char * tag);
// A required array of u32 or i32 values, copied bit for bit into `out`: "<tag>: missing
// required KV <key>", "<tag>: KV <key> is not an array" or "<tag>: KV <key> array element type
// is not u32/i32 (got <type>)", each 4.
vocrit_status read_required_u32_array_kv(const gguf_context * g, const char * key, std::vector<int> & out,
                                         const char * tag);

}  // namespace vocrit::moonshine
