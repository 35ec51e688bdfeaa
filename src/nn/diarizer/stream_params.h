// Streaming geometry of the sortformer diarizer and the state it carries from chunk to chunk:
// the FIFO of recent frames and the speaker cache, a bounded selection of older frames that
// keeps every speaker represented. Host code on float vectors; frames are encoder frames and
// every matrix is frame-major (row t is frame t).
#pragma once

#include <cstdint>
#include <vector>

#include "nn/diarizer/hparams.h"
#include "vocrit.h"

namespace vocrit::sortformer {

struct SortformerStreamParams {
    int32_t chunk_len = 188;
    int32_t lc = 1;
    int32_t rc = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188;
    int32_t silence_slots_per_speaker = 3;
    float silence_sum_threshold = 0.2f;
    float score_prob_floor = 0.25f;
    float recent_frame_bonus = 0.05f;
    float strong_boost_fraction = 0.75f;
    float weak_boost_fraction = 1.5f;
    float min_positive_fraction = 0.5f;
    int32_t empty_slot_index = 99999;
    // First-chunk mode (parakeet's multi-talker recognition only), in Mel frames except the drop.
    int32_t first_chunk_mel_frames = 0;
    int32_t pre_encode_cache_frames = 0;
    int32_t drop_pre_encoded_frames = 0;
};

// One named row of streaming settings; it sets chunk_len, rc, fifo_len, the update period
// and spkcache_len and leaves everything else alone.
struct SortformerPreset {
    const char * name;
    int32_t chunk_len;
    int32_t rc;
    int32_t fifo_len;
    int32_t spkcache_update_period;
    int32_t spkcache_len;
};

extern const SortformerPreset k_presets[4];

struct SortformerStreamState {
    std::vector<float> spkcache_emb;
    std::vector<float> spkcache_preds;
    int32_t n_spkcache = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo_emb;
    std::vector<float> fifo_preds;
    int32_t n_fifo = 0;
    std::vector<float> silence_emb_mean;
    int64_t n_silence_frames = 0;
    std::vector<float> out_preds;
    int32_t n_out_frames = 0;
    int32_t compress_count = 0;

    // Empty, with a silence mean of d_model zeros.
    void reset(int d_model);
};

// The model's settings, then the caller's preset (1 to 3), then VOCRIT_SORTFORMER_STREAM_PRESET
// (a row name, exactly), then the integer overrides VOCRIT_SORTFORMER_STREAM_CHUNK_LEN,
// _FIFO_LEN, _SPKCACHE_LEN, _UPDATE_PERIOD, _RC and _LC. The environment is read on every
// call; nothing is validated here (the streaming core refuses what it cannot run).
SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, vocrit_sortformer_preset preset);

// Folds one chunk into the state: refreshes the FIFO's predictions, appends the chunk's core
// frames to the FIFO and the output, spills the oldest FIFO frames into the speaker cache
// and compresses the cache when it outgrows spkcache_len. `preds` holds the n_total rows the
// network saw (cache, FIFO, chunk); `chunk_emb` the chunk's n_chunk rows (lc, core, rc).
void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & sp, int n_spk, int d_model,
                           const std::vector<float> & chunk_emb, int n_chunk, const std::vector<float> & preds,
                           int n_total, int lc, int rc);

// Keeps spkcache_len frames of the cache: per speaker its best-scored frames and its silence
// slots, speaker by speaker in time order, empty slots last.
void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & sp, int n_spk, int d_model);

// Adds scale x ln 2 to the k best scores of every speaker (higher first, then earlier
// frames). `scores` is n_frames x n_spk, frame-major.
void boost_topk_scores(std::vector<float> & scores, int n_frames, int n_spk, int k, float scale);

}  // namespace vocrit::sortformer
