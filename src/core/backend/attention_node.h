// What the CPU attention nodes (tiled_attention, few_query_attention) share: their operands as
// the node's tensors lay them out, and the float scale (with any flags of the node's) carried to
// the node through its userdata pointer, by its bits (the pointer is never dereferenced).
#pragma once

#include <cstdint>
#include <cstring>

#include "ggml.h"

namespace vocrit::attention_node {

// A node's own flags ride above the scale's bits (where a pointer holds 64 bits; the nodes that
// pass any check that).
inline void * to_userdata(float scale, uint32_t flags = 0) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bits | static_cast<uint64_t>(flags) << 32));
}

inline uint32_t flags_of(void * userdata) {
    return static_cast<uint32_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata)) >> 32);
}

inline float from_userdata(void * userdata) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Queries [hd, H, n_q], keys and values [hd, n_kv, H] (rows of hd values contiguous, any head
// and position strides) and the output, one row of hd * H per query.
struct Views {
    const char * q;
    size_t q_head, q_row;
    const char * k;
    size_t k_pos, k_head;
    const char * v;
    size_t v_pos, v_head;
    char * out;
    size_t out_row;
    int64_t hd, n_kv, n_q, H;
    float scale;
};

// The views of node dst (sources q, k, v first) with the scale its userdata carries.
inline Views views_of(const ggml_tensor * dst, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    Views o{};
    o.q = static_cast<const char *>(q->data);
    o.q_head = q->nb[1];
    o.q_row = q->nb[2];
    o.k = static_cast<const char *>(k->data);
    o.k_pos = k->nb[1];
    o.k_head = k->nb[2];
    o.v = static_cast<const char *>(v->data);
    o.v_pos = v->nb[1];
    o.v_head = v->nb[2];
    o.out = static_cast<char *>(dst->data);
    o.out_row = dst->nb[1];
    o.hd = q->ne[0];
    o.H = q->ne[1];
    o.n_q = q->ne[2];
    o.n_kv = k->ne[1];
    o.scale = from_userdata(userdata);
    return o;
}

}  // namespace vocrit::attention_node
