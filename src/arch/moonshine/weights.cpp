/*
 * Fills the model's tensor handles by looking up each tensor by name, with the element types it
 * may have and the shape the hyper-parameters imply. It expects a validated record, since it
 * indexes three convolution entries directly. One Finder carries the success flag through the
 * lookups, and the block helpers add the per-layer tensors.
 */
#include "arch/moonshine/weights.h"

#include <string>

#include "core/model/weights.h"
#include "nn/moonshine/block_weights.h"

namespace vocrit::moonshine {
namespace {

const std::vector<ggml_type> & k_conv = moonshine::k_conv_types;
const std::vector<ggml_type> & k_matrix = moonshine::k_matrix_types;
const std::vector<ggml_type> & k_vector = moonshine::k_vector_types;

}  // namespace

vocrit_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Finder f{ctx, "moonshine"};
    const int64_t E = hp.enc_d_model;
    const int64_t D = hp.dec_d_model;
    const int64_t Fe = hp.enc_ffn_dim;
    const int64_t Fd = hp.dec_ffn_dim;
    const int64_t V = hp.vocab_size;
    const auto & C = hp.conv_channels;
    const auto & K = hp.conv_kernel_sizes;
    // Shapes are in ggml order: kernel, input channels, output channels. The 1 is the single
    // channel of raw audio, and each later convolution takes the previous one's output width as
    // its input.
    w.conv0_w = f.get("enc.conv.0.weight", k_conv, {K[0], 1, C[0]});
    w.conv1_w = f.get("enc.conv.1.weight", k_conv, {K[1], C[0], C[1]});
    w.conv1_b = f.get("enc.conv.1.bias", k_vector, {C[1]});
    w.conv2_w = f.get("enc.conv.2.weight", k_conv, {K[2], C[1], C[2]});
    w.conv2_b = f.get("enc.conv.2.bias", k_vector, {C[2]});
    w.groupnorm_w = f.get("enc.conv.norm.weight", k_vector, {E});
    w.groupnorm_b = f.get("enc.conv.norm.bias", k_vector, {E});
    w.enc_final_norm = f.get("enc.final_norm.weight", k_vector, {E});
    moonshine::find_encoder_blocks(f, hp.enc_n_layers, E, E, Fe, w.enc_blocks);
    w.token_embd = f.get("dec.token_embd.weight", k_matrix, {D, V});
    w.dec_final_norm = f.get("dec.final_norm.weight", k_vector, {D});
    moonshine::find_decoder_blocks(ctx, hp.dec_n_layers, D, Fd, "moonshine", f.ok, w.dec_blocks);
    // The lookups above are not checked one by one; the shared flag decides here.
    return f.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::moonshine
