// Streaming state of a parakeet session: the per-block encoder caches of cache-aware
// streaming, the predictor state carried between chunks, and the hooks of the record.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Predictor state: per layer, H floats of h and of c. Streaming carries it between chunks.
struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
    void reset(int n_layers, int hidden);
};

// The encoder caches of one stream (one entry per block in each vector) and its chunk
// geometry, in Mel frames unless said otherwise.
struct ParakeetStreamingCaches {
    ParakeetStreamingCaches() = default;
    ParakeetStreamingCaches(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches & operator=(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches(ParakeetStreamingCaches && o) noexcept { *this = std::move(o); }
    ParakeetStreamingCaches & operator=(ParakeetStreamingCaches && o) noexcept;
    ~ParakeetStreamingCaches() { release(); }
    void release();          // frees both buffers and contexts
    void release_proj();     // forgets the remembered position projections

    ggml_context * cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> last_channel;  // attention-input caches [D, C_att]
    std::vector<ggml_tensor *> last_time;     // convolution caches [C_conv, D]
    std::vector<ggml_tensor *> last_k;        // key caches [D, C_att]
    std::vector<ggml_tensor *> last_v;        // value caches [D, C_att]
    ggml_context * proj_ctx = nullptr;
    ggml_backend_buffer_t proj_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj;  // per block: the position table through linear_pos
    int32_t pos_proj_len = -1;
    int32_t cache_fill = 0;  // valid frames in the attention caches
    int64_t consumed_frames = 0;
    int64_t dropped_samples = 0;  // samples removed from the front of the pending audio
    int32_t att_right = 0;
    int32_t att_left = 0;
    int32_t first_new = 0;
    int32_t next_new = 0;
    int32_t first_window = 0;
    int32_t next_window = 0;
    int32_t first_drop = 0;
    int32_t next_drop = 0;
    bool first_chunk = true;
    int32_t chunk_index = 0;
    bool ready = false;
    // Names this set while it holds tensors (0 without): a remembered graph reads and rewrites
    // the tensors of one set, and a set swapped in or made anew gets its own graph, even when
    // its buffer lands where a freed one was.
    uint64_t id = 0;
};

struct ParakeetStreamingDecoderState {
    LstmState state;
    int32_t last_token = -1;
    LstmState predicted;  // the predictor's step on last_token, when the last chunk took it
    int64_t frame_offset = 0;  // encoder frames decoded in the stream so far
};

// A buffered stream (chunked_limited_with_rc models): every chunk runs the whole encoder
// over left context, chunk and look-ahead. Sample counts are on the stream's time line.
struct BufferedStreamState {
    int32_t left_frames = 0;
    int32_t chunk_frames = 0;
    int32_t right_frames = 0;
    int32_t left_samples = 0;
    int32_t chunk_samples = 0;
    int32_t right_samples = 0;
    int64_t consumed = 0;    // end of the last chunk's new audio
    int64_t left_len = 0;    // left-context samples of the last window
    int64_t center_len = 0;  // centre samples of the last window
    int64_t lookahead = 0;   // samples received beyond the last centre
    int64_t dropped = 0;     // samples removed from the front of the pending audio
    bool first_done = false;
    int32_t chunk_index = 0;
};

// The streaming graph a session keeps between chunks, and the key it was built for. It is
// bound to the cache set it reads and rewrites: swapping other caches in forgets it.
struct RememberedStreamGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * att_mask_in = nullptr;
    ggml_tensor * prompt_in = nullptr;
    ggml_tensor * spk_mask_in = nullptr;
    ggml_tensor * bg_mask_in = nullptr;
    ggml_tensor * output = nullptr;
    std::vector<ggml_tensor *> att_out, conv_out, k_out, v_out;
    int32_t window = -1;
    int32_t drop = -1;
    int32_t pos_len = -1;
    int32_t kv_type = -1;
    bool speaker_masks = false;
    bool valid = false;
    uint64_t caches = 0;  // id of the cache set the graph reads and rewrites

    void forget() { *this = RememberedStreamGraph{}; }
};

// Hooks of the record.
vocrit_status stream_validate(const vocrit_session * session, const vocrit_run_params * run,
                              const vocrit_stream_params * stream);
vocrit_status stream_begin(vocrit_session * session, const vocrit_run_params * run,
                           const vocrit_stream_params * stream);
vocrit_status stream_feed(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update);
vocrit_status stream_finalize(vocrit_session * session, vocrit_stream_update * update);
void stream_reset(vocrit_session * session);

// Left and right attention context of a cache-aware stream: the model's, or the training-menu
// pair the "PKST" extension picks.
vocrit_status resolve_cache_aware_stream_geom(const ParakeetModel * model, const vocrit_stream_params * stream,
                                              int32_t * out_left, int32_t * out_right);
vocrit_status init_streaming_caches(ParakeetSession * session, ParakeetModel * model);
void zero_streaming_caches(ParakeetSession * session);
void reset_streaming_decoder_state(ParakeetSession * session, const ParakeetModel * model);
// What the stream's first chunk would otherwise do before its own work, done as the stream
// starts (begin waits for it, not the first audio): the position projections, on a session's
// first stream, and the first chunk's graph. Where it fails the first chunk does it itself.
void prepare_first_streaming_chunk(ParakeetSession * session, ParakeetModel * model);
// One cache-aware chunk: `mel` holds num_mels rows of window_frames values. The masks are
// given only by multi-speaker passes.
vocrit_status emit_streaming_chunk(ParakeetSession * session, ParakeetModel * model, const float * mel,
                                   int window_frames, int drop, int new_frames, const float * speaker_mask,
                                   const float * background_mask, int n_mask);
// Left context, chunk and look-ahead of a buffered stream in encoder frames: the largest of
// each menu, or the "PKBS" extension's milliseconds.
vocrit_status resolve_buffered_stream_geom(const ParakeetModel * model, const vocrit_stream_params * stream,
                                           int32_t * out_left, int32_t * out_chunk, int32_t * out_right);
// One buffered chunk taking n new samples; `final` decodes every frame after the left
// context; `extra` samples of silence follow the audio.
vocrit_status emit_buffered_chunk(ParakeetSession * session, ParakeetModel * model, int64_t n, bool final,
                                  int64_t extra);
// The language prompt of prompted models, from the stream's language. `tag` prefixes the
// log lines.
vocrit_status fill_stream_prompt(ParakeetSession * session, const ParakeetModel * model, ggml_tensor * prompt_in,
                                 const char * tag);
void rebuild_streaming_result_text(ParakeetSession * session, const ParakeetModel * model);

}  // namespace vocrit::parakeet
