// The ECAPA-TDNN network as one ggml graph (first TDNN block, three SE-Res2Net blocks,
// feature aggregation, attentive statistics pooling, embedding, classifier) and the host-side
// inputs it takes: the block-0 im2col rows and the reflect gather indices.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/ecapa_tdnn/hparams.h"
#include "arch/ecapa_tdnn/weights.h"
#include "ggml.h"

namespace vocrit::ecapa_tdnn {

struct Model;

// The graph size, and the room of the scheduler that runs it.
constexpr int k_graph_size = 2048;
// Tensor metadata of one run's compute context.
constexpr size_t k_compute_ctx_bytes = size_t{4} << 20;

struct GraphTensors {
    ggml_tensor * input = nullptr;           // "fe.mel.im2col" [R, T]
    ggml_tensor * reflect_idx[3] = {};       // "reflect.idx.0..2", stages 1..3
    ggml_tensor * chunk_ids = nullptr;       // "res2.chunk_ids" [8]
    ggml_tensor * logits = nullptr;          // the same tensor as cls_logits_raw
    ggml_tensor * blk0_out = nullptr;
    ggml_tensor * blk1_tdnn1_out = nullptr;
    ggml_tensor * blk1_res2_out = nullptr;
    ggml_tensor * blk1_se_out = nullptr;
    ggml_tensor * blk_out[3] = {};           // "enc.blk.1.out" .. "enc.blk.3.out"
    ggml_tensor * mfa_out = nullptr;
    ggml_tensor * asp_attn_logits = nullptr; // only while dumping
    ggml_tensor * asp_out = nullptr;
    ggml_tensor * emb = nullptr;
    ggml_tensor * cls_hidden = nullptr;
    ggml_tensor * cls_logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;           // null when the graph could not be built
};

// Nodes and leaves of the graph, dumping on (its largest form). It depends on the kernel
// sizes only, so a model whose graph cannot fit is refused at load.
int64_t graph_room_needed(const HParams & hp);

// T rows of R values: row t holds, tap after tap, the mel values of frame t − P_0 + j·D_0
// reflected at the edges (the edge frame is not repeated); the rest of each row is zero.
void build_blk0_im2col(const HParams & hp, const std::vector<float> & frames, int T, std::vector<float> & out);

// T + 2P frame indices that pad a sequence of T frames by P on each side by reflection:
// P .. 1, 0 .. T−1, T−2 .. T−1−P. Needs T > P.
void build_reflect_indices(int T, int64_t P, std::vector<int32_t> & out);

// y = ReLU(W·x + b) × bn.scale + bn.shift for x [in, T].
ggml_tensor * tdnn_1x1(ggml_context * ctx, const TdnnLayer & layer, ggml_tensor * x);

// Builds the graph for T frames in `ctx` (metadata only). A graph that does not fit its room
// comes back with a null graph after a log line.
GraphTensors build_graph(ggml_context * ctx, const Model & model, int T);

}  // namespace vocrit::ecapa_tdnn
