// The tensors the conformer encoder-decoder families (canary, cohere_asr) store alike: the
// encoder (subsampling stages, FastConformer blocks, optional projection to the decoder width),
// its load-time derivations, and the decoder looked up under a family's own names.
#pragma once

#include <cstdint>
#include <vector>

#include "core/backend/backend.h"
#include "core/model/weight_catalog.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/conformer/fast_block.h"
#include "nn/enc_dec/graphs.h"
#include "nn/enc_dec/hparams.h"
#include "vocrit.h"

namespace vocrit::enc_dec {

struct EncoderWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr;
    ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr, *pre_out_w = nullptr, *pre_out_b = nullptr;
    std::vector<conformer::FastBlockSlots> blocks;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
};

struct EncoderGeometry {
    int64_t channels = 0;            // subsampling channels
    int64_t mels_after = 0;          // Mel bins left after subsampling
    conformer::FastBlockGeometry block;
    int n_layers = 0;
};

// The geometry from a family's hyper-parameters (both name their encoder fields alike).
template <class HParams> EncoderGeometry encoder_geometry(const HParams & hp) {
    EncoderGeometry g;
    g.channels = hp.subsampling_channels;
    g.mels_after = hp.subsampling_factor > 0 ? hp.fe_num_mels / hp.subsampling_factor : 0;
    g.block.d_model = hp.enc_d_model;
    g.block.d_ff = hp.enc_d_ff;
    g.block.n_heads = hp.enc_n_heads;
    g.block.conv_kernel = hp.conv_kernel;
    g.n_layers = hp.enc_n_layers;
    return g;
}

// Sizes `w.blocks` to n_layers (none when negative) and looks up "enc.pre_encode.*" and then
// the blocks of "enc.blocks.%d.*" in file order, ending at the catalogue's first failure.
void find_encoder(weights::Catalog & c, const EncoderGeometry & g, EncoderWeights & w);

// The encoder builder's view of the tensors.
EncoderView encoder_view(const EncoderWeights & w);

// Folds the blocks' batch norms on the plan's last backend (see conformer::fold_block_batch_norms;
// 1 when blocks exist and the plan has no backend).
vocrit_status fuse_encoder_batch_norm(const BackendPlan & plan, EncoderWeights & w, const char * tag,
                                      ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out);
// The blocks' F16 pointwise kernels as F32 copies on a CPU-only plan (see
// load_common::promote_conv_pw_f16_to_f32_on_cpu).
vocrit_status promote_encoder_pw_to_f32_on_cpu(const BackendPlan & plan, EncoderWeights & w, const char * tag,
                                               ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out);

// "dec.embed.token.weight" [d_model, vocab] of a matrix type, or null after one error line
// prefixed with the tag. Without check_vocab any row count passes and the width alone is checked.
ggml_tensor * find_token_embedding(ggml_context * ctx, const char * tag, int64_t d_model, bool check_vocab,
                                   int64_t vocab);

// A family's names for the parts of decoder layer %d: `prefix` holds the one %d (e.g.
// "dec.layer.%d."), each part gets ".weight" and ".bias" after it.
struct DecoderLayerNames {
    const char * prefix;
    const char *norm_self, *self_q, *self_k, *self_v, *self_o;
    const char *norm_cross, *cross_q, *cross_k, *cross_v, *cross_o;
    const char *norm_ff, *ff_up, *ff_down;
};

// Looks up decoder layer i (width d_model, feed-forward width d_ff) in file order: each part's
// weight, then its bias.
void find_decoder_layer(weights::Catalog & c, const DecoderLayerNames & names, int64_t d_model, int64_t d_ff, int i,
                        DecoderLayerView & l);

// The encoder's tensors, then the decoder's: the token embedding "dec.embed.token.weight", the
// positions "dec.embed.pos_enc", the embedding norm "dec.embed.norm", the layers, the final
// norm and the head (whose weight may be the token embedding).
struct EncDecWeights : EncoderWeights {
    ggml_tensor * tok_emb = nullptr;
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<DecoderLayerView> dec_blocks;
    ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
};

// A family's names for what its files name differently.
struct EncDecNames {
    const char * proj;        // the encoder's projection to the decoder width ("<proj>.weight", ".bias"), or null
    DecoderLayerNames layer;  // the decoder layers' parts
    const char * final_norm;  // "<final_norm>.weight", ".bias"
    const char * head_w;      // the head's weight, or null: it is the token embedding
    const char * head_b;      // the head's bias
};

// The whole catalogue in file order: the encoder, the projection (when named), the token
// embedding (of hp.vocab_size rows, or any number when that is 0), then the rest of the decoder.
// 0; 1 for a null context; 4 at the first tensor that is missing or rejected (logged with the
// tag).
vocrit_status build_enc_dec_weights(ggml_context * ctx, const char * tag, const EncDecHParams & hp,
                                    const EncDecNames & names, EncDecWeights & w);

// The decoder builders' view of the tensors. log_softmax: the logits' log(soft-max) when no
// device argmax is asked.
DecoderView decoder_view(const EncDecWeights & w, const EncDecHParams & hp, const char * tag, Style style,
                         bool log_softmax);

}  // namespace vocrit::enc_dec
