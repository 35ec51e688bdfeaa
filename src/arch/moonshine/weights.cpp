#include "arch/moonshine/weights.h"

#include <string>

#include "core/model/weights.h"
#include "nn/moonshine/decoder_weights.h"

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
    w.conv0_w = f.get("enc.conv.0.weight", k_conv, {K[0], 1, C[0]});
    w.conv1_w = f.get("enc.conv.1.weight", k_conv, {K[1], C[0], C[1]});
    w.conv1_b = f.get("enc.conv.1.bias", k_vector, {C[1]});
    w.conv2_w = f.get("enc.conv.2.weight", k_conv, {K[2], C[1], C[2]});
    w.conv2_b = f.get("enc.conv.2.bias", k_vector, {C[2]});
    w.groupnorm_w = f.get("enc.conv.norm.weight", k_vector, {E});
    w.groupnorm_b = f.get("enc.conv.norm.bias", k_vector, {E});
    w.enc_final_norm = f.get("enc.final_norm.weight", k_vector, {E});
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncBlock{});
    for (int i = 0; i < hp.enc_n_layers && f.ok; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        MoonshineEncBlock & b = w.enc_blocks[static_cast<size_t>(i)];
        b.attn_norm = f.get(p + "norm_attn.weight", k_vector, {E});
        b.q = f.get(p + "attn.q.weight", k_matrix, {E, E});
        b.k = f.get(p + "attn.k.weight", k_matrix, {E, E});
        b.v = f.get(p + "attn.v.weight", k_matrix, {E, E});
        b.out = f.get(p + "attn.out.weight", k_matrix, {E, E});
        b.ffn_norm = f.get(p + "norm_ffn.weight", k_vector, {E});
        b.fc1_w = f.get(p + "ffn.fc1.weight", k_matrix, {E, Fe});
        b.fc1_b = f.get(p + "ffn.fc1.bias", k_vector, {Fe});
        b.fc2_w = f.get(p + "ffn.fc2.weight", k_matrix, {Fe, E});
        b.fc2_b = f.get(p + "ffn.fc2.bias", k_vector, {E});
    }
    w.token_embd = f.get("dec.token_embd.weight", k_matrix, {D, V});
    w.dec_final_norm = f.get("dec.final_norm.weight", k_vector, {D});
    moonshine::find_decoder_blocks(ctx, hp.dec_n_layers, D, Fd, "moonshine", f.ok, w.dec_blocks);
    return f.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::moonshine
