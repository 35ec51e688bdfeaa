// The Whisper-style audio encoder: two 1-D convolutions with GELU (the second at stride 2),
// a learned position table, pre-norm transformer blocks without a mask, a final layer norm.
// Architectures pass their weights as views and the differences as options.
#pragma once

#include <vector>

#include "ggml.h"

namespace vocrit::whisper_encoder {

struct BlockView {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;  // optional
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct EncoderView {
    ggml_tensor * conv0_w = nullptr;  // [3, n_mels, D]
    ggml_tensor * conv0_b = nullptr;  // [D]
    ggml_tensor * conv1_w = nullptr;  // [3, D, D]
    ggml_tensor * conv1_b = nullptr;  // [D]
    ggml_tensor * pos_emb = nullptr;  // [D, max positions]
    ggml_tensor * final_norm_w = nullptr;
    ggml_tensor * final_norm_b = nullptr;
    std::vector<BlockView> blocks;
};

struct Options {
    int n_heads = 1;
    bool flash = false;
    // The graph runs on the CPU backend: self-attention goes through the tiled node where it
    // takes the operands (ahead of either form above), and each convolution is one product
    // over its input in place (unless the products go to a BLAS).
    bool cpu = false;
    // Prefix of the log lines ("whisper encoder").
    const char * tag = "encoder";
    // Names of the intermediate tensors are this prefix, ".", the stage ("enc" gives
    // "enc.conv1.out", "enc.block.0.out", ...).
    const char * name_prefix = "enc";
    // Stage name of the encoder output after the final norm ("final" gives "enc.final").
    const char * final_stage = "final";
};

// The graph pieces, in the order the data flows; every named tensor is marked for dumps.
struct EncoderBody {
    ggml_tensor * mel_in = nullptr;     // input F32 [n_mels, n_frames]
    ggml_tensor * conv1_out = nullptr;  // [D, n_frames]
    ggml_tensor * conv2_out = nullptr;  // [D, n_frames / 2]
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out = nullptr;  // after the final norm, marked as an output
};

// Tensors the body creates besides its blocks, and per block (upper bounds, for room checks).
constexpr size_t k_front_tensors = 48;
constexpr size_t k_block_tensors = 64;

// Builds the body for n_frames Mel frames (even, n_frames / 2 within the position table).
// Returns false (after an error line) when the sizes do not fit the weights or the context
// cannot hold the tensors; `reserve` bytes of the context are left free for the caller.
bool build_encoder_body(ggml_context * ctx, const EncoderView & w, const Options & opt, int n_frames,
                        size_t reserve, EncoderBody & out);

// The same network over n_chunks chunks of n_frames Mel frames each, every chunk attending only
// to itself, on the fused attention kernel (the only path it has). Input F32
// [n_mels, n_frames, n_chunks] named "<prefix>.mel.in.batched"; output [D, n_frames / 2,
// n_chunks] after the final norm. n_frames / 2 must equal the position table's length.
// Intermediates are neither named nor marked. False (after an error line) as above.
struct BatchedBody {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * out = nullptr;
};
bool build_encoder_body_batched(ggml_context * ctx, const EncoderView & w, const Options & opt, int n_frames,
                                int n_chunks, size_t reserve, BatchedBody & out);

}  // namespace vocrit::whisper_encoder
