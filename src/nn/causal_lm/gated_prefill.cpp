/*
 * Builds the host arrays for a padded batch and uploads them to the graph's inputs in one go. Each
 * sequence owns a block of T_max rows, so position t of sequence i lies at i * T_max + t in the
 * ids, the audio rows and the gate. Inactive sequences keep the defaults: zero ids, zero audio and
 * an open gate.
 */
#include "nn/causal_lm/gated_prefill.h"

#include <algorithm>
#include <utility>

#include "ggml-backend.h"
#include "nn/causal_lm/kv_cache.h"

namespace vocrit::causal_lm {

bool upload_gated_prefill(const GatedPrefillInputs & in, int T_max, int hidden, const std::vector<GatedPrompt> & seqs) {
    const size_t H = (size_t) hidden;
    const size_t rows = (size_t) T_max * seqs.size();
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> dense(rows * H, 0.0f);
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(seqs.size(), 0);
    for (size_t i = 0; i < seqs.size(); ++i) {
        const GatedPrompt & x = seqs[i];
        // Filled before the skip below, so an inactive sequence also has valid cache rows. They
        // count from 0 within each sequence.
        for (int t = 0; t < T_max; ++t) kv_idx[i * T_max + t] = t;
        if (!x.active || x.ids == nullptr) continue;
        const size_t len = std::min(x.ids->size(), (size_t) T_max);
        std::copy_n(x.ids->begin(), len, ids.begin() + (ptrdiff_t) (i * T_max));
        for (int r = 0; r < x.n_audio && x.audio != nullptr; ++r) {
            const int64_t at = x.audio_at != nullptr ? (*x.audio_at)[(size_t) r] : x.first_audio + r;
            if (at < 0 || at >= T_max || (size_t) (r + 1) * H > x.audio->size()) break;
            // With T_max 4, position 2 of sequence 1 is row 6; its gate drops to 0 there.
            const size_t p = i * T_max + (size_t) at;
            std::copy_n(x.audio->begin() + (ptrdiff_t) ((size_t) r * H), H, dense.begin() + (ptrdiff_t) (p * H));
            keep[p] = 0.0f;
        }
        // A prompt of 3 ids gives 2; an empty one gives 0, which keeps the index in range.
        last[i] = len > 0 ? (int32_t) len - 1 : 0;
    }
    std::vector<int32_t> positions((size_t) T_max);
    for (int t = 0; t < T_max; ++t) positions[(size_t) t] = t;
    std::vector<ggml_fp16_t> mask((size_t) T_max * (size_t) T_max);
    const bool mask_ok = fill_prefill_chunk_mask(mask.data(), T_max, T_max, 0);
    const std::pair<ggml_tensor *, const void *> uploads[] = {
        {in.ids, ids.data()},   {in.audio, dense.data()}, {in.keep, keep.data()}, {in.positions, positions.data()},
        {in.mask, mask.data()}, {in.rows, kv_idx.data()}, {in.last, last.data()},
    };
    for (const auto & [t, data] : uploads) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
    return mask_ok;
}

}  // namespace vocrit::causal_lm
