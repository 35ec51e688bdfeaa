// Graph builders of the conformer encoder-decoder recognisers (canary, cohere_asr): the
// FastConformer encoder over the shared conformer blocks, the cross key/value fill, the decoder
// over the cache (prompt or one token), the fixed-shape one-token step and the batched forms.
// The architectures hand in views of their own tensors. A builder that cannot build logs one
// line and returns a record without a graph.
#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "nn/conformer/pos_table.h"
#include "nn/conformer/types.h"
#include "nn/enc_dec/kv_cache.h"
#include "nn/enc_dec_kv_cache.h"

namespace vocrit::enc_dec {

// A named intermediate kept for the tensor dumps, with the stage it is dumped under.
struct Tap {
    std::string name;
    std::string stage;
    ggml_tensor * t = nullptr;
};

// How the two families name their encoder taps and where the projection goes.
enum class Style { canary, cohere };

struct EncoderView {
    conformer::PreEncodeView pre;
    std::vector<conformer::BlockView> blocks;
    ggml_tensor * proj_w = nullptr;  // [E, D] or null (no projection)
    ggml_tensor * proj_b = nullptr;  // [D]
    // The blocks' projected positions made at load, or null (runs project their own).
    const conformer::PosProjTable * pos_table = nullptr;
};

struct EncoderSettings {
    const char * tag = "";  // "canary" / "cohere"
    Style style = Style::canary;
    int d_model = 0;
    int n_heads = 0;
    int conv_kernel = 0;
    int subsampling_factor = 0;
    int num_mels = 0;
    uint32_t attn_type = GGML_TYPE_F32;  // the conformer's flash K/V type (or the automatic marker)
    bool flash = true;
    const char * backend_name = nullptr;  // where the graph runs (null: the CPU)
    conformer::ConvPolicy policy;
};

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;  // "mel.in" F32 [frames, 128]
    ggml_tensor * pos_in = nullptr;  // "pos_emb.in" F32 [E, 2T - 1], absent without blocks
    ggml_tensor * out = nullptr;     // the encoder output [D, T]
    std::vector<Tap> taps;
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const EncoderView & view, const EncoderSettings & settings,
                                 int n_mel_frames);

// The convolution paths of the encoder on a backend: direct pointwise by
// conformer::detect_direct_pw; direct depthwise by VOCRIT_CONV_DIRECT_DW /
// VOCRIT_CONV_NO_DIRECT_DW with the default on for canary and, for cohere, on for backends
// named "Vulkan" or "CUDA"; cohere also runs the subsampling's depthwise stages directly when
// the blocks do, canary never.
conformer::ConvPolicy encoder_conv_policy(Style style, const char * backend_name);

struct DecoderLayerView {
    ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
    ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_o_w = nullptr, *self_o_b = nullptr;
    ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
    ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_o_w = nullptr, *cross_o_b = nullptr;
    ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
    ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
    // Made at load when they fit: the self-attention's q, k, v weights as one [D, 3 D] matrix
    // and their biases as one [D, 3] table, the parts being views of them (one product and one
    // bias addition for the three; each element is summed as by the parts).
    ggml_tensor *self_qkv_w = nullptr, *self_qkv_b = nullptr;
};

struct DecoderView {
    const char * tag = "";
    Style style = Style::canary;
    int d_model = 0;
    int n_heads = 0;
    bool relu = false;                // relu, else silu
    bool log_softmax = true;          // log(soft-max) of the logits when no device argmax is asked
    ggml_tensor * tok_emb = nullptr;  // [D, V]
    ggml_tensor * pos_emb = nullptr;  // [D, P] F32
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<DecoderLayerView> layers;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor * head_w = nullptr;  // [D, V]
    ggml_tensor * head_b = nullptr;  // [V]
};

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out" F32 [D, T_enc(, n)]
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;    // "dec.token_ids" I32 [n]
    ggml_tensor * pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n >= 2 only
    ggml_tensor * logits_raw = nullptr;   // "dec.logits_raw"
    ggml_tensor * logits = nullptr;       // "dec.logits"
    ggml_tensor * argmax = nullptr;       // "dec.argmax" I32 [1], when asked for
    std::vector<Tap> taps;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph : nn::StepInputs {
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32
    int max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

// K = cross k · encoder output + bias, V likewise, into the cache at layer l (n_enc must equal
// T_enc). Input "dec.encoder_out" F32 [D, T_enc].
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const DecoderView & view, const KvCache & cache, int T_enc);
// The same for n sequences of T_enc_max frames (n_batch = n and n_enc = T_enc_max).
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const DecoderView & view, const KvCache & cache,
                                          int T_enc_max, int n);
// n_tokens new tokens at positions n_past onward, written into the self cache, attending to
// every earlier position and to the cached encoder keys; n_past + n_tokens must fit the cache.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const DecoderView & view, const KvCache & cache, int n_tokens,
                                    int n_past, int T_enc, bool device_argmax, bool flash);
// One token at a runtime position and cache row with a fixed window of max_n_kv positions
// (at most the cache's n_ctx).
StepGraph build_step_graph(ggml_context * ctx, const DecoderView & view, const KvCache & cache, int max_n_kv, int T_enc,
                           bool flash);
// One token for each of n sequences; flash attention only.
StepGraph build_step_graph_batched(ggml_context * ctx, const DecoderView & view, const KvCache & cache, int max_n_kv,
                                   int T_enc_max, int n, bool flash);

// Cross-attention of x [D, n] (already normalised) over layer `layer`'s cached keys and values
// of T_enc frames, with the cross output projection (bias when present). Returns [D, n].
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const KvCache & cache, ggml_tensor * q_w,
                               ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int n_heads, int layer,
                               int d_model, bool flash, int T_enc);

}  // namespace vocrit::enc_dec
