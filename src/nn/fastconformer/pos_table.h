// Every block's projection of the relative-position table, made once when the model loads.
//
// A block's attention projects the position table through its own linear_pos weight; the
// table depends on the input's length only, never on the audio, and the rows for T frames
// (positions T - 1 down to 1 - T) are the middle of the rows for any longer input. So the
// model projects one table long enough for its longest ordinary input and a run of up to that
// many frames takes a view of it in each block, where it would otherwise repeat a product as
// large as one of its query projections in every block of every run. Longer runs project
// their own positions as before. The table is written only while the model loads; runs on
// any number of sessions only read it.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/fastconformer/weights.h"
#include "vocrit.h"

namespace vocrit::parakeet {

struct PosProjTable {
    int64_t max_frames = 0;              // runs of up to this many encoder frames use the table
    int64_t rows = 0;                    // row r holds position max_frames - r
    std::vector<ggml_tensor *> blocks;   // per block F32 [d_head, rows, n_heads]
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;

    PosProjTable() = default;
    PosProjTable(const PosProjTable &) = delete;
    PosProjTable & operator=(const PosProjTable &) = delete;
    ~PosProjTable() { release(); }
    void release();
    bool empty() const { return blocks.empty(); }
};

// Encoder frames of at most `seconds` of audio at the model's frame rate, with a frame to spare.
int64_t encoder_frames_for_seconds(const ParakeetHParams & hp, double seconds);

// Projects the table for runs of up to max_frames frames on `backend`, into a buffer of its
// own. Leaves the table empty (and returns 0) when there is nothing to project or a block's
// position weight lives where this backend cannot read it; 7 when memory runs out, 8 when
// the backend fails, 4 for a position weight of the wrong shape.
vocrit_status build_pos_proj_table(const std::vector<ParakeetBlock> & blocks, int64_t d_model, int n_heads,
                                   int64_t max_frames, ggml_backend_t backend, PosProjTable & out);

// Block `block`'s projected positions for a run of T frames: `n_rows` rows (at least
// 2T - 1; rows past 2T - 1 are the table's next positions, read by nobody) starting at
// position T - 1, as a view [d_head, n_rows, n_heads]. Null when the table is empty or too
// short for T.
ggml_tensor * pos_proj_view(ggml_context * ctx, const PosProjTable & table, size_t block, int64_t T,
                            int64_t n_rows);

}  // namespace vocrit::parakeet
