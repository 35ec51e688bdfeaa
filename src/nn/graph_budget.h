// A graph filled by several expansions (cache writes first, then the rest) with an exact
// count of its nodes and leaves, so that no expansion can trip ggml's size assertions or
// leave the scheduler more slots to fill than the graph has.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "ggml.h"

namespace vocrit::nn {

class CountedGraph {
public:
    // A graph of `size` nodes in ctx (checked as new_graph_checked does); ok() tells.
    CountedGraph(ggml_context * ctx, size_t size, const char * tag);

    bool ok() const { return graph_ != nullptr; }
    ggml_cgraph * graph() const { return graph_; }

    // Expands t (null: nothing) when the nodes and leaves it adds still fit; false after one
    // error line otherwise, and then nothing is expanded.
    bool expand(ggml_tensor * t);

private:
    ggml_cgraph * graph_ = nullptr;
    size_t size_ = 0;
    size_t n_nodes_ = 0;
    size_t n_leafs_ = 0;
    const char * tag_;
    std::unordered_set<const ggml_tensor *> seen_;
};

}  // namespace vocrit::nn
