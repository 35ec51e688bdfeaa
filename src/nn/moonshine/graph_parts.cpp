/*
 * Builds the two ends of a decoder graph, from token ids to embedded rows and from logits to
 * outputs, and reads the chosen token back once the graph has been computed. The argmax flag given
 * at build time decides which tensor the read-back uses: a single id, or a whole row to search on
 * the host.
 */
#include "nn/moonshine/graph_parts.h"

#include <algorithm>

#include "core/backend/row_argmax.h"
#include "ggml-backend.h"

namespace vocrit::moonshine {

ggml_tensor * decoder_embed(ggml_context * ctx, ggml_tensor * token_embd, ggml_tensor * ids,
                            std::vector<GraphTap> * taps) {
    ggml_tensor * x = ggml_get_rows(ctx, token_embd, ids);
    if (taps != nullptr) tap(*taps, x, "dec.token_emb", "decoder.embedding");
    // Scaling by one leaves the values alone but yields a second tensor, so the second tap does
    // not rename the first.
    x = ggml_scale(ctx, x, 1.0f);
    if (taps != nullptr) tap(*taps, x, "dec.embed_sum", "decoder.embed_sum");
    return x;
}

ggml_tensor * decoder_outputs(ggml_context * ctx, ggml_tensor * logits, int n_tokens, bool argmax, bool cpu,
                              std::vector<GraphTap> * taps, ggml_tensor ** out, ggml_tensor ** argmax_out) {
    if (argmax) {
        *out = logits;
        // Marked as an output so that the allocator does not reuse its memory before the caller
        // reads it.
        ggml_set_output(logits);
        // Only the last token's column predicts the next one: for n_tokens = 5 the view starts at
        // 4·nb[1].
        ggml_tensor * last = n_tokens > 1 ? ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                                         static_cast<size_t>(n_tokens - 1) * logits->nb[1])
                                          : logits;
        *argmax_out = row_argmax(ctx, last, cpu);
        ggml_set_name(*argmax_out, "dec.argmax");
        ggml_set_output(*argmax_out);
        return *argmax_out;
    }
    *out = ggml_log(ctx, ggml_soft_max(ctx, logits));
    if (taps != nullptr) {
        tap(*taps, *out, "dec.logits", "decoder.logits");
    } else {
        ggml_set_name(*out, "dec.logits");
    }
    ggml_set_output(*out);
    return *out;
}

int read_next_token(const ggml_tensor * argmax, const ggml_tensor * out) {
    if (argmax != nullptr) {
        int32_t id = 0;
        ggml_backend_tensor_get(argmax, &id, 0, sizeof(id));
        return id;
    }
    const int64_t V = out->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(out, row.data(), 0, row.size() * sizeof(float));
    // On a tie the lowest id wins, as max_element returns the first maximum.
    return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

}  // namespace vocrit::moonshine
