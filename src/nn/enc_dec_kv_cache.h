// The decoder cache of the attention encoder-decoder recognisers (canary, cohere_asr and both
// moonshines): the self-attention keys and values of the tokens decoded so far and the
// cross-attention keys and values of the encoder output, for one sequence or for a batch, as
// four flat tensors in a context and backend buffer of their own, cleared to zero.
#pragma once

#include <cstdint>
#include <vector>

#include "core/exec/encdec_step_loop.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::nn {

// Element layouts (l decoder layer, s sequence, p position, t encoder frame, c channel of the
// decoder width D; head h owns channels h·head_dim onward):
//   single self:   (l·n_ctx + p)·D + c         single cross:  (l·n_enc + t)·D + c
//   batched self:  ((l·n_batch + s)·n_ctx + p)·D + c
//   batched cross: ((l·n_batch + s)·n_enc + t)·D + c
// A batched cache also serves one sequence in the single layout: that layout is a prefix of it.
struct EncDecKvCache {
    ggml_tensor * self_k = nullptr;   // "kv_self_k"
    ggml_tensor * self_v = nullptr;   // "kv_self_v"
    ggml_tensor * cross_k = nullptr;  // "kv_cross_k"
    ggml_tensor * cross_v = nullptr;  // "kv_cross_v"
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;    // self-attention positions per sequence
    int32_t n_past = 0;   // positions written
    int32_t n_kv = 0;     // the same count; the decoding loops set both together
    int32_t n_enc = 0;    // encoder frames per sequence
    int32_t n_batch = 1;  // sequences
    uint8_t cross_ready = 0;
    bool cpu = false;     // allocated on a backend that computes on the CPU (the graphs over it too)

    EncDecKvCache() = default;
    EncDecKvCache(const EncDecKvCache &) = delete;
    EncDecKvCache & operator=(const EncDecKvCache &) = delete;
    ~EncDecKvCache() { free(); }

    // Releases buffer and context, nulls the tensors, zeroes the counts and n_enc, sets n_batch
    // to 1 and clears cross_ready; n_ctx keeps its value. Safe on an empty cache.
    void free();
    bool has_buffer() const { return buffer != nullptr; }
    // All four tensors present.
    bool usable() const { return self_k != nullptr && self_v != nullptr && cross_k != nullptr && cross_v != nullptr; }
    // A batch of n sequences of n_enc frames with n_ctx positions each: a cache of that shape
    // is cleared and kept (true); any other is freed for a new one (false).
    bool reuse_for_batch(int n, int n_enc, int n_ctx);
};

// The single-sequence cache (n_batch keeps its value). The type must be F32 or F16. False,
// after an error line prefixed "<tag> kv_cache:", when the type, the sizes, the context or the
// buffer fail; `type_note` is appended to the type message. With log_size, the size is logged
// at info level.
bool init_enc_dec_cache(EncDecKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                        ggml_type type, const char * tag, const char * type_note, bool log_size);
// n_batch <= 1 is init_enc_dec_cache followed by n_batch 1; otherwise the batched layout (only
// the type failure is logged).
bool init_enc_dec_cache_batched(EncDecKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                                int n_layers, int n_batch, ggml_type type, const char * tag, const char * type_note,
                                bool log_size);

// The cross-attention input of a batch: sequence i's encoder frames (at most T_max of width D)
// from i·T_max·D on, zeros after them and for sequences not encoded.
std::vector<float> batched_encoder_input(const std::vector<std::vector<float>> & frames,
                                         const std::vector<char> & encoded, int T_max, int D);

// The cross-attention mask of a batch, T_max values a sequence: sequence i sees its first
// min(T_max, n_frames[i]) frames, one not encoded its first frame, so that no row is empty.
std::vector<ggml_fp16_t> batched_cross_mask(const std::vector<char> & encoded, const std::vector<int> & n_frames,
                                            int T_max);

// The inputs of a decoder step over the cache; a single step has no cross mask.
struct StepInputs {
    ggml_tensor * token_id = nullptr;    // "step.token_id" / "step.token_ids" I32
    ggml_tensor * pos_id = nullptr;      // "step.pos_id" / "step.pos_ids" I32
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64
    ggml_tensor * mask = nullptr;        // "step.mask" / "step.self_mask" F16
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F16, batched only
};

// The inputs of a one-sequence step over a window of n_kv self positions: "step.token_id" and
// "step.pos_id" I32 [1], "step.kv_idx" I64 [1] and "step.mask" F16 [n_kv, 1].
StepInputs single_step_inputs(ggml_context * ctx, int n_kv);

// The host side of a one-sequence step graph that serves every token of a decode: the self mask
// over the graph's window, opened one position a step, and the inputs uploaded before each
// compute. Every input goes up again at every step: the allocator may give an input's memory to
// a later node once its last reader has run. Positions past the open ones stay masked, and the
// one-query attention reads only up to the last open position, so a step over the window gives
// the logits of a graph built for exactly the positions in use.
class SingleStepFeed {
public:
    // A window of `window` positions, the first n_open of them (at most the window) open.
    SingleStepFeed(int window, int n_open);
    int window() const { return static_cast<int>(mask_.size()); }
    // Opens position pos (< window) and uploads the token, the position, the cache row pos and
    // the mask into the graph's inputs.
    void feed(const StepInputs & in, int32_t token, int32_t pos);

private:
    std::vector<ggml_fp16_t> mask_;
};

// The inputs of a batched step of n sequences over n_kv self positions and n_enc encoder
// frames: "step.token_ids" and "step.pos_ids" I32 [n], "step.kv_idx" I64 [1, n],
// "step.self_mask" F16 [n_kv, 1, 1, n] and "step.cross_mask" F16 [n_enc, 1, 1, n]. The cross
// mask is uploaded once per graph, not per step, so it is an output too: the allocator keeps
// later nodes of a step off it.
StepInputs batched_step_inputs(ggml_context * ctx, int n_kv, int n_enc, int n);

// Uploads the cross mask of a built batched step graph g and hands its inputs, its argmax and
// its graph to the encoder-decoder step loop.
template <class G>
void bind_batched_step(const G & g, const std::vector<ggml_fp16_t> & cross_mask, EncDecStepIO & io) {
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = g.token_id;
    io.positions = g.pos_id;
    io.kv_rows = g.kv_idx;
    io.mask = g.mask;
    io.next_tokens = g.argmax;
    io.graph = g.graph;
}

// The first self-attention window of a batched step loop over a cache of n_ctx positions: 64,
// or the largest power of two within a smaller cache.
int first_step_window(int n_ctx);

}  // namespace vocrit::nn
