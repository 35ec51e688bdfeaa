// Default-filling of the parakeet stream extension blocks.
#include <cstring>

#include "vocrit.h"

// A change of layout that alters either size stops the build here, before a block with a different
// struct_size can be handed out.
static_assert(sizeof(vocrit_parakeet_stream_ext) == 24, "vocrit_parakeet_stream_ext is 24 bytes");
static_assert(sizeof(vocrit_parakeet_buffered_stream_ext) == 32, "vocrit_parakeet_buffered_stream_ext is 32 bytes");

extern "C" {

VOCRIT_API void vocrit_parakeet_stream_ext_init(vocrit_parakeet_stream_ext * p) {
    if (p == nullptr) {
        return;
    }
    // Clears padding and each field not assigned below, so it has to come before the assignments.
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = VOCRIT_EXT_KIND('P', 'K', 'S', 'T');
    // Replaces the zero left by memset, so an untouched field stays distinguishable from an
    // explicit 0.
    p->att_context_right = -1;
}

VOCRIT_API void vocrit_parakeet_buffered_stream_ext_init(vocrit_parakeet_buffered_stream_ext * p) {
    if (p == nullptr) {
        return;
    }
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = VOCRIT_EXT_KIND('P', 'K', 'B', 'S');
    p->left_ms = -1;
    p->chunk_ms = -1;
    p->right_ms = -1;
}

}  // extern "C"
