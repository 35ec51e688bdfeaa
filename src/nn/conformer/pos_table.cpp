/*
 * Projects a position table through every block's weight at load, then serves runs by views of the
 * result. build_pos_proj_table computes one tensor per block into a buffer the table owns;
 * pos_table_serves tells whether a run of T frames fits, and take_table_positions puts one block's
 * view into its params. Both take their row count from rows_read, so they agree on what fits.
 */
#include "nn/conformer/pos_table.h"

#include <cmath>

#include "core/exec/vocrit_debug.h"
#include "ggml-alloc.h"

namespace vocrit::conformer {

// Frees the buffer and the context and resets every field, so a second call, or the destructor
// after it, does nothing.
void PosProjTable::release() {
    blocks.clear();
    if (buf != nullptr) {
        ggml_backend_buffer_free(buf);
        buf = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    pmax = 0;
    rows = 0;
}

bool PosProjTable::covers(int64_t T, int64_t n_rows) const {
    const int64_t first = pmax - (T - 1);  // the row of position T - 1
    // The rounded row count must fit too. With pmax = 9 and 19 rows, T = 8 starts at row 2 and
    // needs 16 rows, which fits; T = 9 starts at row 1 and needs 20, which does not.
    return !empty() && T >= 1 && n_rows >= 2 * T - 1 && first >= 0 && first + n_rows <= rows;
}

namespace {

// The rows a run of T frames reads: 2T - 1 positions, rounded up to a multiple of 4.
int64_t rows_read(int64_t T) {
    const int64_t P = 2 * T - 1;
    // P is odd, so this adds 1 or 3: T = 4 gives 7, then 8; T = 5 gives 9, then 12.
    return P + (4 - P % 4) % 4;
}

}  // namespace

int64_t pos_table_frames(double seconds, int sample_rate, int hop_length, int subsampling) {
    // The negated comparison also turns away a NaN duration.
    if (sample_rate <= 0 || hop_length <= 0 || subsampling <= 0 || !(seconds > 0.0)) {
        return 0;
    }
    // 10 s at 16000 Hz with hop 160 and subsampling 8: 1001 Mel frames, 126 after rounding up, 127
    // returned.
    const double mel_frames = std::ceil(seconds * sample_rate / hop_length) + 1.0;
    return static_cast<int64_t>(std::ceil(mel_frames / subsampling)) + 1;
}

vocrit_status build_pos_proj_table(const std::vector<ggml_tensor *> & pos_w, int64_t d_model, int n_heads,
                                   const std::vector<float> & positions, int64_t pmax, ggml_backend_t backend,
                                   PosProjTable & out) {
    // Dropping the earlier table first means that each early return below leaves `out` empty.
    out.release();
    if (pos_w.empty() || backend == nullptr || n_heads < 1 || d_model < n_heads || d_model % n_heads != 0 ||
        positions.empty() || positions.size() % static_cast<size_t>(d_model) != 0) {
        return VOCRIT_OK;
    }
    // A misshapen weight is an error, while a missing or unreadable one only does without the
    // table, since runs can project their own positions.
    for (const ggml_tensor * w : pos_w) {
        if (w == nullptr) return VOCRIT_OK;
        if (w->ne[0] != d_model || w->ne[1] != d_model || w->ne[2] != 1 || w->ne[3] != 1) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        if (w->buffer == nullptr || !ggml_backend_supports_buft(backend, ggml_backend_buffer_get_type(w->buffer))) {
            return VOCRIT_OK;
        }
    }
    const int64_t D = d_model;
    const int64_t H = n_heads;
    const int64_t d = D / H;
    const int64_t rows = static_cast<int64_t>(positions.size()) / D;
    const size_t n = pos_w.size();

    ggml_init_params tp = {};
    tp.mem_size = (n + 1) * ggml_tensor_overhead();
    tp.no_alloc = true;
    out.ctx = ggml_init(tp);
    if (out.ctx == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < n; ++i) {
        ggml_tensor * t = ggml_new_tensor_3d(out.ctx, GGML_TYPE_F32, d, rows, H);
        ggml_format_name(t, "enc.pos_proj_table.%zu", i);
        out.blocks.push_back(t);
    }
    out.buf = ggml_backend_alloc_ctx_tensors_from_buft(out.ctx, ggml_backend_get_default_buffer_type(backend));
    if (out.buf == nullptr) {
        out.release();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    const size_t graph_nodes = 8 * n + 16;
    ggml_init_params gp = {};
    // Room for headers only: each block adds four (product, reshape, permute, copy) and the input
    // one, within the 6n + 4 allowed.
    gp.mem_size = (6 * n + 4) * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_nodes, false);
    gp.no_alloc = true;
    ggml_context * ctx = ggml_init(gp);
    if (ctx == nullptr) {
        out.release();
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, rows);
    ggml_set_input(in);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, graph_nodes, false);
    for (size_t i = 0; i < n; ++i) {
        ggml_tensor * p = ggml_mul_mat(ctx, pos_w[i], in);                                  // [D, rows]
        // Splits each row into H heads of d values, then puts the rows of one head next to each
        // other, so that a run's positions are a single range along the second axis.
        p = ggml_permute(ctx, ggml_reshape_3d(ctx, p, d, H, rows), 0, 2, 1, 3);             // [d, rows, H]
        // The copy lands in the table's own buffer, so it outlives the graph's memory, which is
        // freed below.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, p, out.blocks[i]));
    }
    vocrit_status st = VOCRIT_OK;
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (galloc == nullptr || !ggml_gallocr_alloc_graph(galloc, graph)) {
        st = VOCRIT_ERR_OUT_OF_MEMORY;
    } else {
        // The input has no memory until the graph is allocated, so its values can only be written
        // here.
        ggml_backend_tensor_set(in, positions.data(), 0, ggml_nbytes(in));
        if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
            st = VOCRIT_ERR_BACKEND;
        }
    }
    if (galloc != nullptr) ggml_gallocr_free(galloc);
    ggml_free(ctx);
    if (st != VOCRIT_OK) {
        out.release();
        return st;
    }
    out.pmax = pmax;
    out.rows = rows;
    return VOCRIT_OK;
}

bool pos_table_serves(const PosProjTable * table, int64_t T) {
    return table != nullptr && table->covers(T, rows_read(T)) && !debug::enabled();
}

bool take_table_positions(ggml_context * ctx, const PosProjTable & table, size_t block, int64_t T,
                          BlockParams & params) {
    const int64_t n_rows = rows_read(T);
    if (block >= table.blocks.size() || !table.covers(T, n_rows)) {
        return false;
    }
    const int64_t first = table.pmax - (T - 1);
    ggml_tensor * t = table.blocks[block];
    // With pmax = 9 and T = 4 the view starts at row 6 and has 8 rows: positions 3 to -3, then one
    // row of padding. Keeping the table's nb[2] makes each head step over all stored rows, not
    // just the viewed ones.
    params.pos_proj =
        ggml_view_3d(ctx, t, t->ne[0], n_rows, t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(first) * t->nb[1]);
    params.pos_proj_len = 2 * T - 1;
    return true;
}

}  // namespace vocrit::conformer
