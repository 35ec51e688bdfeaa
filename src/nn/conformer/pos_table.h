// Every block's projection of the relative-position table, made once when a model loads.
//
// A block's attention projects the position table through its own linear_pos weight; the
// table depends on the input's length only, never on the audio, and the rows for T frames
// (positions T - 1 down to 1 - T) are the middle of the rows for any longer input. So a
// model projects one table long enough for its ordinary inputs and a run of up to that many
// frames takes a view of it in each block, where it would otherwise repeat a product as large
// as one of its query projections in every block of every run. Longer runs project their own
// positions as before. The table is written only while the model loads; runs on any number
// of sessions only read it.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/conformer/types.h"
#include "vocrit.h"

namespace vocrit::conformer {

struct PosProjTable {
    int64_t pmax = 0;                    // row r holds position pmax - r
    int64_t rows = 0;
    std::vector<ggml_tensor *> blocks;   // per block F32 [d_head, rows, n_heads]
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;

    PosProjTable() = default;
    PosProjTable(const PosProjTable &) = delete;
    PosProjTable & operator=(const PosProjTable &) = delete;
    ~PosProjTable() { release(); }
    void release();
    bool empty() const { return blocks.empty(); }
    // Whether a run of T frames finds n_rows rows from position T - 1 down.
    bool covers(int64_t T, int64_t n_rows) const;
};

// Projects `positions` (rows x d_model floats, row r for position pmax - r, as the model's
// own table writes them) through every block's position weight `pos_w` ([d_model, d_model]),
// on `backend`, into a buffer of its own. Leaves the table empty (and returns 0) when there
// are no blocks or a weight lives where this backend cannot read it; 7 when memory runs out,
// 8 when the backend fails, 4 for a position weight of the wrong shape.
vocrit_status build_pos_proj_table(const std::vector<ggml_tensor *> & pos_w, int64_t d_model, int n_heads,
                                   const std::vector<float> & positions, int64_t pmax, ggml_backend_t backend,
                                   PosProjTable & out);

// Encoder frames of at most `seconds` of audio (framing adds a frame at the edges; one frame
// more covers the rounding); 0 without a frame rate.
int64_t pos_table_frames(double seconds, int sample_rate, int hop_length, int subsampling);

// Whether a run of T frames reads its full-width positions (T - 1 down to 1 - T) from
// `table` (null: the model has none): when the table covers them and no tensor dumps are
// being written (the dumps keep the position input).
bool pos_table_serves(const PosProjTable * table, int64_t T);

// Points `params` at block `block`'s projected positions for a run of T frames, a view of
// the table [d_head, rows, n_heads] whose first 2T - 1 rows are the positions (the rows after
// round the count up to a multiple of 4, as the attention does with a projection of its own,
// and are read by nobody). False when the table does not hold them.
bool take_table_positions(ggml_context * ctx, const PosProjTable & table, size_t block, int64_t T,
                          BlockParams & params);

}  // namespace vocrit::conformer
