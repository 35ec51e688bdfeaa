// Context room for a stack of conformer blocks. ggml aborts when a context runs out of memory,
// and the block count comes from the model file, so an encoder checks before each block: the
// first is budgeted generously, every later one at what the previous cost plus a margin.
#pragma once

#include <cstddef>

#include "ggml.h"

namespace vocrit::conformer {

class BlockRoom {
public:
    // `reserve`: bytes kept free for what follows the blocks (graph object, tail tensors).
    explicit BlockRoom(size_t reserve, size_t first_block_tensors = 1024);

    // Whether the context can take one more block; call before building it.
    bool fits(const ggml_context * ctx) const;
    // Brackets one block's build, measuring what it took.
    void begin(const ggml_context * ctx);
    void end(const ggml_context * ctx);

private:
    size_t reserve_;
    size_t block_bytes_;
    size_t used_before_ = 0;
};

}  // namespace vocrit::conformer
