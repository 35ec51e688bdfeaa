#include "nn/conformer/block_room.h"

#include <algorithm>

#include "nn/graph_room.h"

namespace vocrit::conformer {

BlockRoom::BlockRoom(size_t reserve, size_t first_block_tensors)
    : reserve_(reserve), block_bytes_(first_block_tensors * ggml_tensor_overhead()) {}

bool BlockRoom::fits(const ggml_context * ctx) const {
    return nn::ctx_free_bytes(ctx) >= block_bytes_ + reserve_;
}

void BlockRoom::begin(const ggml_context * ctx) { used_before_ = ggml_used_mem(ctx); }

void BlockRoom::end(const ggml_context * ctx) {
    // The next block costs what this one did; keep a margin for path differences.
    block_bytes_ = std::max(block_bytes_, (ggml_used_mem(ctx) - used_before_) * 5 / 4);
}

}  // namespace vocrit::conformer
