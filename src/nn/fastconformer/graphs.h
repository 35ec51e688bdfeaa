// Parakeet encoder graphs: the whole-utterance FastConformer encoder (offline, batched,
// buffered-stream windows, multi-talker passes, and the sortformer encoder) and the
// voice-activity head, plus the host-side fillers of their length, mask and position inputs.
//
// The builders only add nodes to a caller-owned ggml context (no data, no state). A failed
// build logs one error line and comes back with a null mel input, output or graph (ok() is
// false); callers report status 4. Once the graph is allocated, the caller fills the inputs:
//
//   EncoderBuild b = build_encoder_graph(ctx, w, hp, T_mel, kv, backend_name, nullptr, 1, false, false, 0);
//   ... allocate b.graph, upload the features into b.mel_in ...
//   position_table_values(b, hp, pos, inv_freq);  // upload into b.pos_in
//   chunked_mask_values(b, hp, nullptr, mask);    // upload into b.att_mask_in, when present
//   fill_length_masks(b, stage_lengths, extents, T, valid);  // padded batches, quorvel masking
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nn/fastconformer/hparams.h"
#include "nn/fastconformer/weights.h"
#include "ggml.h"
#include "nn/conformer/pos_table.h"
#include "nn/conformer/types.h"
#include "ggml-backend.h"
#include "vocrit.h"

namespace vocrit {
class CallStop;
}

namespace vocrit::parakeet {

// Tensor handles of one whole-utterance encoder graph. Every tensor belongs to the caller's
// graph context; only the two vectors are owned here.
struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;       // "mel.in" F32 [T_mel, num_mels, 1, B]
    ggml_tensor * pos_in = nullptr;       // "pos_emb.in" F32 [D, P_len] (null without blocks)
    ggml_tensor * att_mask_in = nullptr;  // "attn.chunked_mask.in", or null
    bool att_mask_compact = false;        // the mask is [W, C, 1, N] per chunk, not [T, T, 1, 1]
    ggml_tensor * conv_pad_mask = nullptr;  // "conv.pad_mask.in" [T,1,1,1] / "conv.pad_mask.batch.in" [T,1,B,1]
    ggml_tensor * key_pad_mask = nullptr;   // "attn.pad_mask.in" F32 [T, 1, 1, B]
    ggml_tensor * prompt_in = nullptr;      // "prompt.one_hot.in" F32 [num_prompts, T, B, 1]
    conformer::PreEncodeValidMasks pre_masks;  // each null unless length masks were built
    ggml_tensor * spk_mask_in = nullptr;  // "spk_mask.in" F32 [1, T]
    ggml_tensor * bg_mask_in = nullptr;   // "bg_mask.in" F32 [1, T]
    ggml_tensor * keep_in = nullptr;      // "mt_keep.in" I32 [n_keep]
    ggml_tensor * output = nullptr;       // F32 [D, T, B]: prompted output, or "enc.final"
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_after_ff1 = nullptr;
    ggml_tensor * block0_after_attn = nullptr;
    ggml_tensor * block0_after_conv = nullptr;
    ggml_tensor * block0_after_ff2 = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;   // block n/2
    ggml_tensor * block_last_out = nullptr;  // block n-1
    int32_t block_mid_index = -1;
    int32_t block_last_index = -1;
    ggml_tensor * pre_prompt = nullptr;  // "enc.final"
    std::vector<ggml_tensor *> block_outputs;
    ggml_tensor * prompted = nullptr;  // "enc.prompted"
    std::vector<std::pair<std::string, ggml_tensor *>> sub_block_captures;
    ggml_cgraph * graph = nullptr;

    bool ok() const { return mel_in != nullptr && output != nullptr && graph != nullptr; }
};

// The attention window of a buffered-stream pass, in encoder frames. valid_frames counts the
// frames of real audio in the window; negative means all.
struct BufferedStreamMaskOverride {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t valid_frames = -1;
};

// The per-chunk cache tensors of the streaming encoder, one entry per block in each vector.
// The caller owns the cache tensors and fills the inputs; the builder fills the outputs: in
// key/value mode the caches themselves (the graph writes them in place), otherwise graph
// tensors whose values the caller copies back into the caches after the compute.
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor *> att_in;    // attention-input caches F32 [D, C_att]
    std::vector<ggml_tensor *> conv_in;   // convolution caches F32 [C_conv, D]
    std::vector<ggml_tensor *> att_out;   // "stream.cache_ch_out.%d" (attention-input mode)
    std::vector<ggml_tensor *> conv_out;  // conv_in (key/value mode), else "stream.cache_tm_out.%d"
    std::vector<ggml_tensor *> k_in;      // key caches F32 [D, C_att]
    std::vector<ggml_tensor *> v_in;      // value caches F32 [D, C_att]
    std::vector<ggml_tensor *> k_out;     // k_in (key/value mode)
    std::vector<ggml_tensor *> v_out;     // v_in (key/value mode)
    std::vector<ggml_tensor *> pos_proj;  // per block: linear_pos applied to the position table
    int32_t pos_proj_len = -1;            // position-table length of pos_proj
};

// The voice-activity head over the pre-encoder.
struct VadBuild {
    ggml_tensor * mel_in = nullptr;  // "vad.mel.in" F32 [T_mel, num_mels, 1, 1]
    conformer::PreEncodeValidMasks pre_masks;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * proj = nullptr;  // "vad.proj" [G, T]
    ggml_tensor * ctx = nullptr;   // "vad.ctx" [G, T]
    ggml_tensor * prob = nullptr;  // "vad.prob" F32 [1, T], speech probability per encoder frame
    ggml_cgraph * graph = nullptr;

    bool ok() const { return mel_in != nullptr && prob != nullptr && graph != nullptr; }
};

// Where a block observer files the stage outputs of one listed block.
struct SubBlockSink {
    int32_t block = 0;
    std::vector<std::pair<std::string, ggml_tensor *>> * captures = nullptr;
};

// The whole-utterance encoder over B padded utterances of T_mel frames. kv_type is F32, F16
// or nn::kKvTypeAuto (the attention builder resolves it). `override` selects the
// buffered-stream window of a chunked_limited_with_rc model; length_masks asks for the
// per-element masks of a padded batch (built when B > 1 or with quorvel masking);
// multitalker_gather (B = 1 only) encodes only the n_keep frames listed in "mt_keep.in" and,
// with speaker kernels, creates the speaker and background mask inputs.
EncoderBuild build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int n_mel_frames, ggml_type kv_type, const char * backend_name,
                                 const BufferedStreamMaskOverride * override, int B, bool length_masks,
                                 bool multitalker_gather, int n_keep);

// One chunk of cache-aware streaming (chunked_limited models): n_mel_frames Mel frames
// ("stream.mel.in" [T_mel, num_mels]) through the causal pre-encoder, the first drop_extra
// encoder frames dropped, then every block over its caches. The key/value caches are used
// when both vectors hold one entry per block and dumps are off; the remembered position
// projections when their length is C_att + 2T - 1 (no position input is created then).
EncoderBuild build_encoder_graph_streaming(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                           int n_mel_frames, int drop_extra, StreamingEncoderCacheIO & io,
                                           ggml_type kv_type, const char * backend_name, bool speaker_masks);

// The voice-activity head: pre-encoder, projection, context convolution, probability.
VadBuild build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp, int n_mel_frames,
                         const char * backend_name);

// Adds the layer-0 speaker kernels to x [D, T, B], in list order. With the two mask inputs
// (one value per frame) the speaker kernel sees x ⊙ spk_mask and the background kernel
// x ⊙ bg_mask; without them the speaker kernel sees x and the background kernel zeros.
ggml_tensor * apply_spk_kernel_injection(ggml_context * ctx, ggml_tensor * x,
                                         const std::vector<ParakeetSpkKernel> & kernels, ggml_tensor * spk_mask,
                                         ggml_tensor * bg_mask);

// Frame counts before and after each pre-encoder stage: {L0, L1, L2, L3}. L0 is the Mel
// frame count, or n_samples / hop_length with quorvel masking.
std::array<int, 4> pre_encode_stage_lengths(const ParakeetHParams & hp, int n_samples, int n_mel_frames);

// Uploads the build's length masks (the graph must be allocated): pre-encoder stage and
// extent masks, the key-pad mask and the convolution pad mask, one row per element.
// stage_lengths and extents (Mel frames) hold one entry per element; valid receives
// min(L3, T) per element.
void fill_length_masks(const EncoderBuild & build, const std::vector<std::array<int, 4>> & stage_lengths,
                       const std::vector<int> & extents, int T, std::vector<int> & valid);

// The chunk-window form of the chunked_limited mask: ceil(T / chunk) x chunk rows of
// chunk x (left_chunks + 1) values, 0 where a key is visible and -inf elsewhere.
void compute_chunked_limited_window_mask(float * out, int T, int chunk, int left_chunks);

// The [T, T] form of the chunked_limited mask (row = query): a query of chunk c sees the keys
// of chunks c - left_chunks .. c. chunk < 1 (a negative right context) counts as one chunk
// of nothing: every key is hidden.
void compute_chunked_limited_full_mask(float * out, int T, int chunk, int left_chunks);

// The [T, T] mask of a buffered-stream window (row = query i, column = key t). A query of
// chunk start s sees the valid keys in [s - left, s + chunk - 1 + right]; a query past the
// valid frames sees nothing (its attention output is 0).
void compute_chunked_limited_with_rc_mask(float * out, int T, int left, int chunk, int right, int valid);

// Host values of the build's attention mask input, sized like the tensor: the compact or full
// chunked_limited form, or the buffered-stream form when an override is given. False (and
// nothing written) when the build has no mask input.
bool chunked_mask_values(const EncoderBuild & build, const ParakeetHParams & hp,
                         const BufferedStreamMaskOverride * override, std::vector<float> & out);

// The relative distance that row 0 of the build's position input stands for (row r holds
// p = pmax - r); -1 when the build has no position input.
int64_t position_table_pmax(const EncoderBuild & build, const ParakeetHParams & hp);

// The sinusoidal position table: n_rows rows of D values, row r for p = pmax - r, sin at 2k
// and cos at 2k + 1 with inverse frequency exp(-2k ln(10000) / D). inv_freq is a cache of
// D / 2 values, recomputed when its size does not match. With `stop` (the session's), asked
// every few dozen rows (an hour's table takes a good part of a second): once it is raised the
// table is left unfinished, and the call it serves ends with 13 without computing over it.
void fill_position_table(std::vector<float> & out, std::vector<float> & inv_freq, int D, int64_t n_rows,
                         int64_t pmax, CallStop * stop = nullptr);

// Every block's projection of the position table for inputs of up to `seconds` of audio
// (see nn/conformer/pos_table.h), on `backend`; its status.
vocrit_status project_position_table(const ParakeetWeights & w, const ParakeetHParams & hp, double seconds,
                                     ggml_backend_t backend, conformer::PosProjTable & out);

// fill_position_table for the build's position input. False when it has none.
bool position_table_values(const EncoderBuild & build, const ParakeetHParams & hp, std::vector<float> & out,
                           std::vector<float> & inv_freq, CallStop * stop = nullptr);

}  // namespace vocrit::parakeet
