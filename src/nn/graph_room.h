// Room checks for graph builders. ggml aborts the process when a context runs
// out of memory or a graph out of nodes, and both grow with sizes read from the model file
// (the block count), so the builders check before they ask.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "ggml.h"

namespace vocrit::nn {

// Bytes still free in the context.
size_t ctx_free_bytes(const ggml_context * ctx);

// True when the context can hold n more tensor descriptions (and their data, when the
// context allocates data) plus `extra` bytes.
bool ctx_has_room(ggml_context * ctx, size_t n_tensors, size_t extra = 0);

// A graph of `size` nodes, or null (after a log line prefixed with `tag`) when the context
// cannot hold it.
ggml_cgraph * new_graph_checked(ggml_context * ctx, size_t size, const char * tag);

// Expands the roots into the graph when their nodes and leaves together fit in its size (the
// room its scheduler has); false (after a log line prefixed with `tag`) otherwise, and then
// nothing is expanded.
bool expand_checked(ggml_cgraph * graph, std::initializer_list<ggml_tensor *> roots, const char * tag);

}  // namespace vocrit::nn
